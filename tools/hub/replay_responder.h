// Answers requests from a recording: each request gets the next recorded response of its code
// (in recorded order, the last one again once they run out); a code never recorded gets no
// answer and a log line. An accepted start or stop command starts or stops the replay's
// sample packets.
#pragma once

#include "recording.h"
#include "responder.h"

#include <array>
#include <cstddef>

namespace pelkqelta::hub {

class ReplayResponder final : public Responder {
  public:
    explicit ReplayResponder(const Recording& recorded) : recording(recorded) {}
    void answer(const RequestFrame& request, ResponseOutlet& out) override;

  private:
    const Recording& recording;
    std::array<size_t, 256> used{}; // responses of each code given so far
};

} // namespace pelkqelta::hub
