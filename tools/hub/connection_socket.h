// The socket of a connection, shared between its thread (which may end it) and the server
// (which interrupts it on shutdown), so that neither acts on a descriptor the other has closed.
#pragma once

#include <mutex>

namespace pelkqelta::hub {

class ConnectionSocket {
  public:
    explicit ConnectionSocket(int descriptor) : fd(descriptor) {}
    ~ConnectionSocket();
    ConnectionSocket(const ConnectionSocket&) = delete;
    ConnectionSocket& operator=(const ConnectionSocket&) = delete;

    int get() const { return fd; }
    // Wakes a thread blocked in a receive or send on this socket.
    void interrupt();
    // Ends the connection: a reset sends RST, otherwise FIN after the data sent so far.
    void end(bool reset);

  private:
    std::mutex lock;
    int fd;
};

} // namespace pelkqelta::hub
