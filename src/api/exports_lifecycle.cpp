// Library identity, the error text, and opening and closing handles.
#include "api/export_shell.h"
#include "api/tavro_client.h"

using namespace pelkqelta;

extern "C" {

QELTA_API int qelta_getversion(void) {
    return 1;
}

QELTA_API const char* qelta_getlasterror(void) {
    return last_error().c_str();
}

QELTA_API TavroClient* qelta_open(const char* host) {
    try {
        return new TavroClient(host);
    } catch (const std::exception& failure) {
        record_failure(failure.what());
        return nullptr;
    }
}

QELTA_API void qelta_close(TavroClient* handle) {
    delete handle;
}

} // extern "C"
