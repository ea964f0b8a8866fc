// Shared pieces of the streaming tests: a client over a socket pair, a recording callback and
// checks of the routing state behind a handle.
#pragma once

#include "api/tavro_client.h"
#include "link/commands.h"
#include "pelkqelta.h"
#include "support/hub_frames.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace pelkqelta::test {

// A client whose hub end is a plain descriptor the test writes to.
struct PairedClient {
    PairedClient() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        client = new TavroClient(ends[0]);
        hub_end = ends[1];
    }
    ~PairedClient() {
        qelta_close(client);
        ::close(hub_end);
    }
    PairedClient(const PairedClient&) = delete;
    PairedClient& operator=(const PairedClient&) = delete;

    // Writes hub bytes and polls until the client has read and dispatched all of them.
    bool deliver(const Bytes& bytes) const {
        if (::write(hub_end, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            return false;
        }
        for (;;) {
            int unread = 0;
            if (::ioctl(client->socket.descriptor(), FIONREAD, &unread) != 0) return false;
            if (unread == 0) return true;
            if (!qelta_poll(client, 0)) return false;
        }
    }

    TavroClient* client;
    int hub_end;
};

// One call of a sample callback, with the samples copied out.
struct Delivery {
    const uint8_t* samples;
    uint32_t count;
    Bytes bytes;
};

struct Recorder {
    uint32_t sample_size = 8;
    std::vector<Delivery> deliveries;
};

inline void record_samples(void* data, const uint8_t* samples, uint32_t count) {
    auto& recorder = *static_cast<Recorder*>(data);
    recorder.deliveries.push_back(
        {samples, count, Bytes(samples, samples + count * recorder.sample_size)});
}

inline Bytes samples_frame(uint32_t ssrc, const Bytes& samples, uint16_t sequence = 1,
                           uint32_t timestamp = 1000) {
    return hub_frame(pelkqelta::NOTE_SAMPLES, rtp_packet(sequence, timestamp, ssrc, samples));
}

inline Bytes counting_bytes(size_t size, uint8_t first = 0) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// A slot holds a receiver exactly when the map has an entry under slot + 1, and that entry's
// source refers to the slot's receiver.
inline testing::AssertionResult routing_is_consistent(const TavroClient& client) {
    size_t registered = 0;
    for (uint32_t slot = 0; slot < pelkqelta::kStreamSlots; ++slot) {
        const auto& receiver = client.receiver_slots[slot];
        const auto entry = client.sources_by_ssrc.find(slot + 1);
        const bool has_entry = entry != client.sources_by_ssrc.end();
        if (has_entry != (receiver != nullptr)) {
            return testing::AssertionFailure()
                   << "slot " << slot
                   << (receiver ? " has a receiver but no source" : " is empty but has a source");
        }
        if (!has_entry) continue;
        ++registered;
        if (!entry->second || entry->second->receiver != receiver.get()) {
            return testing::AssertionFailure()
                   << "source of slot " << slot << " refers to another receiver";
        }
    }
    if (client.sources_by_ssrc.size() != registered) {
        return testing::AssertionFailure() << "sources under keys outside 1..28";
    }
    return testing::AssertionSuccess();
}

// Everything registration can change, to compare before and after a call.
struct RoutingState {
    explicit RoutingState(const TavroClient& client) {
        for (size_t slot = 0; slot < slots.size(); ++slot) {
            slots[slot] = client.receiver_slots[slot].get();
        }
        for (const auto& [ssrc, source] : client.sources_by_ssrc) {
            sources.emplace_back(ssrc, source.get(), source->receiver, source->next_sequence,
                                 source->next_timestamp, source->bytes_per_sample);
        }
    }
    bool operator==(const RoutingState&) const = default;

    std::array<pelkqelta::RtpSampleReceiver*, pelkqelta::kStreamSlots> slots{};
    std::vector<std::tuple<uint32_t, pelkqelta::RtpSourceReceiver*, pelkqelta::RtpSampleReceiver*,
                           uint32_t, uint32_t, uint32_t>>
        sources;
};

} // namespace pelkqelta::test
