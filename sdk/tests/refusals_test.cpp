// Arguments the C interface refuses because they cannot work: each refusal returns -1 with a last error that
// names the argument, never the catch-all's "unhandled exception". Values the library clamps
// are taken, with a warning in the log.
#include "acquisition_setup.hpp"
#include "last_error.hpp"

#include "hspex.h"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" int hspex_test_operation_mode_set(int context, int mode);
extern "C" int hspex_test_proc_cont_set_args(int context, int mode);

namespace {

using acquisition_test::camera_setup;
using acquisition_test::online;

std::string out_of_range(std::string const& name, std::string const& function) {
    return "input '" + name + "' is out of range in function: " + function;
}

struct refusal {
    std::string call;  // for the failure trace
    std::function<int()> run;
    std::string error;
};

void ignore_log(wchar_t const*, int) {}

void expect_refused(std::vector<refusal> const& refusals) {
    for (auto const& [call, run, error] : refusals) {
        mark_last_error();
        EXPECT_EQ(run(), status_error) << call;
        EXPECT_EQ(last_error(), error) << call;
        EXPECT_EQ(last_error().find("unhandled exception"), std::string::npos) << call;
    }
}

// Sets up one live context of three simulated cameras and a processing context on the same calibration.
class Refusals : public ::testing::Test {
protected:
    void SetUp() override {
        context = setup.context();
        ASSERT_TRUE(online(context));
        ASSERT_EQ(hspex_proc_cont_create_from_calib(setup.calibration, &processing), status_ok) << last_error();
    }
    void TearDown() override {
        hspex_proc_cont_free(&processing);
        hspex_acq_cont_free(&context);
    }

