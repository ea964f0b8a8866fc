#include "bridge.h"

#include "bridge_output.h"
#include "device_info_text.h"
#include "hub_topics.h"
#include "in_flight_window.h"
#include "message_json_parser.h"
#include "outage_buffer.h"
#include "sample_time.h"
#include "stream_batch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <pelkqelta/fleet.hpp>
#include <string>
#include <thread>
#include <vector>

namespace pelkqelta::bridge {

namespace {

using Clock = std::chrono::steady_clock;
using pelkqelta::StreamId;

// Sample blocks handed to the broker connection and not yet acknowledged: at most this many,
// handed over within this span of the oldest of them; past either the bridge keeps blocks in
// its own outage buffer. Enough for tens of thousands of blocks a second to a broker
// that answers within a few hundred milliseconds.
constexpr std::size_t kMostInFlight = 8192;
constexpr int64_t kInFlightSpanNs = 500'000'000;
// A block not acknowledged this long after it was handed over no longer holds the window.
constexpr int64_t kInFlightForgetNs = 60'000'000'000;
// Threads that start the streams of hubs that came up together and read their tables.
constexpr std::size_t kTakeUpThreads = 16;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What the control thread is asked to do, by the sessions and the broker connection.
struct Event {
    enum class Kind { hub, broker_up, broker_down, message } kind;
    pelkqelta::ConnectionEvent hub_event{};
    std::string topic;
    std::string text; // the broker's reason, or a message's payload
};

struct StreamState {
    std::unique_ptr<StreamBatch> batch;
    std::string topic;
    Clock::time_point first_received{};
};

struct HubState {
    std::string host;
    HubTopics topics;
    std::mutex mutex; // the batches: the session's callable against the control thread's flush
    std::array<StreamState, pelkqelta::kStreamSlots> streams;
    // Retained messages as last published, for a broker that comes back (control thread only).
    std::vector<std::pair<std::string, std::string>> retained;
    std::string state_json;
    uint64_t blocks = 0;  // guarded by the publish mutex
    uint64_t samples = 0; // guarded by the publish mutex
};

// A hub that came up: connected (for the first time, or again after a loss) or reconnected.
struct Arrival {
    std::size_t hub;
    bool start; // connected: its stream must be started
};

class Bridge {
  public:
    explicit Bridge(const BridgeOptions& options)
        : options_(options), output_(options.hosts.size()),
          held_(static_cast<int64_t>(options.buffer_seconds * 1e9),
                options.hosts.size() * pelkqelta::kStreamSlots) {
        for (const std::string& host : options.hosts) {
            auto hub = std::make_unique<HubState>();
            hub->host = host;
            hub->topics = HubTopics(host);
            for (int slot = 0; slot < pelkqelta::kStreamSlots; ++slot) {
                const StreamId stream = StreamId::from_slot(slot);
                if (!publishes(stream)) continue;
                hub->streams[static_cast<std::size_t>(slot)].batch =
                    std::make_unique<StreamBatch>(stream, options.batch_bytes);
                hub->streams[static_cast<std::size_t>(slot)].topic = hub->topics.samples(stream);
            }
            hub->state_json = state_json(options_.broker.client_id, "starting", "", 0,
                                         pelkqelta::LossCause::none);
            hubs_.push_back(std::move(hub));
        }
    }

