// qelta-proxy: stands between applications and a hub, forwarding every byte unchanged and
// recording the sessions to a pcapng file.
#include "proxy_options.h"
#include "proxy_server.h"

int main(int argc, char** argv) {
    const pelkqelta::proxy::ParsedProxyOptions parsed =
        pelkqelta::proxy::parse_proxy_options(argc, argv);
    if (parsed.exit_status) return *parsed.exit_status;
    return pelkqelta::proxy::run_proxy(parsed.options);
}
