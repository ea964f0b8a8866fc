#include "capture_queue.h"

#include <cstring>

namespace pelkqelta::proxy {
namespace {

// Some milliseconds of the fastest loopback traffic, to ride out a slow write of the file.
constexpr size_t kRingBytes = 16 << 20;
constexpr size_t kRingEvents = 16384;
// An idle writer is left asleep until 2 MiB or 2048 events are waiting, unless a flush is queued.
constexpr size_t kWakeBytes = kRingBytes / 8, kWakeEvents = kRingEvents / 8;

} // namespace

CaptureQueue::CaptureQueue(RecordingFiles& capture_writer)
    : writer(capture_writer), ring(kRingBytes), events(kRingEvents) {
    thread = std::thread([this] { run(); });
}

CaptureQueue::~CaptureQueue() {
    finish();
}

std::string CaptureQueue::failure() {
    std::lock_guard<std::mutex> held(lock);
    return error;
}

// Reserves ring space, copies the bytes unlocked, then publishes the event. The length must not
// exceed the ring, which write() ensures by splitting.
void CaptureQueue::push(Event event, const uint8_t* bytes) {
    std::unique_lock<std::mutex> held(lock);
    if (failed) return;
    const size_t length = event.length;
    // Bytes stay contiguous: a piece that does not fit before the ring's end goes to its start.
    auto place = [&]() -> size_t { return kRingBytes - ring_end < length ? 0 : ring_end; };
    // Also true after a failure, so that a waiting loop wakes up and drops its event instead of
    // waiting for space.
    auto fits = [&] {
        const size_t skipped = place() == ring_end ? 0 : kRingBytes - ring_end;
        return failed || (ring_used + skipped + length <= kRingBytes && queued < kRingEvents);
    };
    if (!fits()) {
        loop_waiting = true;
        // This cannot wait on a writer left asleep: such a writer has less than 2 MiB and 2048
        // events queued, and a piece of at most 1 MiB plus a skipped end shorter than itself still
        // fits.
        changed.wait(held, fits);
        loop_waiting = false;
        if (failed) return;
    }
    const size_t at = place();
    const size_t skipped = at == ring_end ? 0 : kRingBytes - ring_end;
    event.offset = at;
    // With 0.5 MiB left before the ring's end, a 1 MiB piece goes to the start and has a span of
    // 1.5 MiB, so the skipped end is freed along with it.
    event.span = skipped + length;
    ring_used += event.span;
    ring_end = at + length;
    // The ring's free part is the loop's alone: the copy needs no lock.
    held.unlock();
    if (length != 0) std::memcpy(ring.data() + at, bytes, length);
    held.lock();
    // Published only after the copy, since the writer may take a queued event at once. The index
    // wraps: first event 16380 with 10 queued gives slot 6.
    events[(first_event + queued) % kRingEvents] = event;
    ++queued;
    // The writer is woken for a flush or once a good part of the ring is in use, not for each
    // event: waking a thread per packet would cost more than the packet.
    const bool wake = event.kind == Kind::flush || ring_used >= kWakeBytes || queued >= kWakeEvents;
    if (writer_idle && wake) changed.notify_all();
}

int CaptureQueue::open_connection(uint32_t client_address, uint16_t client_port,
                                  uint32_t hub_address, uint64_t time_ns) {
    Event event{};
    event.kind = Kind::open;
    // The queue numbers connections itself, so the loop need not wait for the writer's id; apply()
    // translates between the two.
    event.connection = next_connection++;
    event.client_address = client_address;
    event.client_port = client_port;
    event.hub_address = hub_address;
    event.time_ns = time_ns;
    push(event, nullptr);
    return event.connection;
}

void CaptureQueue::write(int connection, capture::Direction direction, const uint8_t* bytes,
                         size_t length, uint64_t time_ns) {
    // A write of 2.5 MiB becomes events of 1, 1 and 0.5 MiB with the same time; an empty write
    // queues nothing.
    while (length > 0) {
        Event event{};
        event.kind = Kind::data;
        event.connection = connection;
        event.direction = direction;
        event.time_ns = time_ns;
        event.length = length < kMaxWrite ? length : kMaxWrite;
        push(event, bytes);
        bytes += event.length;
        length -= event.length;
    }
}

void CaptureQueue::push_end(Kind kind, int connection, capture::Direction direction,
                            uint64_t time_ns) {
    Event event{};
    event.kind = kind;
    event.connection = connection;
    event.direction = direction;
    event.time_ns = time_ns;
    push(event, nullptr);
}

void CaptureQueue::close_half(int connection, capture::Direction direction, uint64_t time_ns) {
    push_end(Kind::half_close, connection, direction, time_ns);
}

void CaptureQueue::reset(int connection, capture::Direction direction, uint64_t time_ns) {
    push_end(Kind::reset, connection, direction, time_ns);
}

void CaptureQueue::close_connection(int connection, uint64_t time_ns) {
    Event event{};
    event.kind = Kind::close;
    event.connection = connection;
    event.time_ns = time_ns;
    push(event, nullptr);
}

void CaptureQueue::flush() {
    Event event{};
    event.kind = Kind::flush;
    push(event, nullptr);
}

// Events already queued are still written, because run() looks at the stop flag only when the
// queue is empty. A second call, such as the destructor's, finds no thread to join. Nothing should
// be queued afterwards, as no thread is left to take it.
void CaptureQueue::finish() {
    {
        std::lock_guard<std::mutex> held(lock);
        stopping = true;
        changed.notify_all();
    }
    if (thread.joinable()) thread.join();
}

// Runs on the writer thread without the lock. The event's bytes stay valid because their space is
// freed only after this returns, and queue order ensures a connection's open comes before its
// other events.
void CaptureQueue::apply(const Event& event) {
    switch (event.kind) {
    case Kind::open:
        if (writer_ids.size() <= static_cast<size_t>(event.connection))
            writer_ids.resize(static_cast<size_t>(event.connection) + 1, -1);
        writer_ids[static_cast<size_t>(event.connection)] = writer.open_connection(
            event.client_address, event.client_port, event.hub_address, event.time_ns);
        break;
    case Kind::data:
        writer.write(writer_ids.at(static_cast<size_t>(event.connection)), event.direction,
                     ring.data() + event.offset, event.length, event.time_ns);
        break;
    case Kind::half_close:
        writer.close_half(writer_ids.at(static_cast<size_t>(event.connection)), event.direction,
                          event.time_ns);
        break;
    case Kind::reset:
        writer.reset(writer_ids.at(static_cast<size_t>(event.connection)), event.direction,
                     event.time_ns);
        break;
    case Kind::close:
        writer.close_connection(writer_ids.at(static_cast<size_t>(event.connection)),
                                event.time_ns);
        break;
    case Kind::flush:
        writer.flush();
        break;
    }
}

void CaptureQueue::run() {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        if (queued == 0) {
            if (stopping) break;
            writer_idle = true;
            changed.wait(held, [this] { return queued != 0 || stopping; });
            writer_idle = false;
            continue;
        }
        const Event event = events[first_event];
        // Released during the file access, so the loop can keep queueing while a write is slow.
        held.unlock();
        std::string failure;
        try {
            apply(event);
        } catch (const capture::CaptureError& e) {
            failure = e.what();
        }
        held.lock();
        first_event = (first_event + 1) % kRingEvents;
        --queued;
        ring_used -= event.span;
        if (!failure.empty()) {
            // The thread ends here, so nothing more is written after the first error, not even the
            // final flush.
            fail(failure);
            return;
        }
        if (loop_waiting) changed.notify_all();
    }
    held.unlock();
    try {
        writer.flush();
    } catch (const capture::CaptureError& e) {
        // fail() needs the lock, which was given up for the flush.
        held.lock();
        fail(e.what());
    }
}

void CaptureQueue::fail(const std::string& text) {
    // What still waits is dropped; the file ends at its last complete block.
    failed = true;
    error = text;
    queued = 0;
    ring_used = 0;
    // Wakes a loop waiting for space, whose condition also checks the failure flag.
    changed.notify_all();
}

} // namespace pelkqelta::proxy
