/*
 * Drives the C functions that create, apply and free viewers and that read views, and checks
 * statuses, output values and last-error texts. Helpers build plug-in documents and measurements,
 * put measurements and hand-made views straight into the library's vaults, and wrap the calls that
 * should succeed. A test then passes integer handles along the path viewer plus measurement,
 * apply, view, outputs, free. Outputs are often preset to -7 or to 0xAB bytes so that a written
 * value can be told from an untouched one. Later tests use gates, a watchdog and a global callback
 * record to check locking, re-entry from callbacks and concurrent applies.
 */
#include "callback_kinds.hpp"
#include "last_error.hpp"
#include "stores.hpp"

#include "vexlar/common/event_queue.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/xml_validator.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/userplugin/userplugin.hpp"

#include "hspex.h"

#include "hspex_test/arrays.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/gate.hpp"
#include "hspex_test/measurement.hpp"
#include "hspex_test/watchdog.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar;

namespace {

using hspex_test::array_of;

// Splices the body unescaped into a complete document, so the body must itself be well-formed XML.
// The namespace is asked of the library, which keeps the document in step with the schema it
// belongs to.
std::string plugin_document(std::string const& body) {
    return "<userplugin xmlns=\"" + common::library_namespace("/user/plugin/userplugin.xsd") +
           "\"><configuration name=\"p\" plugin_version=\"1.0\" required_engine_version=\"3.2.0\">" + body +
           "</configuration></userplugin>";
}

// A hidden image and a shown data output of the cube's median.
std::string const hidden_image = plugin_document(R"(<input id="lo" type="wavelength">300</input>
    <input id="hi" type="wavelength">900</input><evaluate id="m"><range ref_min="lo" ref_max="hi"/></evaluate>
    <output_data id="d"><variable ref="m"/></output_data>
    <output_image id="i" show="false"><gray colormap="gray" min="0" max="9"><variable ref="m"/></gray></output_image>)");

// Value initialisation zeroes the fields not set here. Only the pointer to the plug-in text is
// stored, so the caller's string must live until the settings have been used; a null pointer is
// passed on unchanged.
hspex_viewer_settings_t settings_of(char const* plugin) {
    hspex_viewer_settings_t settings{};
    settings.userplugin = plugin;
    settings.blend_opacity = 1.0;
    return settings;
}

// Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions need a function that
// returns void. After a failure the test therefore goes on with whatever the call left in the
// handle.
int create(hspex_viewer_settings_t const& settings) {
    int viewer = -7;
    EXPECT_EQ(hspex_viewer_create(&viewer, settings), status_ok) << last_error();
    return viewer;
}

// Has no data elements yet; tests use it as it is for the case with nothing to show, or add a cube
// or preview.
std::shared_ptr<data::Measurement> blank() { return hspex_test::measurement({"P", "S"}); }

// Gives each channel the same wavelength entry, 500. Reading the channel count beside the move is
// fine in either evaluation order: std::move is only a cast, and the pointer is taken inside
// make_shared, after both arguments are evaluated.
std::shared_ptr<data::Cube const> cube_from(std::shared_ptr<data::IGenericData const> array) {
    return std::make_shared<data::Cube const>(std::make_shared<std::vector<std::uint32_t>>(array->getChannels(), 500),
                                              std::move(array));
}

// The cube is wrapped in a ProcDataGen item under the key "cube"; the failing and held cubes below
// take the place of that same item.
std::shared_ptr<data::Measurement> blank_with_cube(std::shared_ptr<data::Cube const> cube) {
    auto made = blank();
    made->addDataElement("cube", {std::make_shared<data::ProcDataGen>(std::move(cube))});
    return made;
}

// Eight values in 2 rows and 2 channels leave 8 / (2 * 2) = 2 columns.
std::shared_ptr<data::Cube const> small_cube() {
    return cube_from(array_of<std::uint16_t>({1, 2, 3, 4, 5, 6, 7, 8}, 2, 2)->freeze());
}

// Bypasses loading and acquisition: the handle comes straight from the vault, works with the C
// functions and is released with hspex_measurement_free.
int stored_measurement(std::shared_ptr<data::Measurement> measurement) {
    return sdk::vault_add(sdk::_mesuVault, measurement);
}

// Lets a test choose the outputs of a view exactly, with no viewer or evaluation involved. The
// handle is released with hspex_view_free.
int stored_view(userplugin::return_t outputs) { return sdk::vault_add(sdk::_viewVault, std::move(outputs)); }

// The caller owns the returned view and has to free it separately from the viewer and the
// measurement.
int apply(int viewer, int mesu) {
    int view = -7;
    EXPECT_EQ(hspex_viewer_apply(viewer, mesu, &view), status_ok) << last_error();
    return view;
}

int count_of(int view) {
    int count = -7;
    EXPECT_EQ(hspex_view_get_data_count(view, &count), status_ok) << last_error();
    return count;
}

// Loads the text directly and returns the message id of the loader's exception, so a test can
// compare the C interface's error with its source instead of a copied text. "loaded" marks a
// document that was unexpectedly accepted.
std::string loader_error(std::string const& text) {
    try {
        userplugin::Userplugin<std::uint8_t> const refused(text);
    } catch (common::exception_base const& error) {
        return get_msgid(error.message);
    }
    return "loaded";
}

// Exact handle numbers hold only while no other test has created a viewer in the process, hence
// the fresh one. The two refused creates write 0 and consume no number, so the next success gives
// 2 and not 4.
TEST(ViewerFunctions, CreateCountsHandlesFromOneAndUsesNoneWhenRefused) {
    HSPEX_IN_FRESH_PROCESS({
        int viewer = -7;
        EXPECT_EQ(hspex_viewer_create(&viewer, settings_of("")), status_ok);
        EXPECT_EQ(viewer, 1);
        EXPECT_EQ(hspex_viewer_create(&viewer, settings_of(nullptr)), status_error);
        EXPECT_EQ(last_error(), "unhandled exception in funciton: hspex_viewer_create");
        EXPECT_EQ(viewer, 0);
        std::string const refused = "<userplugin/>";
        EXPECT_EQ(hspex_viewer_create(&viewer, settings_of(refused.c_str())), status_error);
        EXPECT_EQ(last_error(), loader_error(refused));
        EXPECT_EQ(viewer, 0);
        EXPECT_EQ(hspex_viewer_create(&viewer, settings_of(hidden_image.c_str())), status_ok);
        EXPECT_EQ(viewer, 2);
    });
}

// Refused as every enumeration value outside the interface is, in English or, from the catalogues, in German.
void expect_enumerations_refused(bool german) {
    struct refusal {
        // Changes one field of otherwise accepted settings, so the refusal can only come from that
        // field.
        std::function<void(hspex_viewer_settings_t&)> spoil;
        std::string field;
    };
    refusal const refusals[] = {
        {[](auto& s) { s.pan_algorithm = static_cast<hspex_pan_sharpening_algorithm_t>(259); }, "pan_algorithm"},
        {[](auto& s) { s.pan_algorithm = static_cast<hspex_pan_sharpening_algorithm_t>(-1); }, "pan_algorithm"},
        {[](auto& s) { s.pan_interpolation_type = static_cast<hspex_pan_sharpening_interpolation_type_t>(4); },
         "pan_interpolation_type"},
    };
    for (auto const& r : refusals) {
        // Built anew for each entry; otherwise the value spoiled by an earlier entry would still
        // be there and could be reported first.
        auto settings = settings_of("");
        r.spoil(settings);
        int viewer = -7;
        EXPECT_EQ(hspex_viewer_create(&viewer, settings), status_error);
        // The field name is widened character by character for the wide German text, which is
        // enough because the names are plain ASCII.
        if (german)
            EXPECT_EQ(std::wstring(hspex_get_last_error_msg_localized()),
                      L"Eingabe '" + std::wstring(r.field.begin(), r.field.end()) +
                          L"' liegt außerhalb des gültigen Bereichs in Funktion: hspex_viewer_create");
        else
            EXPECT_EQ(last_error(), "input '" + r.field + "' is out of range in function: hspex_viewer_create");
        EXPECT_EQ(viewer, 0);
    }
}

TEST(ViewerFunctions, RefusesEnumerationValuesOutsideTheInterface) {
    expect_enumerations_refused(false);
    // The locale is changed in a process of its own, so that the other tests, which compare
    // English texts, are unaffected.
    HSPEX_IN_FRESH_PROCESS({
        ASSERT_EQ(hspex_set_last_error_locale("de_DE"), status_ok);
        expect_enumerations_refused(true);
    });
}

// Checks sharing in two ways: the view's data pointer equals the measurement's preview pointer,
// and the bytes stay readable after both measurement and viewer are freed.
TEST(ViewerFunctions, AViewOfALoadedPreviewPointsIntoTheViewUntilItIsFreed) {
    auto const folder = std::filesystem::temp_directory_path() / "hspex_sdk_viewer_preview";
    // Removes what an interrupted earlier run may have left, so that the load below can only find
    // the file saved here.
    std::filesystem::remove_all(folder);
    auto shot = hspex_test::measurement({"P", "S"});
    std::vector<std::uint8_t> values(20);
    // Gives 0, 3, 6 up to 57: all different and within a byte, so a shifted or reordered copy
    // would show.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint8_t>(3 * i);
    shot->addDataElement("raw", {array_of<std::uint16_t>({1, 2}, 1)});
    // The name becomes the file name: the measurement is loaded again as shot.vx3.
    shot->setName("shot");
    int saved = stored_measurement(shot);
    hspex_save_args_t args{};
    ASSERT_EQ(hspex_measurement_save(saved, folder.c_str(), args), status_ok) << last_error();
    ASSERT_EQ(hspex_measurement_free(&saved), status_ok);
    int mesu = 0;
    ASSERT_EQ(hspex_measurement_load((folder / "shot.vx3").c_str(), &mesu), status_ok) << last_error();
    // Files keep no preview: the processing of the loaded measurement would add one.
    sdk::vault_get(sdk::_mesuVault, mesu)->addDataElement("preview", {array_of<std::uint8_t>(values, 4)});
    // Fetched through the measurement only to have the address that the view's buffer must share.
    hspex_imbuffer_t preview{};
    ASSERT_EQ(hspex_measurement_get_data_image(mesu, "preview", &preview), status_ok);

    int viewer = create(settings_of(""));
    int view = apply(viewer, mesu);
    EXPECT_EQ(count_of(view), 1);
    hspex_view_data_t data;
    // Filled with a non-zero pattern, so that the zeros expected below must have been written by
    // the call.
    std::memset(&data, 0xAB, sizeof data);
    ASSERT_EQ(hspex_view_get_data(view, 0, &data), status_ok) << last_error();
    // Compares the whole array, not just the text up to the first terminator: an empty id has to
    // clear all 256 bytes.
    EXPECT_EQ(std::string(data.id, sizeof data.id), std::string(256, '\0'));
    EXPECT_EQ(data.category, view_category_image);
    EXPECT_EQ(data.show, 1);
    EXPECT_EQ(data.data.format, imbuffer_format_uint8);
    EXPECT_EQ(data.data.bytes, 1U);
    // 20 values of one byte in 4 rows of one channel give a width of 5 and a length of 5 * 4 * 1 =
    // 20 bytes.
    EXPECT_EQ(data.data.length, 20U);
    EXPECT_EQ(data.data.width, 5U);
    EXPECT_EQ(data.data.height, 4U);
    EXPECT_EQ(data.data.channels, 1U);
    EXPECT_EQ(data.data.wavelength, nullptr);
    EXPECT_EQ(data.data.data, preview.data);

    EXPECT_EQ(hspex_measurement_free(&mesu), status_ok);
    EXPECT_EQ(hspex_viewer_free(&viewer), status_ok);
    // Must stay between the frees above and the view's free below: at this point the view alone
    // keeps the pixels alive, and after its free the pointer may no longer be read.
    EXPECT_EQ(std::vector<std::uint8_t>(data.data.data, data.data.data + 20), values);
    EXPECT_EQ(hspex_view_free(&view), status_ok);
    std::filesystem::remove_all(folder);
}

TEST(ViewerFunctions, FillsIdsAndBuffersOfEveryOutput) {
    auto const floats = array_of<float>(std::vector<float>(12, 0.5F), 2, 2)->freeze();  // 3 columns
    // Each entry is id, category, array and show flag. The three cover an overlong id with a
    // usable array, no array at all, and an element type that image buffers lack.
    int view = stored_view({{std::string(300, 'x'), 1, floats, false},
                            {"none", 0, nullptr, true},
                            {"doubles", 0, array_of<double>({1.0, 2.0})->freeze(), true}});
    hspex_view_data_t data;
    std::memset(&data, 0xAB, sizeof data);
    ASSERT_EQ(hspex_view_get_data(view, 0, &data), status_ok) << last_error();
    // The id of 300 characters is cut to 255, which leaves the last of the 256 bytes for the
    // terminator.
    EXPECT_EQ(std::string(data.id), std::string(255, 'x'));
    EXPECT_EQ(data.category, view_category_data);
    EXPECT_EQ(data.show, 0);
    EXPECT_EQ(data.data.format, imbuffer_format_float);
    EXPECT_EQ(data.data.bytes, 4U);
    // The length counts bytes, not elements: 3 columns * 2 rows * 2 channels * 4 bytes = 48.
    EXPECT_EQ(data.data.length, 48U);
    EXPECT_EQ(std::vector<std::uint32_t>({data.data.width, data.data.height, data.data.channels}),
              std::vector<std::uint32_t>({3, 2, 2}));
    EXPECT_EQ(data.data.wavelength, nullptr);
    EXPECT_EQ(data.data.data, floats->get_const_anonymous());

    // No array, or none an image buffer can describe: the rest is written, the buffer left alone.
    for (int index : {1, 2}) {
        hspex_view_data_t untouched;
        std::memset(&untouched, 0xAB, sizeof untouched);
        // Keeps the patterned buffer from before the call, against which the later comparison
        // shows that no field of it was written.
        auto const before = untouched.data;
        ASSERT_EQ(hspex_view_get_data(view, index, &untouched), status_ok) << last_error();
        EXPECT_EQ(std::string(untouched.id), index == 1 ? "none" : "doubles");
        EXPECT_EQ(untouched.show, 1);
        EXPECT_EQ(std::memcmp(&untouched.data, &before, sizeof before), 0);
    }
    EXPECT_EQ(hspex_view_free(&view), status_ok);
}

// The plug-in has one shown data output and one image with show="false". With complete at 5 rather
// than 1 both must be in the view, which gives the count of 2.
TEST(ViewerFunctions, CompleteCountsAnyNonZeroValue) {
    auto settings = settings_of(hidden_image.c_str());
    settings.complete = 5;
    int viewer = create(settings);
    int mesu = stored_measurement(blank_with_cube(small_cube()));
    int view = apply(viewer, mesu);
    EXPECT_EQ(count_of(view), 2);
    EXPECT_EQ(hspex_view_free(&view), status_ok);
    EXPECT_EQ(hspex_viewer_free(&viewer), status_ok);
    EXPECT_EQ(hspex_measurement_free(&mesu), status_ok);
}

// A cube item whose reading fails outside the library's family, as a failed allocation does.
class failing_cube : public data::ProcDataGen {
public:
    using ProcDataGen::ProcDataGen;
    // Throws only when the evaluation asks for the cube, so adding the item to a measurement still
    // works. std::bad_alloc is no common::exception_base, which leads to the generic error text
    // instead of a message of the library.
    std::shared_ptr<data::Cube const> get_const_cube() const override { throw std::bad_alloc(); }
};

TEST(ViewerFunctions, AnEmptyViewHasNoOutputsAndFailedEvaluationsStoreNothing) {
    int viewer = create(settings_of(""));
    int empty = stored_measurement(blank());
    int view = 0;
    {
        // Captures the output only while this apply runs, since a measurement with nothing to show
        // makes the viewer log an error although the call succeeds.
        hspex_test::scoped_capture const capture;
        view = apply(viewer, empty);
    }
    EXPECT_EQ(count_of(view), 0);
    // With no outputs, 0 is already one past the end and -1 is below the range; both must fail and
    // leave the caller's structure as it was.
    for (int index : {0, -1}) {
        hspex_view_data_t data;
        std::memset(&data, 0xAB, sizeof data);
        hspex_view_data_t const before = data;
        EXPECT_EQ(hspex_view_get_data(view, index, &data), status_error);
        EXPECT_EQ(last_error(), "unhandled exception in funciton: hspex_view_get_data");
        EXPECT_EQ(std::memcmp(&data, &before, sizeof data), 0);
    }

    // Four doubles in 2 rows make a valid cube of an element type that the viewer refuses. That
    // error belongs to the library, so its own text reaches the caller.
    int doubles = stored_measurement(blank_with_cube(cube_from(array_of<double>({1.0, 2.0, 3.0, 4.0}, 2)->freeze())));
    int failed = -7;
    EXPECT_EQ(hspex_viewer_apply(viewer, doubles, &failed), status_error);
    EXPECT_EQ(last_error(), "Failed to use user plug-in. Unsupported cube format.");
    EXPECT_EQ(failed, 0);
    int foreign = stored_measurement(blank());
    sdk::vault_get(sdk::_mesuVault, foreign)->addDataElement("cube", {std::make_shared<failing_cube>(small_cube())});
    EXPECT_EQ(hspex_viewer_apply(viewer, foreign, &failed), status_error);
    EXPECT_EQ(last_error(), "unhandled exception in funciton: hspex_viewer_apply");
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(hspex_measurement_free(&foreign), status_ok);
    // Also shows that the viewer still works after two failed evaluations.
    int next = apply(viewer, empty);
    EXPECT_EQ(next, view + 1);  // the failed apply used no handle

    // The handles are all plain ints, so the address of the variable decides which free function
    // fits.
    for (int* handle : {&view, &next, &viewer, &empty, &doubles})
        EXPECT_EQ(handle == &viewer                      ? hspex_viewer_free(handle)
                  : (handle == &view || handle == &next) ? hspex_view_free(handle)
                                                         : hspex_measurement_free(handle),
                  status_ok);
}

TEST(ViewerFunctions, RefusesUnknownHandlesAndNullPointers) {
    int viewer = create(settings_of(""));
    int mesu = stored_measurement(blank());
    // A valid handle with no outputs, so that the null-pointer cases below fail for the pointer
    // and not for the view.
    int view = stored_view({});
    int out = 0;
    hspex_view_data_t data{};
    struct refusal {
        char const* call;
        std::function<int()> run;
        std::string error;
    };
    std::string const absent = "Element does not exist.";
    // The lambdas capture by reference and run before anything is freed, so in each case only the
    // one argument named is wrong. Handle 0 and a number 100 past the one just given out both
    // count as absent.
    refusal const refusals[] = {
        {"apply, viewer 0", [&] { return hspex_viewer_apply(0, mesu, &out); }, absent},
        {"apply, unknown viewer", [&] { return hspex_viewer_apply(viewer + 100, mesu, &out); }, absent},
        {"apply, measurement 0", [&] { return hspex_viewer_apply(viewer, 0, &out); }, absent},
        {"apply, unknown measurement", [&] { return hspex_viewer_apply(viewer, mesu + 100, &out); }, absent},
        {"count, view 0", [&] { return hspex_view_get_data_count(0, &out); }, absent},
        {"count, unknown view", [&] { return hspex_view_get_data_count(view + 100, &out); }, absent},
        {"data, view 0", [&] { return hspex_view_get_data(0, 0, &data); }, absent},
        {"data, unknown view", [&] { return hspex_view_get_data(view + 100, 0, &data); }, absent},
        {"create, null", [&] { return hspex_viewer_create(nullptr, settings_of("")); },
         "input 'viewer' cannot be NULL in function: hspex_viewer_create"},
        {"apply, null", [&] { return hspex_viewer_apply(viewer, mesu, nullptr); },
         "input 'view' cannot be NULL in function: hspex_viewer_apply"},
        {"count, null", [&] { return hspex_view_get_data_count(view, nullptr); },
         "input 'count' cannot be NULL in function: hspex_view_get_data_count"},
        {"data, null", [&] { return hspex_view_get_data(view, 0, nullptr); },
         "input 'data' cannot be NULL in function: hspex_view_get_data"},
        {"viewer free, null", [] { return hspex_viewer_free(nullptr); },
         "input 'viewer' cannot be NULL in function: hspex_viewer_free"},
        {"view free, null", [] { return hspex_view_free(nullptr); },
         "input 'view' cannot be NULL in function: hspex_view_free"},
    };
    for (auto const& r : refusals) {
        SCOPED_TRACE(r.call);
        EXPECT_EQ(r.run(), status_error);
        EXPECT_EQ(last_error(), r.error);
    }
    EXPECT_EQ(out, 0);  // the failed applies stored no view
    // Both functions have the same signature, so one loop checks the same rules for viewers and
    // views.
    for (auto const free : {hspex_viewer_free, hspex_view_free}) {
        int handle = free == hspex_viewer_free ? viewer : view;
        // The first pass frees the object and sets the handle to 0; the second passes that 0,
        // which must also succeed.
        for (int twice = 0; twice < 2; ++twice) {
            EXPECT_EQ(free(&handle), status_ok);
            EXPECT_EQ(handle, 0);
        }
        // The handle is 0 by now, so this tries 1000.
        int unknown = handle + 1000;  // no error, and 0 afterwards
        EXPECT_EQ(free(&unknown), status_ok);
        EXPECT_EQ(unknown, 0);
    }
    EXPECT_EQ(hspex_measurement_free(&mesu), status_ok);
}

// A cube item that holds the evaluation until released, so that a test knows an apply is evaluating.
class held_cube : public data::ProcDataGen {
public:
    using ProcDataGen::ProcDataGen;
    // Announces first, then blocks: whoever passes the entered gate knows that the evaluation is
    // inside this call. It returns the real cube only after the released gate is opened, so a test
    // has to open that gate before it waits for the apply.
    std::shared_ptr<data::Cube const> get_const_cube() const override {
        entered.open();
        released.pass();
        return ProcDataGen::get_const_cube();
    }
    // Mutable because the overridden method is const but has to open and pass the gates.
    mutable hspex_test::gate entered;
    mutable hspex_test::gate released;
};

// Stops an apply in the middle of its evaluation and meanwhile uses the view and viewer stores
// from another thread. If the apply held a store lock, those calls would block until the watchdog
// steps in.
TEST(ViewerFunctions, EvaluationsHoldNoStoreLock) {
    auto const slow = std::make_shared<held_cube>(small_cube());
    auto const measurement = blank();
    measurement->addDataElement("cube", {slow});
    int mesu = stored_measurement(measurement);
    int viewer = create(settings_of(""));
    int counted = stored_view({{"a", 0, nullptr, true}});
    int freed = stored_view({});
    // The async launch policy is needed: a deferred task would start only at get(), and the
    // entered gate would never open.
    auto evaluating = std::async(std::launch::async, [&] {
        int view = 0;
        int const status = hspex_viewer_apply(viewer, mesu, &view);
        EXPECT_EQ(hspex_view_free(&view), status_ok);
        return status;
    });
    // Without this wait the store calls could finish before the apply had begun, and the test
    // would pass without proving anything.
    ASSERT_TRUE(slow->entered.pass_within(std::chrono::minutes(1)));
    hspex_test::within_watchdog<bool>([&] {
        EXPECT_EQ(count_of(counted), 1);
        EXPECT_EQ(hspex_view_free(&freed), status_ok);
        int other = create(settings_of(""));
        EXPECT_EQ(hspex_viewer_free(&other), status_ok);
        return true;
    });
    // Opened only after the store calls are done, so that they ran during the evaluation; get()
    // below would not return without it.
    slow->released.open();
    EXPECT_EQ(evaluating.get(), status_ok);
    EXPECT_EQ(hspex_view_free(&counted), status_ok);
    EXPECT_EQ(hspex_viewer_free(&viewer), status_ok);
    EXPECT_EQ(hspex_measurement_free(&mesu), status_ok);
}

// C callbacks carry no user data: the handles the callback uses, and what its calls gave.
struct viewer_reentry {
    // Both handles are set by the test before it registers a callback; the callback only reads
    // them.
    int viewer = 0;
    int with_preview = 0;
    // Atomic because callbacks may arrive on a thread other than the one that arms.
    std::atomic<bool> armed{false};
    // Carries the status of the nested calls back to the test. A promise takes one value, so each
    // kind of callback gets a new one.
    std::promise<int> inner;

