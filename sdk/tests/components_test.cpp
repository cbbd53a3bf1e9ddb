// The devices of an acquisition context through the C interface, addressed by position.
#include "acquisition_setup.hpp"

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace acquisition_test;

namespace {

// One interface function with all arguments bound except the context and the position, so that a
// loop can run functions of different signatures alike. The name in call appears in failure
// messages and also selects calls to skip.
struct component_call {
    std::string call;
    std::function<int(int context, int index)> run;
};

// Every component function, with valid arguments besides the position.
std::vector<component_call> component_calls() {
    // Static because the lambdas run after this function has returned; static variables can also
    // be used without being captured. All calls write to the same three outputs, so a value in
    // them lasts only until the next call that uses it.
    static double d;
    static int i;
    static char text[256];
    return {
        {"gain_get", [](int c, int x) { return hspex_comp_gain_get(c, x, &d); }},
        {"integration_time_factor_get", [](int c, int x) { return hspex_comp_integration_time_factor_get(c, x, &d); }},
        {"temperature_get", [](int c, int x) { return hspex_comp_temperature_get(c, x, &d); }},
        {"bandwidth_get", [](int c, int x) { return hspex_comp_bandwidth_get(c, x, &i); }},
        {"online_get", [](int c, int x) { return hspex_comp_online_get(c, x, &i); }},
        {"driver_queue_size_get", [](int c, int x) { return hspex_comp_driver_queue_size_get(c, x, &i); }},
        {"driver_queue_used_get", [](int c, int x) { return hspex_comp_driver_queue_used_get(c, x, &i); }},
        {"hardware_queue_size_get", [](int c, int x) { return hspex_comp_hardware_queue_size_get(c, x, &i); }},
        {"hardware_queue_used_get", [](int c, int x) { return hspex_comp_hardware_queue_used_get(c, x, &i); }},
        {"pixel_format_get", [](int c, int x) { return hspex_comp_pixel_format_get(c, x, text); }},
        {"available_pixel_format_count_get",
         [](int c, int x) { return hspex_comp_available_pixel_format_count_get(c, x, &i); }},
        {"available_pixel_format_get",
         [](int c, int x) { return hspex_comp_available_pixel_format_get(c, x, 0, text); }},
        {"gain_set", [](int c, int x) { return hspex_comp_gain_set(c, x, 1.5); }},
        {"integration_time_factor_set", [](int c, int x) { return hspex_comp_integration_time_factor_set(c, x, 1); }},
        {"pixel_format_set", [](int c, int x) { return hspex_comp_pixel_format_set(c, x, "Mono8"); }},
        {"gain_set_async", [](int c, int x) { return hspex_comp_gain_set_async(c, x, &i, 1.5); }},
        {"integration_time_factor_set_async",
         [](int c, int x) { return hspex_comp_integration_time_factor_set_async(c, x, &i, 1); }},
        {"pixel_format_set_async", [](int c, int x) { return hspex_comp_pixel_format_set_async(c, &i, x, "Mono8"); }},
    };
}

}  // namespace

