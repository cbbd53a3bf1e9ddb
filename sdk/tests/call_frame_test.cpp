/*
 * Checks the call frame of the C interface and the last error that it leaves behind. sdk::call
 * takes a function name, optionally the arguments that must not be null, and a body; it checks the
 * arguments in order, runs the body and turns an exception into status_error and a text. That text
 * is shared by all threads and read either as it is or in the chosen locale. Tests that need the
 * initial state or change the locale run in a fresh process, and several others store a known text
 * first, so that an old one cannot satisfy them.
 */
#include "call_frame.hpp"
#include "last_error.hpp"

#include "hspex.h"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace vexlar;

namespace {

// Makes the last error read "Last function returned 'ok'.".
void succeed() {
    // A failed ASSERT leaves only this helper, so the calling test goes on.
    ASSERT_EQ(sdk::call("hspex_test_succeed", [] {}), status_ok);
}

}  // namespace

TEST(CallFrame, BeforeAnyCallTheLastErrorIsEmpty) {
    HSPEX_IN_FRESH_PROCESS({
        EXPECT_EQ(last_error(), "");
        EXPECT_EQ(last_error_localized(), L"");
    });
}

TEST(CallFrame, SuccessStoresTheOkText) {
    int const handle = 7;
    char const* const text = "x";
    // Each argument is paired with the name used in the error text. A handle counts as missing
    // when it is 0, a pointer when it is null.
    EXPECT_EQ(sdk::call("hspex_test", {{handle, "i_mesu"}, {text, "i_name"}}, [] {}), status_ok);
    EXPECT_EQ(last_error(), "Last function returned 'ok'.");
}

TEST(CallFrame, MissingArgumentsAreNamedInOrderAndStopTheCall) {
    struct missing_case {
        int handle;
        char const* name;
        std::string expected;
    };
    // In the second row both arguments are missing, and the first in the list is the one named.
    missing_case const cases[] = {
        {0, "x", "input 'i_mesu' cannot be NULL in function: hspex_measurement_set_name"},
        {0, nullptr, "input 'i_mesu' cannot be NULL in function: hspex_measurement_set_name"},
        {3, nullptr, "input 'i_name' cannot be NULL in function: hspex_measurement_set_name"},
    };
    for (auto const& each : cases) {
        // The first two rows expect the same text, so without this reset the second could pass on
        // the message left by the first.
        succeed();
        bool ran = false;
        hspex_test::scoped_capture capture;
        EXPECT_EQ(sdk::call("hspex_measurement_set_name", {{each.handle, "i_mesu"}, {each.name, "i_name"}},
                            [&] { ran = true; }),
                  status_error);
        EXPECT_FALSE(ran);
        EXPECT_EQ(last_error(), each.expected);
        auto const texts = capture.texts();
        // The refusal is logged twice, once as the bare text and once with the kind of exception
        // in front.
        EXPECT_NE(std::ranges::find(texts, each.expected), texts.end());
        EXPECT_NE(std::ranges::find(texts, "invalid argument exception: " + each.expected), texts.end());
    }
}

TEST(CallFrame, LibraryExceptionsKeepTheirMessage) {
    succeed();
    hspex_test::scoped_capture capture;
    EXPECT_EQ(sdk::call("hspex_test_fails",
                        [] { throw common::exception_invalid_argument(translate("Element does not exist."), 1); }),
              status_error);
    EXPECT_EQ(last_error(), "Element does not exist.");
    auto const texts = capture.texts();
    EXPECT_NE(std::ranges::find(texts, "error in hspex_test_fails"), texts.end());
    EXPECT_NE(std::ranges::find(texts, "invalid argument exception: Element does not exist."), texts.end());
}

// What was thrown does not show in the last error: neither the 42 nor "map::at" appears, only the
// name of the function.
TEST(CallFrame, ForeignExceptionsBecomeTheUnhandledErrorOfTheFunction) {
    auto const throw_int = [] { throw 42; };
    auto const throw_standard = [] { throw std::out_of_range("map::at"); };
    succeed();
    EXPECT_EQ(sdk::call("hspex_calib_get_capabilities", throw_int), status_error);
    EXPECT_EQ(last_error(), "unhandled exception in funciton: hspex_calib_get_capabilities");
    succeed();
    EXPECT_EQ(sdk::call("hspex_calib_get_capabilities", throw_standard), status_error);
    EXPECT_EQ(last_error(), "unhandled exception in funciton: hspex_calib_get_capabilities");
}

