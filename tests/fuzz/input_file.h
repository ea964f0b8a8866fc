// The fuzz input as a file, for code that reads from a path: an anonymous in-memory file whose
// contents are replaced on every run, named by its /proc/self/fd path. Nothing touches the disk.
#pragma once

#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace pelkqelta::fuzz {

class InputFile {
  public:
    InputFile() {
        fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
        if (fd < 0) fail("memfd_create");
        name = "/proc/self/fd/" + std::to_string(fd);
    }
    ~InputFile() { ::close(fd); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Makes the file exactly `data`; returns its path.
    const std::string& hold(const uint8_t* data, size_t size) {
        if (::ftruncate(fd, 0) != 0) fail("ftruncate");
        size_t written = 0;
        while (written < size) {
            const ssize_t n =
                ::pwrite(fd, data + written, size - written, static_cast<off_t>(written));
            if (n <= 0) fail("pwrite");
            written += static_cast<size_t>(n);
        }
        return name;
    }

  private:
    int fd = -1;
    std::string name;
};

} // namespace pelkqelta::fuzz
