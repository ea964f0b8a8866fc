#include "sample_output.h"

#include "json_fields.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace pelkqelta::cli {

using namespace protocol;

SampleOutput::SampleOutput(const std::string& path) : path_(path) {
    if (path == "-") {
        file_ = stdout;
        return;
    }
    // Exclusive creation tells a file made here, which a failure removes, from one that was
    // already there, which a failure must leave alone.
    descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created_ = descriptor_ >= 0;
    if (descriptor_ < 0 && errno == EEXIST)
        descriptor_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor_ < 0) throw InputError("--output " + path + ": " + std::strerror(errno));
}

SampleOutput::~SampleOutput() {
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
    if (descriptor_ < 0) return;
    // Only the very file created here, not one that took its name meanwhile.
    struct stat opened {};
    struct stat named {};
    if (created_ && ::fstat(descriptor_, &opened) == 0 && ::stat(path_.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
        ::unlink(path_.c_str());
    ::close(descriptor_);
}

std::FILE* SampleOutput::begin() {
    if (file_ != nullptr) return file_;
    const auto fail = [this] {
        return std::runtime_error("--output " + path_ + ": " + std::strerror(errno));
    };
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) throw fail();
    if (S_ISREG(status.st_mode) && ::ftruncate(descriptor_, 0) != 0) throw fail();
    file_ = ::fdopen(descriptor_, "w");
    if (file_ == nullptr) throw fail();
    descriptor_ = -1; // closed with the stream
    return file_;
}

} // namespace pelkqelta::cli
