// Registering and clearing the application's sample callbacks.
#include "api/tavro_client.h"

#include <stdexcept>
#include <string>

using namespace pelkqelta;

namespace {

bool is_stream(int kind, int index) noexcept {
    return kind >= 0 && kind < kStreamKinds && index >= 0 && index < kStreamIndexes;
}

// Names the first value that lies outside the slot table's range.
[[noreturn]] void throw_not_a_stream(int kind, int index) {
    if (kind < 0 || kind >= kStreamKinds) {
        throw std::invalid_argument("stream kind " + std::to_string(kind) + " is outside 0.." +
                                    std::to_string(kStreamKinds - 1));
    }
    throw std::invalid_argument("stream index " + std::to_string(index) + " is outside 0.." +
                                std::to_string(kStreamIndexes - 1));
}

} // namespace

// Refuses a kind or index that names no slot and a NULL callback, changing nothing; otherwise the
// stream's receiver and source are replaced together and its tracking starts again from 0. Only
// running out of memory can fail after the checks, and that leaves the stream as it was.
void TavroClient::set_sample_callback(int kind, int index, qelta_sample_callback callback,
                                      void* user_data) {
    if (!is_stream(kind, index)) throw_not_a_stream(kind, index);
    if (callback == nullptr) {
        throw std::invalid_argument(
            "sample callback is NULL; qelta_clear_sample_callback removes a stream's callback");
    }
    const int slot = kind * kStreamIndexes + index;
    const uint32_t ssrc = static_cast<uint32_t>(slot) + 1;
    const uint32_t sample_size = bytes_per_sample_of_kind(kind);

    // Everything that can fail comes first, so a failure leaves the stream as it was.
    std::shared_ptr<RtpSampleReceiver> receiver =
        std::make_shared<CallbackSampleReceiver>(callback, user_data, sample_size);
    auto source = std::make_shared<RtpSourceReceiver>(receiver.get(), sample_size);

    // Slot and table change together; the previous receiver and source end with this scope.
    sources_by_ssrc[ssrc].swap(source);
    receiver_slots[static_cast<size_t>(slot)].swap(receiver);
}

// Values that name no slot have no stream to clear.
void TavroClient::clear_sample_callback(int kind, int index) {
    if (!is_stream(kind, index)) return;
    const int slot = kind * kStreamIndexes + index;
    sources_by_ssrc.erase(static_cast<uint32_t>(slot) + 1);
    receiver_slots[static_cast<size_t>(slot)].reset();
}