    int run(const std::atomic<bool>& stop) {
        BrokerSettings broker = options_.broker;
        broker.will_topic = bridge_state_topic(broker.client_id);
        broker.will_payload = bridge_state_json("gone", options_.hosts);
        try {
            link_ = std::make_unique<BrokerLink>(
                broker,
                BrokerCallbacks{[this] {
                                    post(Event{Event::Kind::broker_up, {}, {}, {}});
                                },
                                [this](const std::string& reason) {
                                    post(Event{Event::Kind::broker_down, {}, {}, reason});
                                },
                                [this](const std::string& topic, const std::string& payload) {
                                    post(Event{Event::Kind::message, {}, topic, payload});
                                },
                                [this](int mid) {
                                    if (options_.sample_qos == 0) return;
                                    std::lock_guard<std::mutex> lock(in_flight_mutex_);
                                    in_flight_.acknowledge(mid);
                                }});
        } catch (const std::exception& error) {
            output_.line(std::string("qelta-bridge: ") + error.what());
            return 1;
        }
        output_.line("qelta-bridge: broker " + broker.host + ":" + std::to_string(broker.port) +
                     ", " + std::to_string(hubs_.size()) + " hubs, client id " + broker.client_id);

        pelkqelta::ReconnectPolicy policy;
        policy.wait_for_hub = true;
        policy.max_attempts = pelkqelta::ReconnectPolicy::kForever;
        policy.heartbeat_interval = std::chrono::milliseconds(1000);
        policy.heartbeat_timeout = std::chrono::milliseconds(3000);
        policy.turn_wait = std::chrono::milliseconds(2000);
        fleet_ = std::make_unique<pelkqelta::Fleet>(
            options_.hosts, policy, [this](const pelkqelta::ConnectionEvent& event) {
                post(Event{Event::Kind::hub, event, {}, {}});
            });
        for (int slot = 0; slot < pelkqelta::kStreamSlots; ++slot) {
            const StreamId stream = StreamId::from_slot(slot);
            if (!publishes(stream)) continue;
            fleet_->on_samples(stream,
                               [this, slot](std::size_t hub, const pelkqelta::SampleBlock& block) {
                                   on_packet(hub, static_cast<std::size_t>(slot), block);
                               });
        }

        const auto stats_every =
            std::chrono::milliseconds(static_cast<int64_t>(options_.stats_seconds * 1000));
        Clock::time_point next_stats = Clock::now() + stats_every;
        Clock::time_point next_progress = Clock::now() + std::chrono::seconds(1);
        const auto batch_age = std::chrono::milliseconds(options_.batch_ms);
        while (!stop.load()) {
            std::deque<Event> events;
            {
                std::unique_lock<std::mutex> lock(events_mutex_);
                // While hubs are up, samples may wait in a block of a stream that went quiet:
                // look at them once per batch age. Otherwise sleep until figures are due.
                bool any_up = false;
                for (std::size_t h = 0; h < hubs_.size(); ++h)
                    any_up = any_up || (*fleet_)[h].connected();
                const Clock::time_point until =
                    std::min(next_stats, any_up ? Clock::now() + batch_age : next_stats);
                events_ready_.wait_until(lock, until,
                                         [&] { return !events_.empty() || stop.load(); });
                events.swap(events_);
            }
            for (Event& event : events) {
                // One event that cannot be handled (a hub gone mid-call, a message that no JSON
                // can carry) is reported; the bridge carries on with the others.
                try {
                    handle(event);
                } catch (const std::exception& error) {
                    output_.line(std::string("qelta-bridge: ") + error.what());
                }
            }
            take_up_arrived();
            flush_older_than(batch_age);
            // Blocks held while the blocks in flight filled their window go once it has room.
            drain_held();
            const Clock::time_point now = Clock::now();
            if (now >= next_stats) {
                publish_stats();
                next_stats = now + stats_every;
            }
            if (output_.terminal() && now >= next_progress) {
                output_.progress(progress_text());
                next_progress = now + std::chrono::seconds(1);
            }
        }
        finish();
        return 0;
    }

    void wake() {
        std::lock_guard<std::mutex> lock(events_mutex_);
        events_ready_.notify_all();
    }

  private:
    bool publishes(StreamId stream) const {
        if (options_.streams.empty()) return true;
        for (const StreamId& chosen : options_.streams)
            if (chosen == stream) return true;
        return false;
    }

    void post(Event event) {
        std::lock_guard<std::mutex> lock(events_mutex_);
        events_.push_back(std::move(event));
        events_ready_.notify_all();
    }

    // On a session's thread: adds the packet to its stream's block, sending the block first
    // when the packet does not continue it and afterwards when it is full or old enough.
    void on_packet(std::size_t hub_index, std::size_t slot, const pelkqelta::SampleBlock& block) {
        if (block.empty()) return;
        const int64_t received = now_ns();
        const Clock::time_point arrival = Clock::now();
        HubState& hub = *hubs_[hub_index];
        const uint64_t connection = (*fleet_)[hub_index].connection();
        Packet packet = packet_of(block, connection, 0);
        packet.host_time_ns = first_sample_host_time(block, received);
        std::lock_guard<std::mutex> lock(hub.mutex);
        StreamState& stream = hub.streams[slot];
        if (!stream.batch->continues(packet)) send(hub_index, slot);
        if (stream.batch->empty()) stream.first_received = arrival;
        stream.batch->add(packet);
        if (stream.batch->full() ||
            arrival - stream.first_received >= std::chrono::milliseconds(options_.batch_ms))
            send(hub_index, slot);
    }

