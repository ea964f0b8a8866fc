// qelta-hub: a simulated sensor hub for trying the library and the command-line tool without
// hardware, and for tests that need a hub which misbehaves on request.
#include "hub_options.h"
#include "server.h"

int main(int argc, char** argv) {
    const pelkqelta::hub::ParsedOptions parsed = pelkqelta::hub::parse_options(argc, argv);
    if (parsed.exit_status) return *parsed.exit_status;
    return pelkqelta::hub::run_server(parsed.options);
}
