/*
 * Runs one mosquitto client whose own thread connects, sends and receives. The constructor sets
 * the options and callbacks before it starts that thread, and the library hands each static on_
 * function the BrokerLink as `self`, through which it reaches the caller's callbacks. publish()
 * counts the messages the library takes and on_publish() counts them off; close() waits on that
 * count before it disconnects. The count and closed_ are guarded by unacknowledged_mutex_, while
 * connected_ is atomic.
 */
#include "broker_link.h"

#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <stdexcept>

namespace pelkqelta::bridge {

namespace {

// MOSQ_ERR_ERRNO only says that a system call failed, so its text comes from errno; the other
// codes have one in the library.
void check(int rc, const std::string& what) {
    if (rc != MOSQ_ERR_SUCCESS)
        throw std::runtime_error(
            what + ": " + (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
}

struct LibraryUse {
    LibraryUse() { mosquitto_lib_init(); }
    ~LibraryUse() { mosquitto_lib_cleanup(); }
};

} // namespace

BrokerLink::BrokerLink(const BrokerSettings& settings, BrokerCallbacks callbacks)
    : callbacks_(std::move(callbacks)) {
    static LibraryUse library;
    // A session the broker keeps (clean session off), so that QoS 1 messages in flight when
    // the connection fails are sent again on the next one.
    mosq_ = mosquitto_new(settings.client_id.c_str(), false, this);
    if (mosq_ == nullptr) throw std::runtime_error("broker: cannot make a client");
    try {
        mosquitto_connect_callback_set(mosq_, on_connect);
        mosquitto_disconnect_callback_set(mosq_, on_disconnect);
        mosquitto_publish_callback_set(mosq_, on_publish);
        mosquitto_message_callback_set(mosq_, on_message);
        // Unlimited messages in flight here: the bridge bounds what it hands over itself.
        check(mosquitto_max_inflight_messages_set(mosq_, 0), "broker: in-flight limit");
        check(mosquitto_reconnect_delay_set(mosq_, 1, 4, true), "broker: reconnect delay");
        if (!settings.username.empty())
            check(mosquitto_username_pw_set(mosq_, settings.username.c_str(),
                                            settings.password.c_str()),
                  "broker: user name");
        // An empty cert_file or key_file becomes null. The library refuses one without the other,
        // which check() turns into an exception.
        if (!settings.ca_file.empty())
            check(mosquitto_tls_set(
                      mosq_, settings.ca_file.c_str(), nullptr,
                      settings.cert_file.empty() ? nullptr : settings.cert_file.c_str(),
                      settings.key_file.empty() ? nullptr : settings.key_file.c_str(), nullptr),
                  "broker: TLS files");
        if (!settings.will_topic.empty())
            check(mosquitto_will_set(mosq_, settings.will_topic.c_str(),
                                     static_cast<int>(settings.will_payload.size()),
                                     settings.will_payload.data(), 1, true),
                  "broker: last will");
        // A broker that is down at start is retried by the thread like one that went away.
        const int rc = mosquitto_connect_async(mosq_, settings.host.c_str(), settings.port,
                                               settings.keepalive_seconds);
        // A failed system call is left to the retries; every other error, such as an invalid
        // argument, ends the constructor.
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO)
            check(rc, "broker: connect to " + settings.host);
        check(mosquitto_loop_start(mosq_), "broker: start the connection's thread");
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the client is
        // freed here.
        mosquitto_destroy(mosq_);
        throw;
    }
}

BrokerLink::~BrokerLink() {
    // Does nothing if the owner has already closed the link; otherwise it disconnects without
    // waiting for acknowledgements. The thread must have ended before the client is destroyed.
    close(std::chrono::milliseconds(0));
    mosquitto_destroy(mosq_);
}

bool BrokerLink::publish(const std::string& topic, const void* data, std::size_t size, int qos,
                         bool retain, int* mid) {
    int number = 0;
    const int rc =
        mosquitto_publish(mosq_, &number, topic.c_str(), static_cast<int>(size), data, qos, retain);
    // Written even when the result is false; it stays 0 if the library gave no number.
    if (mid != nullptr) *mid = number;
    // Every message handed over is reported once: a QoS 0 one when written, a QoS 1 one when
    // the broker acknowledges it.
    if (rc == MOSQ_ERR_SUCCESS || (qos > 0 && rc == MOSQ_ERR_NO_CONN)) {
        std::lock_guard<std::mutex> lock(unacknowledged_mutex_);
        ++unacknowledged_;
    }
    return rc == MOSQ_ERR_SUCCESS || (qos > 0 && rc == MOSQ_ERR_NO_CONN);
}

void BrokerLink::subscribe(const std::string& pattern, int qos) {
    mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), qos);
}

void BrokerLink::close(std::chrono::milliseconds limit) {
    {
        std::unique_lock<std::mutex> lock(unacknowledged_mutex_);
        if (closed_) return;
        closed_ = true;
        acknowledged_.wait_for(lock, limit, [this] { return unacknowledged_ == 0; });
    }
    // The mutex is released by now: on_publish() takes it on the thread that the stop waits for,
    // so holding it could deadlock. The disconnect comes first because an unforced stop waits for
    // the thread, which ends only after a disconnect.
    mosquitto_disconnect(mosq_);
    // Not forced: the thread writes the DISCONNECT before it ends, so no last will is sent.
    mosquitto_loop_stop(mosq_, false);
}

void BrokerLink::on_connect(mosquitto*, void* self, int rc) {
    auto* link = static_cast<BrokerLink*>(self);
    if (rc != 0) {
        // connected_ is not set on this path, so a following on_disconnect() does not report the
        // refusal a second time.
        if (link->callbacks_.disconnected)
            link->callbacks_.disconnected(std::string("refused: ") + mosquitto_connack_string(rc));
        return;
    }
    link->connected_ = true;
    if (link->callbacks_.connected) link->callbacks_.connected();
}

void BrokerLink::on_disconnect(mosquitto*, void* self, int rc) {
    auto* link = static_cast<BrokerLink*>(self);
    // Only a change from up to down is reported, and not the one close() asks for, where rc is 0.
    const bool was = link->connected_.exchange(false);
    if (was && rc != 0 && link->callbacks_.disconnected)
        link->callbacks_.disconnected(mosquitto_strerror(rc));
}

void BrokerLink::on_publish(mosquitto*, void* self, int mid) {
    auto* link = static_cast<BrokerLink*>(self);
    // Called before the lock is taken, so that the callback can itself publish() without
    // deadlocking on the mutex.
    if (link->callbacks_.acknowledged) link->callbacks_.acknowledged(mid);
    std::lock_guard<std::mutex> lock(link->unacknowledged_mutex_);
    if (link->unacknowledged_ > 0) --link->unacknowledged_;
    link->acknowledged_.notify_all();
}

void BrokerLink::on_message(mosquitto*, void* self, const mosquitto_message* message) {
    auto* link = static_cast<BrokerLink*>(self);
    if (!link->callbacks_.message || message->topic == nullptr) return;
    link->callbacks_.message(
        message->topic,
        std::string(static_cast<const char*>(message->payload),
                    static_cast<std::size_t>(message->payloadlen > 0 ? message->payloadlen : 0)));
}

} // namespace pelkqelta::bridge
