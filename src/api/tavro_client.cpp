#include "api/tavro_client.h"

#include "platform/resolve_host.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace {

// Requests are small and answered one by one: without this a request would wait for the
// acknowledgement of the previous one before it leaves.
void send_without_delay(pelkqelta::WSocket& socket) {
    const int on = 1;
    socket.setsockopt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A receive that gets nothing for the response timeout returns, so that the first receive of a
// wait may block without a readiness wait before it. Sends need no such limit: they never block,
// and the frame channel bounds each frame's send as a whole.
void bound_transfers(pelkqelta::WSocket& socket) {
    timeval limit{};
    limit.tv_sec = pelkqelta::kResponseTimeoutMs / 1000;
    limit.tv_usec = static_cast<suseconds_t>(pelkqelta::kResponseTimeoutMs % 1000) * 1000;
    socket.setsockopt(SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

} // namespace

TavroClient::TavroClient(const char* host)
    : socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), channel(this) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(pelkqelta::kServicePort);
    address.sin_addr.s_addr = pelkqelta::resolve_host(host);
    // A listener that never accepts (a full backlog, a host that drops the connection request)
    // would otherwise hold the open for the system's own limit of minutes.
    socket.connect_within(reinterpret_cast<const sockaddr*>(&address), sizeof address,
                          pelkqelta::kResponseTimeoutMs);
    send_without_delay(socket);
    bound_transfers(socket);
}

TavroClient::TavroClient(int connected_descriptor) : socket(connected_descriptor), channel(this) {
    bound_transfers(socket);
}
