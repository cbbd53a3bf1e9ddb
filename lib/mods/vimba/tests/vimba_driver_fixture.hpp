#pragma once
// What the Vimba driver's tests share: a fresh simulated world with short link timings, the device element of
// a camera, the driver built as the registry builds it, and waits that give up after a generous time instead
// of hanging.
#include "vexlar/common/settings_file.hpp"
#include "vexlar/mods/vimba/vimba.hpp"
#include "vexlar/mods/vimba_sdk/sim_world.hpp"
#include "vimba_device_link.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/device_element.hpp"
#include "hspex_test/eventually.hpp"
#include "hspex_test/settings_directory.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vexlar::mods::vimba::test {

using namespace std::chrono_literals;
using hspex_test::eventually;
using hspex_test::scoped_capture;
using status = common::relayed_types::update_status;

inline sim::world& world() { return sim::world::instance(); }
inline VmbCPP::VmbSystem& sdk() { return VmbCPP::VmbSystem::GetInstance(); }

inline sim::camera camera(std::string id, std::string serial = "") {
    sim::camera setup;
    setup.id = std::move(id);
    setup.model = "1800 U-2050m";
    setup.serial = std::move(serial);
    setup.height = 120;
    return setup;
}

// Exposure 10 ms, gain 3, channel "raw".
inline hspex_test::device_element element(std::string displayName = "cam1") {
    return {{{"plugin", "Vimba"}, {"displayName", std::move(displayName)}, {"id", "dev7"}},
            {{"model", "1800 U-2050m"}, {"init_integrationTime", "10"}},
            {{"flipX", "false"}, {"flipY", "false"}, {"color", "false"}, {"gain", "3"}, {"integrationTimeFact", "1"}},
            {{"sensor_type", "IMX264"}, {"user_field", "field"}},
            "raw"};
}

inline std::shared_ptr<Vimba> make_driver(hspex_test::device_element const& device) {
    pugi::xml_document document;
    return std::dynamic_pointer_cast<Vimba>(Vimba::generate(device.parse(document)));
}

inline std::shared_ptr<common::locked_type<VimbaDeviceState>> make_state(hspex_test::device_element const& device) {
    pugi::xml_document document;
    return common::locked_type<VimbaDeviceState>::make_shared(device.parse(document));
}

inline std::size_t count_of(std::vector<std::string> const& texts, std::string const& text) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

inline bool logged(scoped_capture const& capture, std::string const& text) {
    return count_of(capture.texts(), text) > 0;
}

// Whether `expected` appears in `seen` in this order, other entries between allowed.
inline bool in_order(std::vector<std::string> const& seen, std::vector<std::string> const& expected) {
    auto at = seen.begin();
    for (auto const& each : expected) {
        at = std::find(at, seen.end(), each);
        if (at == seen.end()) return false;
        ++at;
    }
    return true;
}

inline std::vector<std::string> journal_since(std::string const& id, std::size_t from) {
    auto journal = world().journal(id);
    journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(std::min(from, journal.size())));
    return journal;
}

// While held, no link makes a pass: every change made meanwhile reaches the same pass.
inline auto hold_passes() { return std::unique_lock(VimbaDeviceLink::vimba_sdk_static_mutex); }

// The futures of changes made in this order, all before the next pass.
template <class... Change>
auto in_one_pass(Change... change) {
    auto const held = hold_passes();
    return std::vector<std::shared_future<status>>{change()...};
}

inline bool ends(std::shared_future<status> const& future, status expected) {
    return future.wait_for(1min) == std::future_status::ready && future.get() == expected;
}

template <class Error>
bool fails_with(std::shared_future<status> const& future) {
    if (future.wait_for(1min) != std::future_status::ready) return false;
    try {
        future.get();
    } catch (Error const&) {
        return true;
    } catch (...) {}
    return false;
}

class VimbaDriverTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        hspex_test::settings_directory const directory("vimba_driver_" + std::to_string(getpid()), {});
        common::settings_file::instance(directory.path.string());
    }

    void SetUp() override {
        saved = VimbaDeviceLink::timing;
        VimbaDeviceLink::timing = {20ms, 10ms, 10, 1ms, 1000ms};
        world().reset();
    }

    void TearDown() override {
        VimbaDeviceLink::timing = saved;
        EXPECT_FALSE(world().started()) << "a link outlived its test";
    }

    // Online with the first synchronisation done.
    static bool online(Vimba const& driver) {
        return eventually([&] { return driver.get_IsAvailable(); });
    }

private:
    VimbaLinkTiming saved;
};

}  // namespace vexlar::mods::vimba::test