    // The first callback after arming applies the viewer in use again and reads and frees that view.
    void run_once() {
        // The exchange lets a single caller through per arming. Callbacks caused by the nested
        // apply itself find false and return, which prevents endless recursion and a second
        // set_value, which would throw.
        if (!armed.exchange(false)) return;
        int view = 0;
        int count = 0;
        hspex_view_data_t data{};
        int status = hspex_viewer_apply(viewer, with_preview, &view);
        if (status == status_ok) status = hspex_view_get_data_count(view, &count);
        if (status == status_ok) status = hspex_view_get_data(view, 0, &data);
        if (status == status_ok && count != 1) status = status_error;
        // Runs even when an earlier call failed; the view is then 0, which the free function
        // accepts without replacing the failure status.
        if (hspex_view_free(&view) != status_ok) status = status_error;
        inner.set_value(status);
    }
};
// Global because the registered lambda captures nothing and has no other way to reach the handles.
viewer_reentry reentry;

// The viewer logs from the pool thread that evaluates while it holds its lock; every kind of callback may use
// that viewer again.
TEST(ViewerFunctions, EveryKindOfCallbackMayApplyTheViewerInUse) {
    reentry.viewer = create(settings_of(""));
    auto const preview = blank();
    // Gives the nested apply one output to show, which is the count run_once insists on.
    preview->addDataElement("preview", {array_of<std::uint8_t>(std::vector<std::uint8_t>(20, 3), 4)->freeze()});
    reentry.with_preview = stored_measurement(preview);
    int empty = stored_measurement(blank());
    for (sdk_test::callback_kind const kind : sdk_test::every_callback_kind) {
        SCOPED_TRACE(sdk_test::name_of(kind));
        // Replaced before the callback is registered, and the future is taken from the new promise
        // before any call can fulfil it.
        reentry.inner = std::promise<int>();
        auto inner = reentry.inner.get_future();
        int const registration = sdk_test::register_calling(kind, [] { reentry.run_once(); });
        ASSERT_GE(registration, 0);
        // Armed last, so that a callback during the registration cannot use up the single run
        // before the outer apply starts.
        reentry.armed = true;
        // No cube, preview or pan: the viewer logs its error.
        int const outer = hspex_test::within_watchdog<int>([&] {
            int view = 0;
            int const status = hspex_viewer_apply(reentry.viewer, empty, &view);
            hspex_view_free(&view);
            return status;
        });
        EXPECT_EQ(outer, status_ok);
        // The event kind is called by an event raised here instead of by the viewer's log message.
        if (kind == sdk_test::callback_kind::event) get_event_queue().raise<common::dropped_frame_event>("cam", 2);
        // The callback may still be running when the outer apply has returned. The fatal assertion
        // keeps get() from waiting forever if no call came.
        ASSERT_EQ(inner.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "no call from the callback";
        EXPECT_EQ(inner.get(), status_ok);
        // Removed before the next kind is armed; otherwise this callback could take the run meant
        // for the next one.
        EXPECT_TRUE(sdk_test::reset_callbacks(registration));
    }
    reentry.armed = false;
    EXPECT_EQ(hspex_viewer_free(&reentry.viewer), status_ok);
    EXPECT_EQ(hspex_measurement_free(&reentry.with_preview), status_ok);
    EXPECT_EQ(hspex_measurement_free(&empty), status_ok);
}

// The bytes of output 0 of a view.
std::vector<std::uint8_t> first_output(int view) {
    // Returns a copy, since the buffer lives only as long as the view. The length is in bytes, so
    // this works for every element type; a failed call or an output without data gives an empty
    // vector.
    hspex_view_data_t data{};
    if (hspex_view_get_data(view, 0, &data) != status_ok || data.data.data == nullptr) return {};
    return {data.data.data, data.data.data + data.data.length};
}

// Threads that apply one viewer and several viewers at once get what one thread alone gets.
TEST(ViewerFunctions, ConcurrentAppliesGiveWhatSerialOnesGive) {
    constexpr int threads = 4;
    constexpr int applies = 10;
    std::string const rgb = plugin_document(R"(<input id="a" type="wavelength">500</input>
        <output_image id="rgb"><R><range ref_min="a" ref_max="a"/></R><G><range ref_min="a" ref_max="a"/></G>
        <B><range ref_min="a" ref_max="a"/></B></output_image>)");
    int const viewers[] = {create(settings_of("")), create(settings_of(rgb.c_str()))};
    std::vector<int> measurements;
    std::vector<std::vector<std::uint8_t>> expected;  // per viewer and measurement
    for (int m = 0; m < 3; ++m) {
        // 48 values in 4 rows and 3 channels leave 4 columns.
        std::vector<std::uint16_t> values(16 * 3);
        // The factor m + 1 makes the three cubes differ, so a result mixed up between measurements
        // can be noticed. The largest value, 47 * 90 * 3 = 12690, fits into 16 bits.
        for (std::size_t v = 0; v < values.size(); ++v) values[v] = static_cast<std::uint16_t>(v * 90 * (m + 1));
        measurements.push_back(
            stored_measurement(blank_with_cube(cube_from(array_of<std::uint16_t>(values, 4, 3)->freeze()))));
    }
    // Viewers outside and measurements inside fix the order of the expected results: viewer index
    // * 3 + measurement index. The threads below undo exactly this formula.
    for (int viewer : viewers)
        for (int mesu : measurements) {
            int view = apply(viewer, mesu);
            expected.push_back(first_output(view));
            // An empty result would also be what a failed read gives, and comparing against it
            // would prove nothing.
            EXPECT_FALSE(expected.back().empty());
            EXPECT_EQ(hspex_view_free(&view), status_ok);
        }
    std::atomic<int> mismatches = 0;
    // Holds the threads back until all have been created, so that their applies really overlap.
    hspex_test::gate start;
    hspex_test::within_watchdog<bool>(
        [&] {
            std::vector<std::thread> running;
            for (int t = 0; t < threads; ++t)
                running.emplace_back([&, t] {
                    start.pass();
                    for (int a = 0; a < applies; ++a) {
                        // The offset by thread puts the four threads on four different cases at
                        // the same step, and ten applies take each thread through all six. Case 4,
                        // for example, is viewer 4 / 3 = 1 with measurement 4 % 3 = 1.
                        std::size_t const case_index = static_cast<std::size_t>(t + a) % expected.size();
                        int view = 0;
                        if (hspex_viewer_apply(viewers[case_index / measurements.size()],
                                               measurements[case_index % measurements.size()], &view) != status_ok ||
                            first_output(view) != expected[case_index])
                            ++mismatches;
                        hspex_view_free(&view);
                    }
                });
            // Has to come before the joins, which would otherwise wait for threads still held at
            // the gate.
            start.open();
            for (auto& thread : running) thread.join();
            return true;
        },
        std::chrono::seconds(120));
    EXPECT_EQ(mismatches, 0);
    // Iterates over copies because the array is const and the free function writes 0 into the
    // handle it is given.
    for (int viewer : viewers) EXPECT_EQ(hspex_viewer_free(&viewer), status_ok);
    for (int& mesu : measurements) EXPECT_EQ(hspex_measurement_free(&mesu), status_ok);
}

}  // namespace
