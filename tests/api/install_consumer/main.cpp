// The C++ interface of the installed library: the header-only layer over the same exports.
#include <cstdio>
#include <pelkqelta.hpp>

int main() {
    const int version = qelta_getversion();
    std::printf("version %d\n", version);
    try {
        pelkqelta::Hub hub("no..such.host"); // refused without a lookup
        return 1;
    } catch (const pelkqelta::OpenError& error) {
        std::printf("%s\n", error.what());
    }
    return version == 1 && pelkqelta::bytes_per_sample(pelkqelta::kind::quad4) == 16 ? 0 : 1;
}
