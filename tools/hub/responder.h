// How a connection's requests are answered. A responder gets each request that the connection
// has not been told to ignore and answers it through the connection's outlet: the simulated
// hub from its shared state, a replay from a recording.
#pragma once

#include "bad_input_log.h"
#include "request_parser.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelkqelta::hub {

// What a responder may do on its connection.
class ResponseOutlet {
  public:
    // Queues the response frame with `code` and the request's `sequence`.
    virtual void respond(uint8_t code, uint8_t sequence, const uint8_t* payload, size_t length) = 0;
    // Starts or stops the connection's sample streams.
    virtual void stream(bool start) = 0;
    // Reports a request that is refused or not answered as bad input of the client.
    virtual void bad_request(BadKind kind, const std::string& line) = 0;
    // Logs an event of the connection unless the hub is quiet.
    virtual void event(const std::string& line) = 0;

  protected:
    ~ResponseOutlet() = default;
};

class Responder {
  public:
    virtual ~Responder() = default;
    virtual void answer(const protocol::RequestFrame& request, ResponseOutlet& out) = 0;
};

} // namespace pelkqelta::hub
