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
}

TavroClient::TavroClient(int connected_descriptor) : socket(connected_descriptor), channel(this) {}