// A body that returns an int decides the status itself, and a soft result such as
// status_not_available leaves the earlier text in place. call_keeping_message does so even on
// success, where sdk::call would store the ok text.
TEST(CallFrame, SoftResultsAreReturnedAndKeepTheLastError) {
    ASSERT_EQ(sdk::call("hspex_test_fails", [] { throw 1; }), status_error);
    EXPECT_EQ(sdk::call("hspex_test_soft", [] { return int{status_not_available}; }), status_not_available);
    EXPECT_EQ(last_error(), "unhandled exception in funciton: hspex_test_fails");
    EXPECT_EQ(sdk::call_keeping_message("hspex_test_quiet", {}, [] {}), status_ok);
    EXPECT_EQ(last_error(), "unhandled exception in funciton: hspex_test_fails");
}

TEST(LastError, LongTextsAreCutAtACharacterBoundary) {
    // 254 ASCII bytes and a two-byte "ä": byte 255 would fall inside the "ä".
    std::string text(254, 'a');
    // 254 + 2 bytes make 256, one more than the 255 that fit, so the whole "ä" is dropped and 254
    // bytes remain.
    text += "\xC3\xA4tail";
    sdk::ErrorHandler::getInst().set_message(to_wmsg(text));
    EXPECT_EQ(last_error(), std::string(254, 'a'));
    EXPECT_EQ(last_error(), std::string(254, 'a'));  // reading changes nothing

    sdk::ErrorHandler::getInst().set_message(to_wmsg(std::string(300, 'b')));
    EXPECT_EQ(last_error(), std::string(255, 'b'));

    // The localized text is cut at 255 as well, counted in wide characters.
    sdk::ErrorHandler::getInst().set_message(to_wmsg(std::string(300, 'c')));
    EXPECT_EQ(last_error_localized(), std::wstring(255, L'c'));
}

TEST(LastError, TheLocalizedTextComesFromTheChosenLocale) {
    // Only the localized text follows the locale. The last switch, to an unknown locale, succeeds
    // and turns the same stored error back into English without a new failing call, so the
    // translation happens on reading.
    HSPEX_IN_FRESH_PROCESS({
        ASSERT_EQ(hspex_async_call_status(0, nullptr), status_error);
        ASSERT_EQ(hspex_set_last_error_locale("de_DE"), status_ok);
        EXPECT_EQ(last_error(), "input 'state' cannot be NULL in function: hspex_async_call_status");
        int state = 0;
        ASSERT_EQ(hspex_async_call_status(0, &state), status_error);
        EXPECT_EQ(last_error(), "Element does not exist.");
        EXPECT_EQ(last_error_localized(), L"Element existiert nicht.");
        ASSERT_EQ(hspex_set_last_error_locale("xx_XX"), status_ok);
        EXPECT_EQ(last_error_localized(), L"Element does not exist.");
    });
}

// The German text at the end shows that the refused null did not reset the locale.
TEST(LastError, ANullLocaleNameFailsAndKeepsTheLocale) {
    HSPEX_IN_FRESH_PROCESS({
        ASSERT_EQ(hspex_set_last_error_locale("de_DE"), status_ok);
        EXPECT_EQ(hspex_set_last_error_locale(nullptr), status_error);
        EXPECT_EQ(last_error(), "input 'i_locale' cannot be NULL in function: hspex_set_last_error_locale");
        succeed();
        EXPECT_EQ(last_error_localized(), L"Letzte Funktion lieferte 'ok'.");
    });
}

TEST(LastError, TheLastCallOnAnyThreadDecides) {
    std::thread failing([] { sdk::call("hspex_test_fails", [] { throw 1; }); });
    // Joined before the second thread starts, so that the order of the two calls is fixed. The
    // main thread then reads a text that another thread stored.
    failing.join();
    std::thread succeeding([] { succeed(); });
    succeeding.join();
    EXPECT_EQ(last_error(), "Last function returned 'ok'.");
}