    // Sends (or holds) the block of one stream and empties it; the hub's mutex is held.
    void send(std::size_t hub_index, std::size_t slot) {
        HubState& hub = *hubs_[hub_index];
        StreamState& stream = hub.streams[slot];
        if (stream.batch->empty()) return;
        uint8_t* data = const_cast<uint8_t*>(stream.batch->data());
        const std::size_t number = hub_index * pelkqelta::kStreamSlots + slot;
        {
            std::lock_guard<std::mutex> lock(publish_mutex_);
            write_dropped_samples(held_.take_dropped(number), data);
            const bool sent = held_.empty() && link_->connected() &&
                              hand_over(stream.topic, data, stream.batch->size());
            if (sent) {
                ++hub.blocks;
                hub.samples += stream.batch->samples();
            } else {
                held_.hold(number, data, stream.batch->size(), stream.batch->first_host_time_ns(),
                           stream.batch->samples());
            }
        }
        stream.batch->clear();
    }

    // Publishes a sample block, unless (QoS 1) the blocks not yet acknowledged fill their
    // window; false when not handed over. The publish mutex is held.
    bool hand_over(const std::string& topic, const uint8_t* data, std::size_t size) {
        if (options_.sample_qos == 0) return link_->publish(topic, data, size, 0, false);
        const int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count();
        // Held across the publish, so that an acknowledgement that comes at once finds the
        // block in the window.
        std::lock_guard<std::mutex> lock(in_flight_mutex_);
        if (!in_flight_.admits(now)) return false;
        int mid = 0;
        if (!link_->publish(topic, data, size, 1, false, &mid)) return false;
        in_flight_.add(mid, now);
        return true;
    }

    void flush_older_than(std::chrono::milliseconds age) {
        const Clock::time_point now = Clock::now();
        for (std::size_t h = 0; h < hubs_.size(); ++h) {
            std::lock_guard<std::mutex> lock(hubs_[h]->mutex);
            for (std::size_t slot = 0; slot < pelkqelta::kStreamSlots; ++slot) {
                StreamState& stream = hubs_[h]->streams[slot];
                if (stream.batch && !stream.batch->empty() && now - stream.first_received >= age)
                    send(h, slot);
            }
        }
    }

    // Sends what was held while the broker was away, oldest first, until the connection fails
    // again.
    void drain_held() {
        std::lock_guard<std::mutex> lock(publish_mutex_);
        while (!held_.empty() && link_->connected()) {
            HeldBlock& block = held_.front();
            uint64_t dropped = 0;
            for (std::size_t i = 0; i < 8; ++i)
                dropped |= static_cast<uint64_t>(block.bytes[kDroppedSamplesOffset + i]) << (8 * i);
            write_dropped_samples(dropped + held_.take_dropped(block.stream), block.bytes.data());
            HubState& hub = *hubs_[block.stream / pelkqelta::kStreamSlots];
            const StreamState& stream = hub.streams[block.stream % pelkqelta::kStreamSlots];
            if (!hand_over(stream.topic, block.bytes.data(), block.bytes.size())) {
                write_dropped_samples(dropped, block.bytes.data());
                break;
            }
            ++hub.blocks;
            hub.samples += block.samples;
            held_.pop_front();
        }
    }

    void publish_retained(HubState& hub, const std::string& topic, const std::string& payload) {
        bool found = false;
        for (auto& [kept_topic, kept] : hub.retained) {
            if (kept_topic == topic) {
                kept = payload;
                found = true;
            }
        }
        if (!found) hub.retained.emplace_back(topic, payload);
        if (link_->connected()) link_->publish(topic, payload.data(), payload.size(), 1, true);
    }

    void publish_state(HubState& hub) {
        if (link_->connected())
            link_->publish(hub.topics.state(), hub.state_json.data(), hub.state_json.size(), 1,
                           true);
    }

    // Reads every retained member table of a hub and publishes it; a failure is reported and
    // leaves the previous messages in place.
    void refresh(std::size_t hub_index) {
        HubState& hub = *hubs_[hub_index];
        pelkqelta::Session& session = (*fleet_)[hub_index];
        try {
            for (const RetainedReader& reader : retained_readers())
                publish_retained(hub, hub.topics.retained(reader.name), reader.read(session));
        } catch (const std::exception& error) {
            output_.line("qelta-bridge: " + hub.host +
                         ": reading its settings failed: " + error.what());
        }
    }

