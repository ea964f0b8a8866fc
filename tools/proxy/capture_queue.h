// Recording off the forwarding path: the event loop hands every capture event (a connection
// opened, bytes passed on, a connection closed) to a queue, and a thread of its own turns them
// into segments, checksums them and writes the file, in the order they were handed over. The
// bytes are copied into a fixed ring once; when the ring is full the event loop waits, so the
// capture never drops or reorders anything. When the file cannot be written (a full disk) the
// recording stops there and every later event is dropped, so forwarding goes on unhindered.
#pragma once

#include "capture_file.h"
#include "recording_files.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelkqelta::proxy {

class CaptureQueue {
  public:
    explicit CaptureQueue(RecordingFiles& writer);
    ~CaptureQueue(); // finishes
    CaptureQueue(const CaptureQueue&) = delete;
    CaptureQueue& operator=(const CaptureQueue&) = delete;

    // The same calls as the writer's. They never fail: after a write error they do nothing.
    int open_connection(uint32_t client_address, uint16_t client_port, uint32_t hub_address,
                        uint64_t time_ns);
    void write(int connection, capture::Direction direction, const uint8_t* bytes, size_t length,
               uint64_t time_ns);
    void close_half(int connection, capture::Direction direction, uint64_t time_ns);
    void reset(int connection, capture::Direction direction, uint64_t time_ns);
    void close_connection(int connection, uint64_t time_ns);
    // Asks for everything handed over so far to reach the file; does not wait for it. Until then
    // events wait in the queue (up to an eighth of it), so that the writer wakes up rarely.
    void flush();
    // Waits until every event is in the file and the file is flushed.
    void finish();

    // The first write error's text, once it happened (the recording stopped there); else empty.
    std::string failure();

    // The largest `length` of one write.
    static constexpr size_t kMaxWrite = 1 << 20;

  private:
    enum class Kind : uint8_t { open, data, half_close, reset, close, flush };
    struct Event {
        Kind kind;
        capture::Direction direction;
        uint16_t client_port;
        int connection;
        uint32_t client_address, hub_address;
        uint64_t time_ns;
        size_t offset, length; // the bytes in the ring
        size_t span;           // ring bytes to free after it: its bytes and any skipped end
    };

    void push(Event event, const uint8_t* bytes);
    // Queues the end of one direction of a connection (half_close or reset): no bytes.
    void push_end(Kind kind, int connection, capture::Direction direction, uint64_t time_ns);
    void run();
    void apply(const Event& event);
    void fail(const std::string& text); // with the lock held

    RecordingFiles& writer;
    std::vector<uint8_t> ring;
    std::vector<Event> events; // a ring of events
    std::mutex lock;
    std::condition_variable changed;
    size_t ring_end = 0, ring_used = 0; // where the next bytes go; bytes not yet written
    size_t first_event = 0, queued = 0; // the oldest event; how many wait
    bool stopping = false;
    bool writer_idle = false, loop_waiting = false;
    bool failed = false;
    std::string error;
    std::vector<int> writer_ids; // the writer's id of each queue connection id, on the thread
    int next_connection = 0;
    std::thread thread;
};

} // namespace pelkqelta::proxy
