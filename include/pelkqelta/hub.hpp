/**
 * @file pelkqelta/hub.hpp
 * @brief pelkqelta::Hub, the owner of one connection to a hub, with typed calls and sample
 *        callables.
 */
#ifndef PELKQELTA_HUB_HPP
#define PELKQELTA_HUB_HPP

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <pelkqelta.h>
#include <pelkqelta/detail/command_list.hpp>
#include <pelkqelta/error.hpp>
#include <pelkqelta/streams.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelkqelta {

class Session;

namespace detail {
/// What a Hub's Read returns for the structure the library fills: the structure itself.
template <class Answer>
struct ReadResultOf {
    using type = Answer; ///< The structure.
};
/// For the device-information record, its 92 bytes.
template <>
struct ReadResultOf<DeviceInfo> {
    using type = std::array<uint8_t, 92>; ///< The record's bytes.
};
/// What a Hub's Read of `Answer` returns.
template <class Answer>
using ReadResult = typename ReadResultOf<Answer>::type;
} // namespace detail

/**
 * @brief One connection to a hub: the move-only owner of one library handle.
 *
 * A Hub is used by one thread at a time, like the handle beneath it; Session runs one on a
 * thread of its own for use from several threads.
 *
 * Which calls talk to the hub: the typed calls of the command list (config(), set() and the
 * others, see PELKQELTA_HUB_CALL) send a request and wait for its answer, except heartbeat(),
 * which sends one without waiting; poll() reads
 * what the hub sends; the constructor and reconnect() open a connection. These run the sample
 * callables while they read, and throw an Error when they fail (see Error for the kinds and
 * the text). The others work on this object alone, send nothing and never wait: handle(),
 * connected(), host(), streaming(), channel_selection(), on_samples() and clear_samples()
 * (which register with the library only), and close().
 *
 * Sample callables: a callable registered with on_samples() runs inside poll() and inside the
 * wait of every call that talks to the hub, on the thread making that call. If it throws, its
 * exception is caught before it reaches the library, the hub's further callables are skipped
 * until the running call returns, and that call then rethrows the exception as it was thrown,
 * in place of its own result or failure. Inside a callable, the only calls allowed on the
 * callable's own hub are on_samples() and clear_samples(), for any stream, its own included (a
 * replaced or cleared callable is destroyed only once the running call returns); every other
 * call on that hub throws an Error of kind misuse, and the callable must not destroy or move
 * the hub. Calls on other hubs are allowed. These are the rules for callables throughout this
 * interface; Session adds its own on top of them.
 *
 * What reconnect() restores: the callables, the channel selection and whether streaming is on,
 * as the application last asked for them. select_channels(), start_streaming() and
 * stop_streaming() record their request once it went to the library, whatever came of it, and
 * only then throw: a call that rethrows a callable's exception may have had its answer, and
 * one that failed after its request went out may have been acted on by the hub (the answer
 * lost behind a frame that could not be decoded, or never read in time); what the application
 * asked for is what a new connection should get. Only a call refused before anything was sent (no
 * connection, misuse, a selection of more than 4 entries) records nothing. When the hub itself
 * refused the request, streaming() and channel_selection() still report it and reconnect() repeats
 * it, failing the same way, until the application asks for something else.
 */
class Hub {
  public:
    /// Connects to port 3000 of `host` (a dotted IPv4 address or a name); throws OpenError.
    explicit Hub(const std::string& host = "127.0.0.1") : state_(std::make_unique<State>()) {
        state_->host = host;
        state_->handle = open_handle(host);
    }
    /// Takes over `other`'s connection and callables; `other` is left without either.
    Hub(Hub&& other) noexcept = default;
    /// Closes this hub's connection, then takes over `other`'s connection and callables.
    Hub& operator=(Hub&& other) noexcept = default;
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;
    /// Closes the connection (qelta_close), then destroys the callables.
    ~Hub() = default;