    void handle(const Event& event) {
        switch (event.kind) {
        case Event::Kind::hub:
            return handle_hub(event.hub_event);
        case Event::Kind::broker_up:
            output_.line("qelta-bridge: broker connected");
            {
                const std::string online = bridge_state_json("online", options_.hosts);
                link_->publish(bridge_state_topic(options_.broker.client_id), online.data(),
                               online.size(), 1, true);
            }
            for (auto& hub : hubs_) {
                publish_state(*hub);
                for (const auto& [topic, payload] : hub->retained)
                    link_->publish(topic, payload.data(), payload.size(), 1, true);
                if (options_.accept_settings) link_->subscribe(hub->topics.settings_pattern(), 1);
            }
            drain_held();
            return;
        case Event::Kind::broker_down:
            output_.line("qelta-bridge: broker connection lost: " + event.text +
                         "; holding up to " + std::to_string(options_.buffer_seconds) +
                         " s of samples");
            return;
        case Event::Kind::message:
            return handle_setting(event.topic, event.text);
        }
    }

    void handle_hub(const pelkqelta::ConnectionEvent& event) {
        std::size_t index = 0;
        while (index < hubs_.size() && hubs_[index]->host != event.host)
            ++index;
        if (index == hubs_.size()) return;
        HubState& hub = *hubs_[index];
        const char* name = state_name(event.state);
        hub.state_json = state_json(options_.broker.client_id, name, event.reason, event.connection,
                                    event.cause);
        publish_state(hub);
        std::string line = "qelta-bridge: " + hub.host + ": " + name;
        if (event.connection != 0) line += " (connection " + std::to_string(event.connection) + ")";
        if (!event.reason.empty()) line += ": " + event.reason;
        if (event.state != pelkqelta::ConnectionState::reconnecting || event.attempt <= 1)
            output_.line(line);
        const bool fresh = event.state == pelkqelta::ConnectionState::connected;
        if (fresh || event.state == pelkqelta::ConnectionState::reconnected) {
            for (Arrival& arrival : arrived_) {
                if (arrival.hub == index) {
                    arrival.start = arrival.start || fresh;
                    return;
                }
            }
            arrived_.push_back({index, fresh});
        }
    }

    // Hubs that came up among the events just handled: each starts streaming (on a first
    // connection) and has its tables read and published. At start every hub comes up at once,
    // and each of these calls waits for its session's turn, so they run on several threads:
    // one after another, 256 hubs took five seconds before the last one streamed.
    void take_up_arrived() {
        if (arrived_.empty()) return;
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            for (std::size_t i = next++; i < arrived_.size(); i = next++)
                take_up(arrived_[i]);
        };
        std::vector<std::thread> workers;
        const std::size_t threads = std::min(arrived_.size(), kTakeUpThreads);
        for (std::size_t i = 1; i < threads; ++i)
            workers.emplace_back(work);
        work();
        for (std::thread& worker : workers)
            worker.join();
        arrived_.clear();
    }

    void take_up(const Arrival& arrival) {
        HubState& hub = *hubs_[arrival.hub];
        if (arrival.start) {
            pelkqelta::Session& session = (*fleet_)[arrival.hub];
            try {
                if (options_.select) session.select_channels(selection_of(options_.streams));
                session.start_streaming();
            } catch (const std::exception& error) {
                output_.line("qelta-bridge: " + hub.host +
                             ": starting to stream failed: " + error.what());
            }
        }
        refresh(arrival.hub);
    }

    void handle_setting(const std::string& topic, const std::string& payload) {
        for (std::size_t index = 0; index < hubs_.size(); ++index) {
            HubState& hub = *hubs_[index];
            const std::optional<std::string> what = hub.topics.setting_of(topic);
            if (!what) continue;
            const std::string result = apply_setting((*fleet_)[index], *what, payload);
            link_->publish(topic + "/result", result.data(), result.size(), 1, false);
            output_.line("qelta-bridge: " + hub.host + ": set " + *what + ": " + result);
            refresh(index);
            return;
        }
    }

