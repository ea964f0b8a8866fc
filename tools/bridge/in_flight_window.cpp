#include "in_flight_window.h"

namespace pelkqelta::bridge {

InFlightWindow::InFlightWindow(std::size_t capacity, int64_t span_ns, int64_t forget_ns)
    : entries_(capacity), span_ns_(span_ns), forget_ns_(forget_ns) {}

bool InFlightWindow::admits(int64_t now_ns) {
    while (size_ > 0 && now_ns - at(0).handed_ns > forget_ns_) {
        first_ = (first_ + 1) % entries_.size();
        --size_;
        pop_acknowledged();
    }
    if (size_ == 0) return true;
    return size_ < entries_.size() && now_ns - at(0).handed_ns < span_ns_;
}

void InFlightWindow::add(int mid, int64_t now_ns) {
    if (size_ == entries_.size()) return; // admits() said no; nothing to track
    Entry& entry = at(size_);
    entry.mid = mid;
    entry.acknowledged = false;
    entry.handed_ns = now_ns;
    ++size_;
}

void InFlightWindow::acknowledge(int mid) {
    // The broker acknowledges in the order it received the messages, so it is nearly always
    // the oldest; one acknowledged out of order is marked and goes once those before it do.
    for (std::size_t i = 0; i < size_; ++i) {
        Entry& entry = at(i);
        if (entry.mid == mid && !entry.acknowledged) {
            entry.acknowledged = true;
            break;
        }
    }
    pop_acknowledged();
}

void InFlightWindow::pop_acknowledged() {
    while (size_ > 0 && at(0).acknowledged) {
        first_ = (first_ + 1) % entries_.size();
        --size_;
    }
}

} // namespace pelkqelta::bridge
