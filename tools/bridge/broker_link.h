// The bridge's one connection to the MQTT broker: connects in the background, reconnects after
// an outage, and reports connects, losses and incoming messages through callbacks that run on
// the connection's own thread (they must not block).
#ifndef QELTA_BRIDGE_BROKER_LINK_H
#define QELTA_BRIDGE_BROKER_LINK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace pelkqelta::bridge {

struct BrokerSettings {
    std::string host;
    int port = 1883;
    std::string client_id;
    std::string username; // empty: no user name
    std::string password;
    std::string ca_file; // non-empty: TLS, the broker's certificate checked against this CA
    std::string cert_file;
    std::string key_file;
    std::string will_topic;
    std::string will_payload;
    int keepalive_seconds = 10;
};

struct BrokerCallbacks {
    std::function<void()> connected;
    std::function<void(const std::string& reason)> disconnected;
    std::function<void(const std::string& topic, const std::string& payload)> message;
    // The broker has taken message `mid` (QoS 1), or it was written (QoS 0).
    std::function<void(int mid)> acknowledged;
};

class BrokerLink {
  public:
    // Checks the settings (TLS files readable) and starts connecting; throws std::runtime_error
    // with the library's text when that cannot even begin.
    BrokerLink(const BrokerSettings& settings, BrokerCallbacks callbacks);
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    // Hands a message to the connection. True when it is sent, or, for QoS 1, kept by the
    // connection to be sent once the broker is back; false when a QoS 0 message found the
    // connection down and was not sent.
    // `mid`, when given, receives the message's number, which acknowledged() reports.
    bool publish(const std::string& topic, const void* data, std::size_t size, int qos, bool retain,
                 int* mid = nullptr);
    void subscribe(const std::string& pattern, int qos);
    bool connected() const { return connected_.load(); }
    // Waits up to `limit` until every message handed over has been written (QoS 0) or
    // acknowledged (QoS 1), then disconnects cleanly (no last will) and stops the thread.
    void close(std::chrono::milliseconds limit);

  private:
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_message(mosquitto*, void* self, const mosquitto_message* message);

    BrokerCallbacks callbacks_;
    mosquitto* mosq_ = nullptr;
    std::atomic<bool> connected_{false};
    std::mutex unacknowledged_mutex_;
    std::condition_variable acknowledged_;
    uint64_t unacknowledged_ = 0;
    bool closed_ = false;
};

} // namespace pelkqelta::bridge

#endif