    camera_setup setup{"refusals_table"};
    int context = 0;
    int processing = 0;
};

TEST_F(Refusals, EveryRefusalNamesItsArgument) {
    int const c = context, p = processing;
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    std::string const not_utf8 = "Mono\xFF\xFE";
    int async_call = 0;
    auto const mode = out_of_range("i_value", "hspex_acq_cont_operation_mode_set");
    auto const mode_async = out_of_range("i_value", "hspex_acq_cont_operation_mode_set_async");
    auto const average = out_of_range("i_value", "hspex_acq_cont_average_set");
    auto const average_async = out_of_range("i_value", "hspex_acq_cont_average_set_async");
    auto const args = out_of_range("i_args", "hspex_proc_cont_set_args");
    auto const format = out_of_range("i_pixelFormat", "hspex_comp_pixel_format_set");
    auto const format_async = out_of_range("i_pixelFormat", "hspex_comp_pixel_format_set_async");
    auto const distance = out_of_range("i_distance", "hspex_proc_cont_calc_distance");
    auto const locale = out_of_range("i_locale", "hspex_set_last_error_locale");
    auto const callback_locale = out_of_range("locale_name", "hspex_register_log_callback_localized");
    auto set_locale = [](std::string const& name) {
        return [name] { return hspex_set_last_error_locale(name.c_str()); };
    };
    auto register_localized = [](std::string const& name) {
        return [name] { return hspex_register_log_callback_localized(ignore_log, loglevel_warning, name.c_str()); };
    };
    expect_refused({
        // Enumerations, passed as a C application passes them: any int.
        {"operation_mode_set(-1)", [=] { return hspex_test_operation_mode_set(c, -1); }, mode},
        {"operation_mode_set(0)", [=] { return hspex_test_operation_mode_set(c, 0); }, mode},
        {"operation_mode_set(5)", [=] { return hspex_test_operation_mode_set(c, 5); }, mode},
        {"operation_mode_set(INT_MIN)", [=] { return hspex_test_operation_mode_set(c, INT_MIN); }, mode},
        {"operation_mode_set_async(-1)", [&] { return hspex_acq_cont_operation_mode_set_async(c, &async_call, -1); },
         mode_async},
        {"proc_cont_set_args(-1)", [=] { return hspex_test_proc_cont_set_args(p, -1); }, args},
        {"proc_cont_set_args(6)", [=] { return hspex_test_proc_cont_set_args(p, 6); }, args},
        {"proc_cont_set_args(256)", [=] { return hspex_test_proc_cont_set_args(p, 256); }, args},
        // Averaging: no capture can average 0 frames.
        {"average_set(0)", [=] { return hspex_acq_cont_average_set(c, 0); }, average},
        {"average_set(-1)", [=] { return hspex_acq_cont_average_set(c, -1); }, average},
        {"average_set_async(0)", [&] { return hspex_acq_cont_average_set_async(c, &async_call, 0); }, average_async},
        // Texts of the interface are UTF-8.
        {"pixel_format_set(not UTF-8)", [&] { return hspex_comp_pixel_format_set(c, 0, not_utf8.c_str()); }, format},
        {"pixel_format_set_async(not UTF-8)",
         [&] { return hspex_comp_pixel_format_set_async(c, &async_call, 0, not_utf8.c_str()); }, format_async},
        // An object distance the parallax model can use: above 0 and finite.
        {"calc_distance(0)", [=] { return hspex_proc_cont_calc_distance(p, 0); }, distance},
        {"calc_distance(-5)", [=] { return hspex_proc_cont_calc_distance(p, -5); }, distance},
        {"calc_distance(NaN)", [=] { return hspex_proc_cont_calc_distance(p, nan); }, distance},
        {"calc_distance(inf)", [=] { return hspex_proc_cont_calc_distance(p, inf); }, distance},
        // Locale names: language[_TERRITORY][.codeset][@modifier], at most 64 characters.
        {"set_last_error_locale(65 characters)", set_locale(std::string(65, 'a')), locale},
        {"set_last_error_locale(de_DE/../x)", set_locale("de_DE/../x"), locale},
        {"set_last_error_locale(de DE)", set_locale("de DE"), locale},
        {"set_last_error_locale(not UTF-8)", set_locale("\xC3("), locale},
        {"register_log_callback_localized(65 characters)", register_localized(std::string(65, 'a')),
         callback_locale},
        {"register_log_callback_localized(de_DE;rm)", register_localized("de_DE;rm"), callback_locale},
    });

    // What was refused changed nothing.
    hspex_operation_mode_t current{};
    EXPECT_EQ(hspex_acq_cont_operation_mode_get(c, &current), status_ok);
    EXPECT_EQ(current, operation_mode_software);
    int averaging = 0;
    EXPECT_EQ(hspex_acq_cont_average_get(c, &averaging), status_ok);
    EXPECT_EQ(averaging, 1);
    EXPECT_EQ(hspex_reset_log_callback_localized(), status_ok);
}

TEST_F(Refusals, TheNeighboursOfTheRefusedValuesAreTaken) {
    EXPECT_EQ(hspex_test_operation_mode_set(context, operation_mode_software), status_ok) << last_error();
    EXPECT_EQ(hspex_acq_cont_average_set(context, 1), status_ok) << last_error();
    EXPECT_EQ(hspex_test_proc_cont_set_args(processing, Cube_Raw), status_ok) << last_error();
    EXPECT_EQ(hspex_set_last_error_locale("de_DE.UTF-8"), status_ok);
    EXPECT_EQ(hspex_set_last_error_locale("C"), status_ok);
    EXPECT_EQ(hspex_set_last_error_locale(""), status_ok);
}

// The frame rate's lower limit of 0.01 stands, as the acquisition's setters keep it; the application learns
// of the change from the log.
TEST_F(Refusals, AFrameRateBelowItsLimitRunsAtTheLimitWithAWarning) {
    hspex_test::scoped_capture capture;
    ASSERT_EQ(hspex_acq_cont_fps_set(context, 0), status_ok) << last_error();
    double fps = 0;
    EXPECT_EQ(hspex_acq_cont_fps_get(context, &fps), status_ok);
    EXPECT_EQ(fps, 0.01);
    bool warned = false;
    for (auto const& entry : capture.entries())
        warned = warned || (entry.level == vexlar::common::level::warning &&
                            entry.text == "frame rate 0 of the acquisition context cannot be taken; 0.01 is used.");
    EXPECT_TRUE(warned);
}

// A locale name of 10,000 characters once crashed inside ICU.
TEST(LocaleRefusals, ALocaleNameOfTenThousandCharactersIsRefused) {
    HSPEX_IN_FRESH_PROCESS({
        std::string const name(10000, 'a');
        EXPECT_EQ(hspex_set_last_error_locale(name.c_str()), status_error);
        EXPECT_EQ(last_error(), out_of_range("i_locale", "hspex_set_last_error_locale"));
        EXPECT_EQ(hspex_register_log_callback_localized(ignore_log, loglevel_warning, name.c_str()), status_error);
        EXPECT_EQ(last_error(), out_of_range("locale_name", "hspex_register_log_callback_localized"));
    });
}

}  // namespace
