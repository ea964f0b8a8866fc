// The file `qelta stream` writes its samples to.
//
// Whether the file can be written is known before the hub is contacted, so that a wrong path is
// refused as input; but an existing file is emptied only once the hub has been reached and has
// accepted what was asked first, so that a hub that cannot be reached leaves the file as it was.
#ifndef QELTA_CLI_SAMPLE_OUTPUT_H
#define QELTA_CLI_SAMPLE_OUTPUT_H

#include <cstdio>
#include <string>

namespace pelkqelta::cli {

class SampleOutput {
  public:
    // Opens `path` for writing without changing its contents ("-": standard output), creating
    // it when there is none. Throws InputError naming --output.
    explicit SampleOutput(const std::string& path);
    // A file this object created and never began to write is removed again.
    ~SampleOutput();
    SampleOutput(const SampleOutput&) = delete;
    SampleOutput& operator=(const SampleOutput&) = delete;

    // Empties the file (a regular one: a pipe or device has nothing to empty) and returns the
    // stream to write to, owned by this object. Throws std::runtime_error naming --output.
    std::FILE* begin();

  private:
    std::string path_;
    int descriptor_ = -1;       // until begin()
    std::FILE* file_ = nullptr; // from begin()
    bool created_ = false;
};

} // namespace pelkqelta::cli

#endif