    // Figures are of the moment: while the broker is away they are not kept for later, so a
    // long outage piles nothing up.
    void publish_stats() {
        if (!link_->connected()) return;
        for (std::size_t index = 0; index < hubs_.size(); ++index) {
            HubState& hub = *hubs_[index];
            pelkqelta::Session& session = (*fleet_)[index];
            if (session.connected()) {
                try {
                    const std::string stats = loss_stats_json(session);
                    link_->publish(hub.topics.loss_stats(), stats.data(), stats.size(), 1, false);
                } catch (const std::exception& error) {
                    output_.line("qelta-bridge: " + hub.host +
                                 ": reading loss statistics failed: " + error.what());
                }
            }
            std::string figures;
            {
                std::lock_guard<std::mutex> lock(publish_mutex_);
                figures =
                    bridge_figures_json(hub.blocks, hub.samples, dropped_of(index), held_.size());
            }
            link_->publish(hub.topics.bridge_figures(), figures.data(), figures.size(), 1, false);
        }
    }

    // Samples of hub `index` dropped so far (publish mutex held).
    uint64_t dropped_of(std::size_t index) const {
        uint64_t dropped = 0;
        for (std::size_t slot = 0; slot < pelkqelta::kStreamSlots; ++slot)
            dropped += held_.dropped_total(index * pelkqelta::kStreamSlots + slot);
        return dropped;
    }

    std::string progress_text() {
        const pelkqelta::FleetFigures figures = fleet_->figures();
        uint64_t dropped = 0;
        std::size_t held = 0;
        {
            std::lock_guard<std::mutex> lock(publish_mutex_);
            dropped = held_.dropped_total();
            held = held_.size();
        }
        return std::to_string(figures.connected) + "/" + std::to_string(figures.hubs.size()) +
               " hubs up, " + std::to_string(static_cast<uint64_t>(figures.samples_per_second)) +
               " samples/s, broker " + (link_->connected() ? "up" : "down") + ", " +
               std::to_string(held) + " blocks held, " + std::to_string(dropped) +
               " samples dropped";
    }

    void finish() {
        fleet_->stop();
        for (std::size_t h = 0; h < hubs_.size(); ++h) {
            std::lock_guard<std::mutex> lock(hubs_[h]->mutex);
            for (std::size_t slot = 0; slot < pelkqelta::kStreamSlots; ++slot)
                if (hubs_[h]->streams[slot].batch) send(h, slot);
        }
        drain_held();
        for (auto& hub : hubs_) {
            hub->state_json = state_json(options_.broker.client_id, "stopped", "the bridge stopped",
                                         0, pelkqelta::LossCause::none);
            publish_state(*hub);
        }
        const std::string stopped = bridge_state_json("stopped", options_.hosts);
        link_->publish(bridge_state_topic(options_.broker.client_id), stopped.data(),
                       stopped.size(), 1, true);
        link_->close(std::chrono::milliseconds(5000));
        std::size_t held = 0;
        uint64_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(publish_mutex_);
            held = held_.size();
            dropped = held_.dropped_total();
        }
        output_.line("qelta-bridge: stopped; " + std::to_string(dropped) +
                     " samples dropped while the broker was away" +
                     (held ? ", " + std::to_string(held) + " blocks never sent" : ""));
    }

    const BridgeOptions& options_;
    BridgeOutput output_;
    std::vector<std::unique_ptr<HubState>> hubs_;
    std::unique_ptr<BrokerLink> link_;
    std::unique_ptr<pelkqelta::Fleet> fleet_;
    std::mutex publish_mutex_; // the outage buffer and the order of sample blocks sent
    OutageBuffer held_;
    std::mutex in_flight_mutex_; // the window: the bridge's publishes against the acknowledgements
    InFlightWindow in_flight_{kMostInFlight, kInFlightSpanNs, kInFlightForgetNs};
    std::mutex events_mutex_;
    std::condition_variable events_ready_;
    std::deque<Event> events_;
    // Hubs connected or reconnected in the events being handled (control thread only).
    std::vector<Arrival> arrived_;
};

std::atomic<Bridge*> running_bridge{nullptr};

} // namespace

int run_bridge(const BridgeOptions& options, const std::atomic<bool>& stop) {
    Bridge bridge(options);
    running_bridge = &bridge;
    const int status = bridge.run(stop);
    running_bridge = nullptr;
    return status;
}

void wake_bridge() {
    if (Bridge* bridge = running_bridge.load()) bridge->wake();
}

} // namespace pelkqelta::bridge
