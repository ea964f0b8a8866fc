// Sample blocks handed to the broker connection and not yet acknowledged by the broker, oldest
// first. The connection keeps each QoS 1 message until the broker acknowledges it, so a broker
// that stops answering while its connection stays up (frozen, or behind a stalled link) would
// make that store grow for as long as it lasts. The bridge hands a block over only while the
// oldest block in flight was handed over less than a bound ago and the window has room;
// otherwise it keeps the block itself, in its outage buffer, which is bounded and counts what
// it drops. Times are when the blocks were handed over (the steady clock), not their samples'
// times: a hub's backlog, whose samples are old, arrives at once and counts as handed at once.
#ifndef QELTA_BRIDGE_IN_FLIGHT_WINDOW_H
#define QELTA_BRIDGE_IN_FLIGHT_WINDOW_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelkqelta::bridge {

class InFlightWindow {
  public:
    // Holds up to `capacity` blocks handed over less than `span_ns` after the oldest of them.
    // An entry handed over more than `forget_ns` ago is let go unacknowledged, so that a
    // message the connection dropped without an acknowledgement never closes the window for
    // good. Allocates here, once.
    InFlightWindow(std::size_t capacity, int64_t span_ns, int64_t forget_ns);

    // Whether a block may be handed over at `now_ns`.
    bool admits(int64_t now_ns);
    // Records a block handed over at `now_ns` as message `mid`; admits() said yes.
    void add(int mid, int64_t now_ns);
    // The broker acknowledged message `mid` (one of these blocks or another message).
    void acknowledge(int mid);
    std::size_t size() const { return size_; }

  private:
    struct Entry {
        int mid = 0;
        bool acknowledged = false;
        int64_t handed_ns = 0;
    };
    Entry& at(std::size_t i) { return entries_[(first_ + i) % entries_.size()]; }
    void pop_acknowledged();

    std::vector<Entry> entries_;
    std::size_t first_ = 0;
    std::size_t size_ = 0;
    int64_t span_ns_;
    int64_t forget_ns_;
};

} // namespace pelkqelta::bridge

#endif
