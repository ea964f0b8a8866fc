// Answers requests as a hub built from a recording would. A get returns what a client last set
// (shared by every connection of the replay), or else the next recorded response of its code (in
// recorded order, the last one again once they run out). A set whose payload decodes gets the
// next recorded answer, or an acknowledgement when none was recorded, and when accepted becomes
// the value that is read back; a channel selection picks the recorded streams that are sent. An
// accepted start or stop command starts or stops the replay's sample packets, recorded start or
// not. A get never answered in the recording, and never set, gets no answer and a log line.
#pragma once

#include "recording.h"
#include "replay_settings.h"
#include "responder.h"

#include <array>
#include <cstddef>

namespace pelkqelta::hub {

class ReplayResponder final : public Responder {
  public:
    ReplayResponder(const Recording& recorded, ReplaySettings& shared)
        : recording(recorded), settings(shared) {}
    void answer(const protocol::RequestFrame& request, ResponseOutlet& out) override;

  private:
    const std::vector<uint8_t>* next_recorded(uint8_t code);

    const Recording& recording;
    ReplaySettings& settings;
    std::array<size_t, 256> used{}; // responses of each code given so far
};

} // namespace pelkqelta::hub
