// Answers requests the way the simulated hub does: gets from the shared hub state, sets into it,
// acknowledged commands accepted (or refused with --refuse), streaming started and stopped.
// Which of these a code gets is derived from the command list, one table entry per code.
#pragma once

#include "hub_options.h"
#include "hub_state.h"
#include "responder.h"

#include <array>

namespace pelkqelta::hub {

class SimulatedResponder final : public Responder {
  public:
    SimulatedResponder(const HubOptions& hub_options, HubState& hub_state)
        : options(hub_options), state(hub_state) {}

    void answer(const protocol::RequestFrame& request, ResponseOutlet& out) override;

    // How a request of each code is answered; nullptr for a code in no list.
    using Answer = void (SimulatedResponder::*)(const protocol::RequestFrame&, ResponseOutlet&);
    struct Rule {
        Answer answer = nullptr;
        const pb_msgdesc_t* message = nullptr; // what a set command carries
    };
    static const std::array<Rule, 256>& rules();

    void answer_get(const protocol::RequestFrame& request, ResponseOutlet& out);
    void answer_empty(const protocol::RequestFrame& request, ResponseOutlet& out);
    void answer_plain_ack(const protocol::RequestFrame& request, ResponseOutlet& out);
    void answer_stream_control(const protocol::RequestFrame& request, ResponseOutlet& out);
    void answer_bootloader(const protocol::RequestFrame& request, ResponseOutlet& out);
    template <class Message>
    void answer_set(const protocol::RequestFrame& request, ResponseOutlet& out);

  private:
    void acknowledge(const protocol::RequestFrame& request, ResponseOutlet& out, bool accepted);

    const HubOptions& options;
    HubState& state;
};

} // namespace pelkqelta::hub