    /// The library handle, for calls this interface does not offer; null when not connected.
    /// The handle stays owned by the Hub, and calls made on it directly bypass what the Hub
    /// records (callables, selection, streaming). A callable that closes it (qelta_close) ends
    /// the running call with an Error of kind closed, after which the hub is not connected.
    [[nodiscard]] TavroClient* handle() noexcept { return state_ ? state_->handle : nullptr; }
    /// The library handle of a const Hub, which allows no call through it.
    [[nodiscard]] const TavroClient* handle() const noexcept {
        return state_ ? state_->handle : nullptr;
    }
    /// Whether the hub has a handle (it has none once closed, after a failed reconnect, or when
    /// moved from). A hub that ended the connection is noticed only by the next call that talks
    /// to it, which throws an Error of kind closed; the handle stays until close() or
    /// reconnect().
    [[nodiscard]] bool connected() const noexcept { return handle() != nullptr; }
    /// The host given when the hub was opened ("" when moved from).
    [[nodiscard]] std::string host() const { return state_ ? state_->host : std::string(); }

    /**
     * Defines the calls of the command list (pelkqelta/detail/command_list.hpp), one per row,
     * each doing what the row's summary says and named in its Error by the row's display name: a
     * Read is `[[nodiscard]] Answer method()` (device_info() returns the record's 92 bytes), a
     * Write `void method(const Request& argument)` (the writes of settings are overloads of
     * set()), a Command `void method()`, and a Switch the pair start_method() and
     * stop_method(). select_channels() and start_streaming() / stop_streaming() record what they
     * asked for, for reconnect() (see the class).
     */
#define PELKQELTA_HUB_CALL(NAME, code, text, reply, request, answer, kind, read_back, c_function,  \
                           method, py_method, argument, ...)                                       \
    PELKQELTA_HUB_##kind(text, request, answer, c_function, method, argument)
/// Defines a Read of PELKQELTA_HUB_CALL.
#define PELKQELTA_HUB_Read(text, request, answer, c_function, method, argument)                    \
    [[nodiscard]] detail::ReadResult<answer> method() {                                            \
        return read(text, &c_function);                                                            \
    }
/// Defines a Write of PELKQELTA_HUB_CALL.
#define PELKQELTA_HUB_Write(text, request, answer, c_function, method, argument)                   \
    void method(const request& argument) {                                                         \
        write(text, &c_function, argument);                                                        \
    }
/// Defines a Command of PELKQELTA_HUB_CALL.
#define PELKQELTA_HUB_Command(text, request, answer, c_function, method, argument)                 \
    void method() {                                                                                \
        command(text, &c_function);                                                                \
    }
/// Defines the two calls of a Switch of PELKQELTA_HUB_CALL.
#define PELKQELTA_HUB_Switch(text, request, answer, c_function, method, argument)                  \
    void start_##method() {                                                                        \
        switch_to(true, "start " #method, &c_function, &State::method);                            \
    }                                                                                              \
    void stop_##method() {                                                                         \
        switch_to(false, "stop " #method, &c_function, &State::method);                            \
    }
    PELKQELTA_REQUESTS(PELKQELTA_HUB_CALL)
