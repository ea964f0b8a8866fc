// A handle whose connection is one end of a socket pair, driven through the exports; the test
// holds the hub's end, writes what the hub would send and reads what the client sent. No hub
// thread and no address are involved, so what arrives in one receive is under the test's control.
#pragma once

#include "api/tavro_client.h"
#include "pelkqelta.h"
#include "support/hub_frames.h"
#include "support/read_available.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelkqelta::test {

class PairedHandle {
  public:
    PairedHandle() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        handle = new TavroClient(ends[0]);
        peer = ends[1];
        ::fcntl(peer, F_SETFL, O_NONBLOCK);
    }
    ~PairedHandle() {
        qelta_close(handle);
        ::close(peer);
    }
    PairedHandle(const PairedHandle&) = delete;
    PairedHandle& operator=(const PairedHandle&) = delete;

    // Writes bytes as the hub; they arrive together in the client's next receive.
    void hub_sends(const Bytes& bytes) const {
        if (::write(peer, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            std::abort();
    }

    // Everything the client has sent since the last call.
    Bytes client_sent() const { return read_available(peer); }

    // The library freed the handle itself (closed from a callback): nothing is left to close.
    void forget_handle() { handle = nullptr; }

    TavroClient* handle = nullptr;
    int peer = -1;
};

// A structure filled with 0xEE, the mark of bytes the library never wrote.
template <class Structure>
struct Untouched {
    Untouched() { std::memset(&value, 0xEE, sizeof value); }
    bool still() const {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
        for (size_t i = 0; i < sizeof value; ++i) {
            if (bytes[i] != 0xEE) return false;
        }
        return true;
    }
    Structure value;
};

// One sample packet of stream 0:0 (SSRC 1, 8-byte samples) holding one sample.
inline Bytes one_sample_frame(uint16_t sequence = 0) {
    return hub_frame(0x15, rtp_packet(sequence, 0, 1, Bytes(8, 0x11)));
}

} // namespace pelkqelta::test
