// Uses every part of pelkqelta.hpp, so that compiling this file instantiates all of it. Only
// compiled (by compile_header.cmake, with several compilers and standards), never run.
#include <map>
#include <pelkqelta.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Calls the members of Hub, Session, Fleet and StreamId in one long function, so a signature or
// template in the header that no longer fits its callers stops the build here. Most results flow
// into a single returned sum, which leaves those values used. Sample handlers are passed as a
// lambda, a function object and a plain function, so registration has to accept all three. The
// order of calls follows the types and is no model of a working session with a hub.
struct Counter {
    unsigned long samples = 0;
    void operator()(const pelkqelta::SampleBlock& block) { samples += block.count(); }
};

void free_function(const pelkqelta::SampleBlock&) {}

} // namespace

// The separate declaration lets the function with external linkage pass builds that warn about
// definitions without an earlier prototype.
int use_everything(const char* host);

int use_everything(const char* host) {
    using namespace pelkqelta;
    int sum = bytes_per_sample(kind::quad4) + words_per_sample(kind::single1);
    try {
        Hub hub(host);
        std::vector<float> values;
        hub.on_samples(StreamId(kind::pair0, 1), [&values](const SampleBlock& block) {
            for (uint32_t n = 0; n < block.count(); ++n)
                values.push_back(block.f32(n, 0) + static_cast<float>(block.i32(n, 1)));
        });
        // Counter goes in as a temporary, so registration must accept an rvalue; the caller keeps
        // no object from which to read the count.
        hub.on_samples(StreamId::from_slot(5), Counter{});
        hub.on_samples(StreamId(6, 3), &free_function);
        hub.clear_samples(StreamId(6, 3));
        // set is overloaded, and the type each getter returns picks the overload, so this line and
        // the next two reach three different ones.
        hub.set(hub.config());
        hub.set(hub.dsp_parameters());
        hub.set(hub.filterblock_settings());
        hub.select_channels(ChannelSelection{});
        hub.sensor_control(SensorControl{});
        sum += hub.sensor_info().entries_count + static_cast<int>(hub.loss_stats().f1);
        sum += hub.device_info()[0];
        hub.heartbeat();
        hub.start_streaming();
        hub.poll(std::chrono::milliseconds(10));
        hub.stop_streaming();
        hub.jump_to_bootloader();
        sum += hub.streaming() ? 1 : 0;
        sum += hub.channel_selection() ? 1 : 0;
        // The connection's owner changes here, so the calls below go through other and hub is not
        // used again.
        Hub other = std::move(hub);
        other.close();
        other.reconnect();
        sum += other.connected() ? 1 : 0;
        sum += static_cast<int>(other.host().size()) + (other.handle() != nullptr ? 1 : 0);
        // Through this const reference only members callable on a const Hub compile, which checks
        // that handle() and connected() are.
        const Hub& reading = other;
        sum += reading.handle() != nullptr && reading.connected() ? 1 : 0;

        ReconnectPolicy policy;
        policy.max_attempts = 3;
        Session session(host, policy, [](const ConnectionEvent& event) {
            (void)(event.state == ConnectionState::lost ? event.reason.size() : 0);
        });
        session.on_samples(StreamId(1, 0), Counter{});
        session.clear_samples(StreamId(1, 0));
        session.set(session.config());
        session.set(session.dsp_parameters());
        session.set(session.filterblock_settings());
        session.select_channels(ChannelSelection{});
        session.sensor_control(SensorControl{});
        sum += session.sensor_info().entries_count + static_cast<int>(session.loss_stats().f2);
        sum += session.device_info()[1];
        session.heartbeat();
        session.start_streaming();
        session.stop_streaming();
        session.jump_to_bootloader();
        // The lambda's int comes back as with_hub's own result, so its return type must follow the
        // callable.
        sum += session.with_hub([](Hub& h) { return h.connected() ? 1 : 0; });
        sum += session.running() ? 1 : 0;
        sum += session.connected() ? 1 : 0;
        sum += static_cast<int>(session.within(std::chrono::milliseconds(5)).config().f1);
        sum += session.within(std::chrono::milliseconds(5)).with_hub([](Hub&) { return 1; });
        sum += static_cast<int>(session.host().size());
        session.stop();

        policy.max_attempts = ReconnectPolicy::kForever;
        policy.wait_for_hub = true;
        policy.turn_wait = std::chrono::milliseconds(50);
        Fleet fleet({host, "127.0.0.2"}, policy,
                    [](const ConnectionEvent& event) { (void)event.host.size(); });
        fleet.on_samples(StreamId(1, 0), [](size_t index, const SampleBlock& block) {
            (void)(index + block.count());
        });
        // Failures come back as a vector of exception pointers, so one hub's error need not end
        // the loop over the others.
        const std::vector<std::exception_ptr> failures =
            fleet.each([](Session& each) { each.start_streaming(); });
        sum += static_cast<int>(failures.size() + fleet.size() + fleet.hosts().size());
        const FleetFigures figures = fleet.figures();
        sum += static_cast<int>(figures.samples + figures.hubs.front().losses) +
               static_cast<int>(figures.samples_per_second) + (fleet.at(host).running() ? 1 : 0) +
               (fleet[1].connected() ? 1 : 0);
        (void)fleet.stop();
    } catch (const TimeoutError& error) {
        // Handlers are tried in order, so the two specific error types must stay above Error;
        // below it they would never be reached.
        sum += static_cast<int>(error.library_text().size());
    } catch (const OpenError& error) {
        sum += static_cast<int>(error.operation().size());
    } catch (const Error& error) {
        sum += error.kind() == Error::Kind::misuse ? 1 : 0;
        sum += static_cast<int>(error.host().size());
    }
    const StreamId a(0, 1), b = StreamId::from_slot(9);
    // The ordered map needs operator< on StreamId, while the unordered one below needs equality
    // and the std::hash specialisation.
    std::map<StreamId, int> ordered{{a, 1}, {b, 2}};
    std::unordered_map<StreamId, int> hashed{{a, 1}, {b, 2}};
    sum += (a < b) + (a <= b) + (b > a) + (b >= a) + (a != b) + (a == a);
    sum += ordered.begin()->second + hashed.at(b) + a.kind() + b.index() + b.slot();
    return sum + static_cast<int>(std::hash<StreamId>{}(StreamId(0, 0)));
}
