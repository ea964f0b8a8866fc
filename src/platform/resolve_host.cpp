#include "platform/resolve_host.h"

#include "platform/system_failure.h"

#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>

namespace pelkqelta {

uint32_t resolve_host(const char* host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;

    addrinfo* list = nullptr;
    const int answer = getaddrinfo(host, "3000", &hints, &list);
    if (answer == EAI_SYSTEM) throw_last_system_failure("getaddrinfo");
    if (answer != 0) throw std::runtime_error(gai_strerror(answer));

    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            const uint32_t address =
                reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
            freeaddrinfo(list);
            return address;
        }
    }
    freeaddrinfo(list);
    // An IPv4-only query that succeeds always carries an IPv4 entry; a resolver that breaks
    // this still gets a clear failure rather than an address made up here.
    throw std::runtime_error("getaddrinfo: no IPv4 address for the host");
}

} // namespace pelkqelta