#undef PELKQELTA_HUB_CALL
#undef PELKQELTA_HUB_Read
#undef PELKQELTA_HUB_Write
#undef PELKQELTA_HUB_Command
#undef PELKQELTA_HUB_Switch

    /**
     * Reads the connection for `timeout`, running sample callables as packets arrive, in one
     * library wait that sleeps until the time is up (a timeout longer than the library's int
     * of milliseconds, about 24.8 days, takes one wait per such span). A timeout of 0 or less
     * makes one pass that does not wait: it takes in what has arrived and returns. Throws an
     * Error when the hub closed the connection (kind closed) or sent what could not be handled
     * (kind failure). A callable's exception is rethrown once the running library wait has
     * ended (the callables skipped until then, see the class); with a long timeout, poll in
     * shorter steps to hear of it sooner.
     */
    void poll(std::chrono::milliseconds timeout) {
        constexpr std::chrono::milliseconds longest_wait{std::numeric_limits<int>::max()};
        if (timeout <= std::chrono::milliseconds::zero()) {
            call("poll", [](TavroClient* h) { return qelta_poll(h, -1); });
            return;
        }
        // Each wait lasts at least what it was given, so the time left is counted down by what
        // was asked for rather than read from a clock.
        for (auto left = timeout; left > std::chrono::milliseconds::zero();) {
            const auto wait = std::min(left, longest_wait);
            call("poll",
                 [wait](TavroClient* h) { return qelta_poll(h, static_cast<int>(wait.count())); });
            left -= wait;
        }
    }

    /**
     * Registers `callable` for `stream`, replacing the stream's earlier callable. The callable
     * is called as callable(const SampleBlock&) for every packet of the stream; the hub owns (a
     * copy of, or the moved) callable until it is replaced, cleared or the hub is destroyed.
     * Works while not connected too: reconnect() registers it on the new connection.
     */
    template <class F>
    void on_samples(StreamId stream, F&& callable) {
        using Fn = std::decay_t<F>;
        static_assert(std::is_invocable_v<Fn&, const SampleBlock&>,
                      "a sample callable is called as callable(const SampleBlock&)");
        State& state = owned("register sample callable");
        const size_t slot = checked_slot(stream, "register sample callable", state.host);
        auto entry = std::make_unique<CallableOf<Fn>>(stream, &state, std::forward<F>(callable));
        if (state.handle != nullptr) register_entry(state.handle, *entry);
        Entry* const old = state.callables[slot].release();
        state.callables[slot] = std::move(entry);
        retire(state, old);
    }
    /// Unregisters the callable of `stream`, if any; later packets of the stream are dropped.
    void clear_samples(StreamId stream) {
        State& state = owned("clear sample callable");
        const size_t slot = checked_slot(stream, "clear sample callable", state.host);
        if (state.handle != nullptr)
            qelta_clear_sample_callback(state.handle, stream.kind(), stream.index());
        retire(state, state.callables[slot].release());
    }

    /// Whether the last start or stop request was a start (see the class).
    [[nodiscard]] bool streaming() const noexcept {
        return state_ && state_->streaming;
    }
    /// The last channel selection requested, if any (see the class).
    [[nodiscard]] std::optional<ChannelSelection> channel_selection() const {
        return state_ ? state_->selection : std::nullopt;
    }

    /// Closes the connection and keeps the callables, the channel selection and the streaming
    /// state for reconnect(). Later calls that need the connection throw an Error of kind
    /// closed. Closing a closed hub does nothing.
    void close() {
        State& state = owned("close");
        refuse_inside_callable(state, "close");
        if (state.handle != nullptr) qelta_close(state.handle);
        state.handle = nullptr;
    }
    /**
     * Closes the connection, if any, opens a new one to the same host and restores on it what
     * this hub had set up: every sample callable, the channel selection, and streaming if it
     * was on. Throws OpenError, an Error, or a callable's exception; after a failure the hub is
     * not connected and reconnect() may be called again.
     */
    void reconnect() {
        State& state = owned("reconnect");
        refuse_inside_callable(state, "reconnect");
        state.callable_threw = false;
        close();
        state.handle = open_handle(state.host);
        try {
            for (const auto& entry : state.callables) {
                if (entry) register_entry(state.handle, *entry);
            }
            if (state.selection) select_channels(*state.selection);
            if (state.streaming) start_streaming();
        } catch (...) {
            close();
            throw;
        }
    }

  private:
    friend class Session;
    struct State;

    // One registered callable, as the library sees it: its entry function and its user data.
    struct Entry {
        Entry(StreamId id, State* owner, qelta_sample_callback function, void* data) noexcept
            : stream(id), state(owner), deliver(function), user_data(data) {}
        virtual ~Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        StreamId stream;
        State* state;
        qelta_sample_callback deliver;
        void* user_data;
    };

    // The callable itself, stored in place, and the entry function the library calls: it wraps
    // the samples in a SampleBlock and keeps every exception inside.
    template <class Fn>
    struct CallableOf final : Entry {
        template <class G>
        CallableOf(StreamId id, State* owner, G&& callable)
            : Entry(id, owner, &CallableOf::deliver_samples, this), fn(std::forward<G>(callable)) {}
        static void deliver_samples(void* user_data, const uint8_t* samples,
                                    uint32_t count) noexcept {
            auto* self = static_cast<CallableOf*>(user_data);
            State& state = *self->state;
            if (state.thrown) return; // an earlier callable threw during this call
            ++state.dispatching;
            try {
                // The library's pointer lies just after the packet's RTP header.
                const uint8_t* header = samples - 12;
                self->fn(SampleBlock(self->stream, samples, count,
                                     static_cast<uint16_t>(header[2] << 8 | header[3]),
                                     static_cast<uint32_t>(header[4]) << 24 |
                                         static_cast<uint32_t>(header[5]) << 16 |
                                         static_cast<uint32_t>(header[6]) << 8 | header[7]));
            } catch (...) {
                state.thrown = std::current_exception();
            }
            --state.dispatching;
        }
        Fn fn;
    };

    // Everything of a hub that its callables point to, on the heap so that moving the Hub
    // leaves them valid. The handle is closed before the callables are destroyed.
    struct State {
        State() = default;
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State() {
            if (handle != nullptr) qelta_close(handle);
        }
        TavroClient* handle = nullptr;
        std::string host;
        std::array<std::unique_ptr<Entry>, kStreamSlots> callables;
        std::vector<std::unique_ptr<Entry>> retired; // replaced while a callable ran
        std::exception_ptr thrown;                   // the first callable exception of a call
        int dispatching = 0;                         // callables running now
        bool callable_threw = false;                 // the last call ended with a callable's throw
        bool streaming = false;
        std::optional<ChannelSelection> selection;
    };

    static TavroClient* open_handle(const std::string& host) {
        TavroClient* const handle = qelta_open(host.c_str());
        if (handle == nullptr) throw OpenError("open " + host, qelta_getlasterror(), host);
        return handle;
    }
    State& owned(const char* operation) const {
        if (!state_) throw Error(Error::Kind::closed, operation, "the hub has been moved from");
        return *state_;
    }
    // A hub for `host` that is not connected, for a Session whose hub is not up yet.
    struct Unconnected {};
    Hub(Unconnected, const std::string& host) : state_(std::make_unique<State>()) {
        state_->host = host;
    }
    // The slot of `stream`, checked once more where it indexes the callables and reaches the
    // library: a StreamId whose bytes were overwritten (it is trivially copyable) must not index
    // past the table, so it is refused instead.
    static size_t checked_slot(StreamId stream, const char* operation,
                               const std::string& host = {}) {
        if (stream.kind() < 0 || stream.kind() >= kStreamKinds || stream.index() < 0 ||
            stream.index() >= kStreamIndexes) {
            throw Error(Error::Kind::misuse, operation,
                        "stream " + std::to_string(stream.kind()) + ":" +
                            std::to_string(stream.index()) +
                            " is out of range (kind 0..6, index 0..3)",
                        host);
        }
        return static_cast<size_t>(stream.slot());
    }
    static void refuse_inside_callable(const State& state, const char* operation) {
        if (state.dispatching != 0) {
            throw Error(Error::Kind::misuse, operation,
                        "not allowed from a sample callable of the same hub", state.host);
        }
    }
    static void register_entry(TavroClient* handle, const Entry& entry) {
        if (!qelta_set_sample_callback(handle, entry.stream.kind(), entry.stream.index(),
                                       entry.deliver, entry.user_data)) {
            detail::throw_library_error(Error::Kind::failure, "register sample callable",
                                        qelta_getlasterror(), entry.state->host);
        }
    }
    // Destroys a replaced or cleared callable, or keeps it until the running call returns when
    // a callable is running (it may be the one being replaced).
    static void retire(State& state, Entry* entry) {
        std::unique_ptr<Entry> owned_entry(entry);
        if (owned_entry && state.dispatching != 0) state.retired.push_back(std::move(owned_entry));
    }

    // A Read: the row's answer, or for the device-information record its 92 bytes.
    template <class Answer>
    detail::ReadResult<Answer> read(const char* operation,
                                    bool (*library_read)(TavroClient*, Answer*)) {
        Answer out{};
        call(operation, [&](TavroClient* h) { return library_read(h, &out); });
        return returned(out);
    }
    template <class Answer>
    static Answer returned(const Answer& answer) {
        return answer;
    }
    static std::array<uint8_t, 92> returned(const DeviceInfo& info) {
        std::array<uint8_t, 92> bytes{};
        std::memcpy(bytes.data(), info.bytes, bytes.size());
        return bytes;
    }
    // A Write. The message is copied first: reconnect() writes the recorded selection, which
    // recording replaces.
    template <class Message>
    void write(const char* operation, bool (*library_write)(TavroClient*, const Message*),
               const Message& message) {
        const Message sent = message;
        call(
            operation, [&](TavroClient* h) { return library_write(h, &sent); },
            [&](State& state) { record_written(state, sent); });
    }
    // What reconnect() repeats of a write: the channel selection only. The library sends no
    // selection of more than 4 entries, so none is recorded.
    template <class Message>
    static void record_written(State&, const Message&) {}
    static void record_written(State& state, const ChannelSelection& selection) {
        if (selection.entries_count <= 4) state.selection = selection;
    }
    void command(const char* operation, bool (*library_call)(TavroClient*)) {
        call(operation, [library_call](TavroClient* h) { return library_call(h); });
    }
    // A Switch: one code with an on/off byte, whose last request the State member of the
    // switch's name records for reconnect().
    void switch_to(bool on, const char* operation, bool (*library_switch)(TavroClient*, uint8_t),
                   bool State::*recorded) {
        call(
            operation, [&](TavroClient* h) { return library_switch(h, on ? 1 : 0); },
            [&](State& state) { state.*recorded = on; });
    }

    // Runs one library call: refuses it from a callable and without a connection, lets `record`
    // note what the request asked for once it went to the library, reads the error text right
    // after a failure and tells its kind, then rethrows a callable's exception or throws the
    // library's failure.
    template <class Call, class Record>
    void call(const char* operation, Call&& library_call, Record&& record) {
        State& state = owned(operation);
        refuse_inside_callable(state, operation);
        if (state.handle == nullptr)
            throw Error(Error::Kind::closed, operation, "not connected", state.host);
        state.callable_threw = false;
        const bool ok = library_call(state.handle);
        std::string text;
        if (!ok) text = qelta_getlasterror();
        record(state);
        // A handle closed through handle() from a callable is freed as the call returns.
        if (!ok && text.rfind(detail::kClosedFromCallbackPrefix, 0) == 0) state.handle = nullptr;
        const Error::Kind kind =
            ok || state.thrown ? Error::Kind::failure : kind_of(state.handle, text);
        state.retired.clear();
        if (state.thrown) {
            state.callable_threw = true;
            std::rethrow_exception(std::exchange(state.thrown, nullptr));
        }
        if (!ok) detail::throw_library_error(kind, operation, std::move(text), state.host);
    }
    template <class Call>
    void call(const char* operation, Call&& library_call) {
        call(operation, std::forward<Call>(library_call), [](State&) {});
    }

    // The kind of the failure with `text` of a call on `handle`. Where the text does not tell
    // (see Error), one pass that does not wait asks the connection: a connection that the hub
    // closed or reset, or that the library has given up, fails it too. The pass runs callables
    // like any read; when it fails, the thread's error text is its own.
    static Error::Kind kind_of(TavroClient* handle, const std::string& text) {
        if (const std::optional<Error::Kind> told = detail::kind_told_by(text)) return *told;
        return qelta_poll(handle, -1) ? Error::Kind::failure : Error::Kind::closed;
    }
    // Whether the last call ended because a callable threw (for Session).
    bool last_call_ended_by_callable() const noexcept {
        return state_ && state_->callable_threw;
    }

    std::unique_ptr<State> state_;
};

} // namespace pelkqelta

#endif // PELKQELTA_HUB_HPP
