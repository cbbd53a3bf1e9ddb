// A Baumer camera reconnected by its driver while the application's log callback frees the acquisition
// context that holds it.
#include "acquisition_setup.hpp"

#include "baumer_camera.hpp"

#include "hspex_test/gate.hpp"

#include <atomic>
#include <string_view>

using namespace acquisition_test;

namespace {

namespace sim = vexlar::mods::baumer::sim;

// C callbacks carry no user data: what the callback does and saw is kept here.
struct freeing_state {
    std::atomic<int> context{0};
    std::atomic<bool> armed{false};
    std::atomic<int> freed{status_error};
    hspex_test::gate returned;
};
freeing_state freeing;

// Frees the context on the first message of the new link that the driver builds after giving up the old one.
void freeing_callback(char const* text, int) {
    if (std::string_view(text) != "baumer starting a new instance of DeviceLink" || !freeing.armed.exchange(false))
        return;
    int handle = freeing.context;
    freeing.freed = hspex_acq_cont_free(&handle);
    freeing.returned.open();
}

TEST(BaumerReconnect, ALogCallbackMayFreeTheContextWhileItsCameraIsReconnected) {
    sdk_test::only_the_baumer_camera();
    auto& world = sim::world::instance();
    {
        camera_setup setup("baumer_reconnect", sdk_test::baumer_device("baumer"));
        int const context = setup.context();
        ASSERT_TRUE(online(context));
        freeing.context = context;
        ASSERT_EQ(hspex_register_log_callback(freeing_callback, 4), status_ok);
        freeing.armed = true;
        // Ten connection attempts a second apart, then the driver builds a new link.
        world.unplug("S1");
        EXPECT_TRUE(freeing.returned.pass_within(60s));
        EXPECT_EQ(hspex_reset_log_callback(), status_ok);
        EXPECT_EQ(freeing.freed, status_ok) << last_error();
        hspex_hardware_state_t state = hardware_state_offline;
        EXPECT_EQ(hspex_acq_cont_get_state(context, &state), status_error);
    }
    world.reset();
}

}  // namespace
