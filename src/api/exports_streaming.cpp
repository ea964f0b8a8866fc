// Registering and clearing sample callbacks.
#include "api/export_shell.h"
#include "api/tavro_client.h"

using namespace pelkqelta;

extern "C" {

// The member returns nothing, so only an exception makes this false.
QELTA_API bool qelta_set_sample_callback(TavroClient* handle, int kind, int index,
                                         qelta_sample_callback callback, void* user_data) {
    return guarded_action([&] { handle->set_sample_callback(kind, index, callback, user_data); });
}

// Never frees the handle, even after a deferred close: that is left to the receiving call still
// running.
QELTA_API bool qelta_clear_sample_callback(TavroClient* handle, int kind, int index) {
    return guarded_action([&] { handle->clear_sample_callback(kind, index); });
}

} // extern "C"