// The loop runs first and changes the devices: it sets gain 1.5 and factor 1 on all three, and
// Mono8 on positions 0 and 1. The checks after it therefore set the formats and gains they read
// back, or use the format of position 2, which the loop leaves alone.
TEST(ComponentFunctions, EveryFunctionServesEachDeviceAndRefusesPositionsOutsideTheList) {
    camera_setup setup("components");
    int context = setup.context();
    ASSERT_TRUE(online(context));
    for (auto const& [call, run] : component_calls()) {
        for (int const index : {0, 1, 2}) {
            // The prefix also matches pixel_format_set_async, so both the waiting and the
            // asynchronous setter are skipped.
            if (call.starts_with("pixel_format_set") && index == 2)
                continue;  // cam_c keeps its long format for the checks below
            EXPECT_EQ(run(context, index), status_ok) << call << " " << index << ": " << last_error();
            EXPECT_EQ(last_error(), "Last function returned 'ok'.") << call;
        }
        // The setup has devices at 0, 1 and 2, so 3 is one past the last and -1 is before the
        // first.
        for (int const index : {3, -1}) {
            EXPECT_EQ(run(context, index), status_error) << call << " " << index;
            EXPECT_EQ(last_error(), not_in_list) << call << " " << index;
        }
        // Position 0 was accepted for the live context, so the refusal must come from the context
        // number.
        EXPECT_EQ(run(9999, 0), status_error) << call;
        EXPECT_EQ(last_error(), "Element does not exist.") << call;
    }

    // Starts at 7, which is neither of the answers 0 and 1, so the 1 below must have been written
    // by the call.
    int online_value = 7;
    EXPECT_EQ(hspex_comp_online_get(context, 1, &online_value), status_ok);
    EXPECT_EQ(online_value, 1);

    int count = 0;
    char text[256];
    ASSERT_EQ(hspex_comp_available_pixel_format_count_get(context, 0, &count), status_ok);
    ASSERT_EQ(count, 3);
    // A marker that shows a refused format index leaves the caller's buffer as it was.
    std::strcpy(text, "kept");
    // With three formats the valid indexes are 0 to 2: 3 and -1 are refused, and count - 1 = 2
    // then gives the last one, Mono16.
    for (int const outside : {count, -1}) {
        EXPECT_EQ(hspex_comp_available_pixel_format_get(context, 0, outside, text), status_error);
        EXPECT_EQ(last_error(),
                  "input 'i_formatIndex' is out of range in function: hspex_comp_available_pixel_format_get");
        EXPECT_STREQ(text, "kept");
    }
    EXPECT_EQ(hspex_comp_available_pixel_format_get(context, 0, count - 1, text), status_ok);
    EXPECT_STREQ(text, "Mono16");
    // A long name is cut to 255 characters, so that it and its terminator fit the 256 characters
    // of text.
    EXPECT_EQ(hspex_comp_available_pixel_format_get(context, 2, 1, text), status_ok);
    EXPECT_EQ(std::string(text), long_pixel_format.substr(0, 255));
    // The call before left a terminator in this buffer. Overwriting all of it with x proves that
    // the zero at text[255] comes from the next call.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(hspex_comp_pixel_format_get(context, 2, text), status_ok);
    EXPECT_EQ(std::string(text), long_pixel_format.substr(0, 255));
    EXPECT_EQ(text[255], '\0');

    ASSERT_EQ(hspex_comp_pixel_format_set(context, 0, "Mono12"), status_ok) << last_error();
    EXPECT_EQ(hspex_comp_pixel_format_get(context, 0, text), status_ok);
    EXPECT_STREQ(text, "Mono12");
    ASSERT_EQ(hspex_comp_gain_set(context, 1, 4), status_ok);
    double gain = 0;
    EXPECT_EQ(hspex_comp_gain_get(context, 1, &gain), status_ok);
    EXPECT_EQ(gain, 4);
    int call = 0;
    // The asynchronous setter only hands out a call handle. Collecting that handle with ok comes
    // before the gain is read, since an earlier read could still see the old value.
    ASSERT_EQ(hspex_comp_gain_set_async(context, 2, &call, 5), status_ok);
    EXPECT_EQ(hspex_async_call_get(&call, 0), status_ok);
    EXPECT_EQ(hspex_comp_gain_get(context, 2, &gain), status_ok);
    EXPECT_EQ(gain, 5);

    // Context and position are valid here, so the null pointer is the only reason to refuse. The
    // text names the parameter and the function, and changes if either is renamed.
    EXPECT_EQ(hspex_comp_pixel_format_set(context, 0, nullptr), status_error);
    EXPECT_EQ(last_error(), "input 'i_pixelFormat' cannot be NULL in function: hspex_comp_pixel_format_set");
    EXPECT_EQ(hspex_comp_gain_get(context, 0, nullptr), status_error);
    EXPECT_EQ(last_error(), "input 'o_pValue' cannot be NULL in function: hspex_comp_gain_get");
    hspex_acq_cont_free(&context);
}

// The two setters treat their output differently when the context is unknown: the pixel format
// setter clears it, so -3 becomes 0, while the gain setter leaves -3. They also take it in
// different places, before the position in the first and after it in the second.
TEST(ComponentFunctions, AsyncSettersOfAnUnknownContext) {
    int pixel_format = -3, gain = -3;
    EXPECT_EQ(hspex_comp_pixel_format_set_async(9999, &pixel_format, 0, "Mono8"), status_error);
    EXPECT_EQ(last_error(), "Element does not exist.");
    EXPECT_EQ(pixel_format, 0);
    EXPECT_EQ(hspex_comp_gain_set_async(9999, 0, &gain, 1), status_error);
    EXPECT_EQ(last_error(), "Element does not exist.");
    EXPECT_EQ(gain, -3);
}

TEST(ComponentFunctions, APixelFormatSupersededBeforeTheCameraTookItAnswersOverwritten) {
    camera_setup setup("pixel_race");
    int context = setup.context();
    auto const outcome =
        race([&] { return hspex_comp_pixel_format_set(context, 0, "Mono12"); },
             [&] {
                 // Starts empty on each poll, so the comparison sees only what this read returned.
                 // It holds once the context reports Mono12.
                 char format[256] = {};
                 return hspex_comp_pixel_format_get(context, 0, format) == status_ok && std::string(format) == "Mono12";
             },
             [&] { return hspex_comp_pixel_format_set(context, 0, "Mono16"); });
    EXPECT_EQ(outcome.earlier, status_overwritten);
    EXPECT_EQ(outcome.earlier_error, "Call overwritten by another call (race condition detected).");
    EXPECT_EQ(outcome.later, status_ok);
    char text[256];
    // The earlier call lost and the later one returned ok, so the later format has to be the one
    // in force.
    EXPECT_EQ(hspex_comp_pixel_format_get(context, 0, text), status_ok);
    EXPECT_STREQ(text, "Mono16");
    hspex_acq_cont_free(&context);
}

TEST(ComponentFunctions, AReplayingContextHasNoDeviceNodes) {
    recorded_session session;
    int context = 0;
    ASSERT_EQ(hspex_acq_cont_create_from_session_file(session.handle, 1, &context), status_ok) << last_error();
    // Position 0 is refused too, and with a different text from that for a position outside the
    // list, because a context made from a session file has no nodes to look up at all.
    for (auto const& [call, run] : component_calls()) {
        EXPECT_EQ(run(context, 0), status_error) << call;
        EXPECT_EQ(last_error(), "Device node does not exist") << call;
    }
    hspex_acq_cont_free(&context);
}
