// Makes every call of the command list through pelkqelta::Hub and through pelkqelta::Session on
// the hub at ADDRESS, and prints "<NAME> <layer>" for each call that succeeded. The calls are
// expanded from the rows, so a row whose C++ method is missing does not compile.
//
//     command_walk ADDRESS
//
// Exit status 0 when every call succeeded, 1 at the first that failed (its error on standard
// error), 2 for a usage error.

#include <cstdio>
#include <exception>
#include <pelkqelta.hpp>
#include <pelkqelta/detail/command_list.hpp>
#include <string>

namespace {

// One call of a row on `target` (a Hub or a Session), by how the row is offered. A Write sends
// the zeroed message, which every settings message accepts.
#define PELK_WALK_Read(target, method, request) static_cast<void>(target.method())
#define PELK_WALK_Write(target, method, request) target.method(request{})
#define PELK_WALK_Command(target, method, request) target.method()
#define PELK_WALK_Switch(target, method, request)                                                  \
    target.start_##method();                                                                       \
    target.stop_##method()

template <class Target>
void walk(Target& target, const char* layer) {
#define PELK_WALK_ROW(name, code, text, reply, request, answer, kind, read_back, c_function,       \
                      cpp_method, ...)                                                             \
    PELK_WALK_##kind(target, cpp_method, request);                                                 \
    std::printf("%s %s\n", #name, layer);
    PELKQELTA_REQUESTS(PELK_WALK_ROW)
#undef PELK_WALK_ROW
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: command_walk ADDRESS\n");
        return 2;
    }
    const std::string address = argv[1];
    try {
        pelkqelta::Hub hub(address);
        walk(hub, "hub");
        pelkqelta::Session session(address);
        walk(session, "session");
        session.stop();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "command_walk: %s\n", error.what());
        return 1;
    }
    return 0;
}
