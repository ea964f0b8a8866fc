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

// Inside a sample callback the handle is still in use by the call that runs the callback: the
// close is deferred, and that call frees the handle as it returns.
QELTA_API void qelta_close(TavroClient* handle) {
    if (handle != nullptr && handle->is_receiving()) {
        handle->request_close();
        return;
    }
    delete handle;
}

} // extern "C"
