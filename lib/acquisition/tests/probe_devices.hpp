#pragma once
// Devices of the settings and script tests that answer their setters as the test says: at once, held until
// the test releases them, with a failed future, or by throwing instead of returning a future. Plug-in
// "ProbeCam" is a camera, "ProbeSensor" a device that is not; both write their calls into a journal. Beside
// them, the checks the tests of the context's operations share.
#include "acquisition_test_devices.hpp"

#include "vexlar/common/relayed.hpp"

#include "hspex_test/process_threads.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexlar::acquisition::test {

using update_status = common::relayed_types::update_status;

enum class answer { done, held, failed, thrown };

inline bool ready_now(mods::IDevice::update_future const& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The journal and the answers of one probe.
class answering {
public:
    explicit answering(std::string id) : id(std::move(id)) {}

    std::vector<std::string> journal() const {
        std::scoped_lock const lock(mutex);
        return calls;
    }
    // The calls that start with `prefix`.
    std::vector<std::string> calls_of(std::string const& prefix) const {
        std::vector<std::string> found;
        for (auto const& call : journal())
            if (call.starts_with(prefix)) found.push_back(call);
        return found;
    }
    void forget() {
        std::scoped_lock const lock(mutex);
        calls.clear();
    }
    void answer_with(answer given) { mode = given; }
    // Waits until `count` setters are held.
    bool wait_held(std::size_t count) const {
        return eventually([&] { return held_count() >= count; });
    }
    std::size_t held_count() const {
        std::scoped_lock const lock(mutex);
        return held.size();
    }
    // The kernel's ids of the threads that made the held calls, released or not.
    std::set<long> held_threads() const {
        std::scoped_lock const lock(mutex);
        return holding_threads;
    }
    // Ends every held setter with `status`.
    void release(update_status status = update_status::done) {
        std::vector<std::promise<update_status>> ending;
        {
            std::scoped_lock const lock(mutex);
            ending.swap(held);
        }
        for (auto& promise : ending) promise.set_value(status);
    }

protected:
    void note(std::string call) const {
        std::scoped_lock const lock(mutex);
        calls.push_back(std::move(call));
    }

    mods::IDevice::update_future answer_call(std::string const& call) {
        note(call);
        std::promise<update_status> promise;
        auto future = promise.get_future().share();
        switch (mode.load()) {
        case answer::done: promise.set_value(update_status::done); break;
        case answer::held: {
            std::scoped_lock const lock(mutex);
            held.push_back(std::move(promise));
            holding_threads.insert(hspex_test::own_thread_id());
            break;
        }
        case answer::failed:
            promise.set_exception(std::make_exception_ptr(std::runtime_error(id + " refused " + call)));
            break;
        case answer::thrown: throw std::runtime_error(id + " threw at " + call);
        }
        return future;
    }

private:
    std::string const id;
    mutable std::mutex mutex;
    mutable std::vector<std::string> calls;
    std::vector<std::promise<update_status>> held;
    std::set<long> holding_threads;
    std::atomic<answer> mode{answer::done};
};

inline std::string number(double value) { return std::to_string(value); }
inline std::string flag(bool value) { return value ? "1" : "0"; }

// The device operations both kinds answer alike; `next_trigger` and `temperature` tell them apart.
template <class Base>
class probe_device : public Base, public answering {
public:
    probe_device(std::string const& id, std::uint64_t next_trigger, double temperature)
        : Base(id), answering(id), next_trigger(next_trigger), temperature(temperature) {}

    std::uint64_t get_NextTriggerID() const override {
        note("get_NextTriggerID");
        return next_trigger;
    }
    void setNode(int node, bool enable) override { note("setNode " + std::to_string(node) + " " + flag(enable)); }
    double get_temperature() const override { return temperature; }
    mods::IDevice::update_future set_TriggerMode(data::TriggerMode::TriggerMode mode) override {
        return answer_call("set_TriggerMode " + data::TriggerMode::dict2->at(mode));
    }
    mods::IDevice::update_future set_Run(bool run) override { return answer_call("set_Run " + flag(run)); }
    mods::IDevice::update_future set_FPS(double fps) override { return answer_call("set_FPS " + number(fps)); }

private:
    std::uint64_t const next_trigger;
    double const temperature;
};

// Expects trigger 3, at 40 degrees.
class probe_sensor : public probe_device<test_sensor> {
public:
    explicit probe_sensor(std::string const& id) : probe_device(id, 3, 40.0) {}
};

// Expects trigger 7, at 31.5 degrees, with gain 2.5, multiplier 1.5 and format Mono12 of Mono8 and Mono12.
class probe_cam : public probe_device<test_cam> {
public:
    explicit probe_cam(std::string const& id) : probe_device(id, 7, 31.5) {}

    update_future set_IntegrationTime(double ms) override { return answer_call("set_IntegrationTime " + number(ms)); }
    double get_IntegrationTimeFacts() const override { return 1.5; }
    update_future set_IntegrationTimeFacts(double factor) override {
        return answer_call("set_IntegrationTimeFacts " + number(factor));
    }
    double get_Gain() const override { return 2.5; }
    update_future set_Gain(double gain) override { return answer_call("set_Gain " + number(gain)); }
    update_future set_pixelFormat(std::string const& format) override {
        return answer_call("set_pixelFormat " + format);
    }
    std::string get_pixelFormat() const override { return "Mono12"; }
    std::vector<std::string> get_availablePixelFormats() const override { return {"Mono8", "Mono12"}; }
    update_future set_binning(bool on) override { return answer_call("set_binning " + flag(on)); }
};

// Registers "ProbeCam" and "ProbeSensor" once per process. An element's attribute "answer" ("held",
// "failed", "thrown") sets how the probe answers from its construction on.
void register_probes();

// A probe camera "cam", the primary, and a probe sensor "sensor", answering at once.
inline std::string probe_setup() {
    return device("ProbeCam", "cam", R"(primary="yes" link="required")") + device("ProbeSensor", "sensor");
}

// The probe behind a device of a context.
inline answering& probe(mods::IDevice* device) { return dynamic_cast<answering&>(*device); }

}  // namespace vexlar::acquisition::test
