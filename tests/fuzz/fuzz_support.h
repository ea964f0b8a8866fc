// Pieces shared by the fuzz targets: a client over a socket pair, the size of each get call's
// output structure, and silencing the library's per-byte output lines.
#pragma once

#include "api/tavro_client.h"
#include "link/command_list.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace pelkqelta::fuzz {

// Stops the run the way every sanitizer report does, so a broken invariant counts as a crash.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The library prints a line for every stray byte; at fuzzing speed that would be the whole
// cost of a run.
inline void silence_standard_output() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("cannot silence stdout");
}

// A client whose socket is one end of a stream socket pair; the other end stays here, so
// requests can be sent and drained without a hub.
class PairedClient {
  public:
    PairedClient() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("socketpair");
        peer = ends[1];
        client = std::make_unique<TavroClient>(ends[0]);
    }
    ~PairedClient() { ::close(peer); }
    PairedClient(const PairedClient&) = delete;
    PairedClient& operator=(const PairedClient&) = delete;

    // Throws away whatever the client has sent so far.
    void drain() {
        uint8_t sink[4096];
        while (::recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }

    TavroClient& operator*() { return *client; }
    TavroClient* operator->() { return client.get(); }

  private:
    int peer = -1;
    std::unique_ptr<TavroClient> client;
};

// Size of the structure a get call of `code` hands to its response handler; 0 for codes whose
// handler must not write to any structure.
inline size_t reply_size(uint8_t code) {
#define PELK_REPLY_SIZE_Read(answer) sizeof(answer)
#define PELK_REPLY_SIZE_Write(answer) 0
#define PELK_REPLY_SIZE_Command(answer) 0
#define PELK_REPLY_SIZE_Switch(answer) 0
#define PELK_REPLY_SIZE_ROW(name, row_code, text, reply, request, answer, kind, ...)               \
    if (code == row_code) return PELK_REPLY_SIZE_##kind(answer);
    PELKQELTA_REQUESTS(PELK_REPLY_SIZE_ROW)
#undef PELK_REPLY_SIZE_ROW
#undef PELK_REPLY_SIZE_Read
#undef PELK_REPLY_SIZE_Write
#undef PELK_REPLY_SIZE_Command
#undef PELK_REPLY_SIZE_Switch
    return 0;
}

// An output structure of exactly the size of the call's structure, on the heap so that a
// handler writing past it is caught, filled with a pattern so that an unwanted write shows.
class ReplyTarget {
  public:
    static constexpr uint8_t kPattern = 0xA5;

    explicit ReplyTarget(uint8_t code) : size(reply_size(code)) {
        if (size != 0) {
            bytes = std::make_unique<uint8_t[]>(size);
            for (size_t i = 0; i < size; ++i)
                bytes[i] = kPattern;
        }
    }
    void* address() { return bytes.get(); }
    bool untouched() const {
        for (size_t i = 0; i < size; ++i) {
            if (bytes[i] != kPattern) return false;
        }
        return true;
    }

  private:
    size_t size;
    std::unique_ptr<uint8_t[]> bytes;
};

} // namespace pelkqelta::fuzz
