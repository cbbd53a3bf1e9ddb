/*
 * Checks what a Viewer returns for a measurement: the outputs of its plug-in, the result of the
 * built-in fallback plug-in, or a stored preview or pan image. The helpers build small cubes and
 * plug-in documents whose results can be worked out by hand, and the tests compare outputs, log
 * entries and recorded profiling steps. Sharpening may happen on the cube before the plug-in or on
 * the images after it, and the step names tell which. The later tests cover errors carried to the
 * caller, log calls that enter the viewer again, and many threads sharing viewers and a small
 * pool. They use gates and watchdogs, so that a blocked viewer shows up as a failure.
 */
#include "vexlar/processing/viewer.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/xml_validator.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/ProfileData.h"
#include "vexlar/data/StringData.h"
#include "vexlar/userplugin/userplugin.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/gate.hpp"
#include "hspex_test/measurement.hpp"
#include "hspex_test/refusal.hpp"
#include "hspex_test/watchdog.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using Algorithm = ViewerSettings::Algorithm;
using Interpolation = ViewerSettings::InterpolationType;
using data::IGenericData;
using hspex_test::array_of;
using hspex_test::values_of;
using measurement_ptr = std::shared_ptr<data::Measurement>;

// Tests set only the fields they vary. Designated initializers must follow the order of
// declaration, so moving a field here can break the calls to viewer_of. The defaults describe a
// viewer without a plug-in and without sharpening.
struct settings_fields {
    std::string plugin;
    Algorithm algorithm = Algorithm::Noop;
    bool pre_pan_sharpen_cube = false;
    bool complete = false;
    double pan_scale = 0.0;
    Interpolation interpolation = Interpolation::Nearest;
};

// The constructor takes its arguments in another order than the fields above, with the pan scale
// and the interpolation ahead of the algorithm. The last argument is the opacity, which is the
// same for every viewer built here.
Viewer viewer_of(settings_fields const& fields = {}) {
    return Viewer(std::make_shared<ViewerSettings const>(fields.plugin, fields.pan_scale, fields.interpolation,
                                                         fields.algorithm, fields.pre_pan_sharpen_cube, fields.complete,
                                                         1.0));
}

// The namespace is taken from the library instead of being written out, so that the document
// matches the schema the loader checks against.
std::string plugin_document(std::string const& body) {
    return "<userplugin xmlns=\"" + common::library_namespace("/user/plugin/userplugin.xsd") +
           "\"><configuration name=\"p\" plugin_version=\"1.0\" required_engine_version=\"3.2.0\">" + body +
           "</configuration></userplugin>";
}

measurement_ptr blank() { return hspex_test::measurement({"P", "S"}); }

std::shared_ptr<IGenericData const> image(std::uint64_t columns, std::uint64_t rows, std::uint8_t value = 7) {
    // array_of is given the rows and works out the columns from the number of values: image(5, 4)
    // passes 20 values in 4 rows, which makes 5 columns.
    return array_of<std::uint8_t>(std::vector<std::uint8_t>(columns * rows, value), rows)->freeze();
}

// uint16 4 × 4 × 3 at 400, 500 and 600 nm, bit depth 12.
std::shared_ptr<data::Cube const> cube_of(std::vector<std::uint16_t> const& values) {
    // The 48 values split into 4 rows and 3 channels, which leaves 4 columns. A list of another
    // length would not give the described shape.
    return std::make_shared<data::Cube const>(
        std::make_shared<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{400, 500, 600}),
        array_of<std::uint16_t>(values, 4, 3)->freeze(), data::CaptureMode::Cube_Reflectance, 12);
}

std::shared_ptr<data::Cube const> constant_cube(std::uint16_t value) {
    return cube_of(std::vector<std::uint16_t>(4 * 4 * 3, value));
}

std::shared_ptr<data::Cube const> ramp_cube() {
    std::vector<std::uint16_t> values(4 * 4 * 3);
    // The values rise from 0 to 80 × 47 = 3760. They are all different and stay below 4095, the
    // limit of 12 bits, so a mixed-up pixel or band can be noticed.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(80 * i);
    return cube_of(values);
}

void put(measurement_ptr const& measurement, std::string const& key, std::shared_ptr<data::IData const> item) {
    measurement->addDataElement(key, {std::move(item)});
}

void put_cube(measurement_ptr const& measurement, std::shared_ptr<data::Cube const> cube) {
    // The viewer reads a cube through a ProcDataGen item; other data under the key "cube" counts
    // as no cube, as a test below shows with a text.
    put(measurement, "cube", std::make_shared<data::ProcDataGen>(std::move(cube)));
}

measurement_ptr with_cube(std::shared_ptr<data::Cube const> cube) {
    auto made = blank();
    put_cube(made, std::move(cube));
    return made;
}

// Two gray images of the cube's median, hidden unless asked for, and a data output.
std::string const two_hidden_images = R"(<input id="lo" type="wavelength">300</input>
    <input id="hi" type="wavelength">900</input>
    <evaluate id="m"><range ref_min="lo" ref_max="hi"/></evaluate>
    <output_data id="d"><variable ref="m"/></output_data>
    <output_image id="a" show="false"><gray colormap="gray" min="0" max="4095"><variable ref="m"/></gray></output_image>
    <output_image id="b" show="false"><gray colormap="gray" min="0" max="2000"><variable ref="m"/></gray></output_image>)";

// The range from 300 to 900 takes in all three bands of the test cubes. Both images are visible
// and there is no data output, so each output of this plug-in is an image that can be sharpened.
std::string const two_shown_images = R"(<input id="lo" type="wavelength">300</input>
    <input id="hi" type="wavelength">900</input>
    <evaluate id="m"><range ref_min="lo" ref_max="hi"/></evaluate>
    <output_image id="a"><gray colormap="gray" min="0" max="4095"><variable ref="m"/></gray></output_image>
    <output_image id="b"><gray colormap="gray" min="0" max="2000"><variable ref="m"/></gray></output_image>)";

// The cube the plug-in evaluated, the largest value of its bit depth, and its band at 600 nm.
std::string const cube_seen = R"(<input id="w" type="wavelength">600</input>
    <output_data id="cube"><cube/></output_data>
    <output_data id="rangemax"><rangemax/></output_data>
    <output_data id="band"><range ref_min="w" ref_max="w"/></output_data>)";

std::vector<std::string> ids_of(userplugin::return_t const& outputs) {
    std::vector<std::string> ids;
    for (auto const& output : outputs) ids.push_back(output.id);
    return ids;
}

std::vector<std::uint64_t> extents(IGenericData const& array) {
    return {array.getColumns(), array.getRows(), array.getChannels()};
}

std::vector<std::string> step_names(measurement_ptr const& measurement) {
    // The measurement needs a ProfileData item under "profiling" before apply is called. Without
    // one the look-up throws std::out_of_range.
    auto const profile =
        std::dynamic_pointer_cast<data::ProfileData const>(measurement->getData().at("profiling").front());
    std::vector<std::string> names;
    for (auto const& [name, time] : profile->get_steps()) names.push_back(name);
    return names;
}

TEST(ViewerSettings, ClampsThePanScaleOnly) {
    struct clamp_case {
        double given;
        double stored;
    };
    // The three cases lie below, above and inside the range 0 to 1: -0.5 becomes 0.0, 7.0 becomes
    // 1.0 and 0.25 stays as it is.
    for (auto const c : {clamp_case{-0.5, 0.0}, clamp_case{7.0, 1.0}, clamp_case{0.25, 0.25}}) {
        ViewerSettings const settings("", c.given, Interpolation::Cubic, Algorithm::Alphablend, true, false, 3.0);
        EXPECT_EQ(settings.get_pan_scale(), c.stored);
        // The opacity of 3.0 lies above 1 as well and still comes back unchanged, so the limit
        // holds for the pan scale alone.
        EXPECT_EQ(settings.get_opacity(), 3.0);
        EXPECT_EQ(settings.get_pan_sharpening_interpolation_type(), Interpolation::Cubic);
        EXPECT_EQ(settings.get_pan_sharpening_algorithm(), Algorithm::Alphablend);
        EXPECT_TRUE(settings.get_pre_pan_sharpen_cube());
        EXPECT_FALSE(settings.get_complete());
        EXPECT_EQ(settings.get_plugin_string(), "");
    }
}

TEST(Viewer, RefusesNullSettingsAndAPluginTheLoaderRefuses) {
    hspex_test::expect_refused<common::exception_invalid_argument>([] { Viewer{nullptr}; },
                                                                   "A viewer needs its settings.");
    // The document is refused while the viewer is being built; no measurement and no call of apply
    // are needed.
    EXPECT_THROW(viewer_of({.plugin = "<userplugin/>"}), common::exception_base);
}

TEST(Viewer, FallsBackToThePreviewThePanImageOrNothing) {
    auto const preview = image(5, 4);
    auto const pan = image(8, 8, 9);
    auto const text = std::make_shared<data::StringData>("not a cube");
    // One way through the fallbacks: what the measurement holds and which stored array has to come
    // back. The preview wins over the pan image, also when the pan image was added first.
    struct road {
        char const* name;
        std::function<void(measurement_ptr const&)> fill;
        std::shared_ptr<IGenericData const> shown;  // null: no output
    };
    std::vector<road> const roads{
        {"preview only", [&](auto const& m) { put(m, "preview", preview); }, preview},
        {"pan only", [&](auto const& m) { put(m, "pan", pan); }, pan},
        {"preview before pan", [&](auto const& m) { put(m, "pan", pan), put(m, "preview", preview); }, preview},
        {"text as cube, preview", [&](auto const& m) { put(m, "cube", text), put(m, "preview", preview); }, preview},
        {"text as cube", [&](auto const& m) { put(m, "cube", text); }, nullptr},
        {"an empty cube list", [&](auto const& m) { m->addDataElement("cube", {}); }, nullptr},
        {"nothing", [](auto const&) {}, nullptr},
    };
    // One viewer serves all the cases in turn, so a result kept from an earlier measurement would
    // show up in a later one.
    auto const viewer = viewer_of();
    for (auto const& r : roads) {
        SCOPED_TRACE(r.name);
        auto const measurement = blank();
        r.fill(measurement);
        hspex_test::scoped_capture const capture;
        auto const outputs = viewer.apply(measurement);
        if (!r.shown) {
            // Having nothing to show is not an exception. The caller gets an empty list, and
            // exactly one error is logged.
            EXPECT_TRUE(outputs.empty());
            EXPECT_EQ(
                capture.entries(),
                (std::vector<hspex_test::capturing_sink::entry>{
                    {common::level::error, "View could not be generated - No cube in measurement!", "hspex_libs"}}));
            continue;
        }
        ASSERT_EQ(outputs.size(), 1U);
        EXPECT_EQ(outputs[0].id, "");
        // Kind 0 marks an image; data outputs of a plug-in have kind 1, as the test of complete
        // results shows.
        EXPECT_EQ(outputs[0].kind, 0);
        EXPECT_TRUE(outputs[0].show);
        EXPECT_EQ(outputs[0].data, r.shown);  // the stored array itself
    }
}

TEST(Viewer, ShowsACubeAloneThroughTheBuiltInFallbackPlugin) {
    // A second engine made from the same built-in document supplies the expected picture, so the
    // test holds no pixel values of its own.
    userplugin::Userplugin<std::uint8_t> const engine(fallback_plugin_document());
    EXPECT_EQ(engine.name, "failback");
    auto const viewer = viewer_of();
    auto const cube = ramp_cube();
    auto const outputs = viewer.apply(with_cube(cube));
    ASSERT_EQ(outputs.size(), 1U);
    auto const expected = engine.evaluate(cube.get());
    ASSERT_EQ(expected.size(), 1U);
    EXPECT_EQ(outputs[0].id, "");
    EXPECT_EQ(outputs[0].kind, 0);
    EXPECT_TRUE(outputs[0].show);
    EXPECT_EQ(extents(*outputs[0].data), extents(*expected[0].data));
    EXPECT_EQ(values_of<std::uint8_t>(*outputs[0].data), values_of<std::uint8_t>(*expected[0].data));

    auto const bright = values_of<std::uint8_t>(*viewer.apply(with_cube(constant_cube(4095)))[0].data);
    auto const dark = values_of<std::uint8_t>(*viewer.apply(with_cube(constant_cube(0)))[0].data);
    auto const uniform = [](std::vector<std::uint8_t> const& v) {
        // The first value is counted and compared with the size. This needs a non-empty picture,
        // since front() of an empty vector is undefined.
        return std::ranges::count(v, v.front()) == std::ssize(v);
    };
    EXPECT_TRUE(uniform(bright));
    EXPECT_TRUE(uniform(dark));
    // Only the order of the two brightnesses is required, so the test does not depend on the exact
    // scaling of the built-in plug-in.
    EXPECT_GT(bright.front(), dark.front());
}

TEST(Viewer, RefusesBadEnumerationsEvenWithoutACube) {
    auto const measurement = blank();
    // The preview alone would give a valid output and needs no sharpening. The refusal therefore
    // shows that the enumerations are checked even when they would not be used.
    put(measurement, "preview", image(5, 4));
    hspex_test::expect_refused<common::exception_invalid_argument>(
        [&] { viewer_of({.plugin = {}, .algorithm = static_cast<Algorithm>(9)}).apply(measurement); },
        "Unkown algorithm.");
    hspex_test::expect_refused<common::exception_invalid_argument>(
        [&] { viewer_of({.plugin = {}, .interpolation = static_cast<Interpolation>(7)}).apply(measurement); },
        "Unkown interpolation type.");
}

TEST(Viewer, ReturnsHiddenOutputsOnlyWhenComplete) {
    auto const preview = image(4, 4);
    auto const measurement = with_cube(ramp_cube());
    put(measurement, "preview", preview);

    auto const shown = viewer_of({.plugin = plugin_document(two_hidden_images)}).apply(measurement);
    // The data output "d" is enough to count as a result. The two hidden images are dropped, and
    // the preview in the measurement is not used.
    EXPECT_EQ(ids_of(shown), (std::vector<std::string>{"d"}));

    auto const complete =
        viewer_of({.plugin = plugin_document(two_hidden_images), .complete = true}).apply(measurement);
    // With complete set, all outputs come back in the order of the document, and the hidden ones
    // keep their show flag at false so that the caller can still tell them apart.
    ASSERT_EQ(ids_of(complete), (std::vector<std::string>{"d", "a", "b"}));
    EXPECT_EQ(complete[0].kind, 1);
    EXPECT_EQ(complete[1].kind, 0);
    EXPECT_FALSE(complete[1].show);

    // Only hidden images: the preview stands in.
    auto const hidden_only = viewer_of({.plugin = plugin_document(R"(<input id="lo" type="wavelength">300</input>
        <input id="hi" type="wavelength">900</input><evaluate id="m"><range ref_min="lo" ref_max="hi"/></evaluate>
        <output_image id="a" show="false"><gray colormap="gray" min="0" max="9"><variable ref="m"/></gray></output_image>)")});
    auto const fallback = hidden_only.apply(measurement);
    ASSERT_EQ(fallback.size(), 1U);
    EXPECT_EQ(fallback[0].data, preview);
}

TEST(Viewer, SharpensTheCubeBeforeThePluginKeepingItsDescription) {
    auto const measurement = with_cube(ramp_cube());
    measurement->addDataElement("profiling", {std::make_shared<data::ProfileData>(1)});
    // The 64 values in 8 rows make an 8 × 8 pan image, twice the cube's 4 × 4 in each direction.
    put(measurement, "pan", array_of<std::uint16_t>(std::vector<std::uint16_t>(64, 100), 8)->freeze());
    auto const outputs =
        viewer_of({.plugin = plugin_document(cube_seen), .pre_pan_sharpen_cube = true, .pan_scale = 1.0})
            .apply(measurement);
    ASSERT_EQ(ids_of(outputs), (std::vector<std::string>{"cube", "rangemax", "band"}));
    // The plug-in hands out the cube it was given, so the 8 × 8 size proves that sharpening came
    // before the evaluation.
    EXPECT_EQ(extents(*outputs[0].data), (std::vector<std::uint64_t>{8, 8, 3}));
    EXPECT_EQ(values_of<float>(*outputs[1].data), std::vector<float>{4095});  // bit depth 12 kept
    // The wavelengths kept: the band at 600 nm holds the values it holds unsharpened, each pixel made four.
    auto const unsharpened = viewer_of({.plugin = plugin_document(cube_seen)}).apply(measurement);
    // Sorting and removing duplicates leaves the set of values that occur. Enlarged pixels repeat
    // their value, so the 64 pixels of the sharpened band can be compared with the 16 of the plain
    // one.
    auto const distinct = [](IGenericData const& band) {
        auto values = values_of<float>(band);
        std::ranges::sort(values);
        values.erase(std::unique(values.begin(), values.end()), values.end());
        return values;
    };
    EXPECT_EQ(extents(*outputs[2].data), (std::vector<std::uint64_t>{8, 8, 1}));
    EXPECT_EQ(distinct(*outputs[2].data), distinct(*unsharpened.at(2).data));
    // Each of the 16 pixels of the ramp has its own value in this band. Fewer would mean lost
    // pixels, and more would mean values made up in between.
    EXPECT_EQ(distinct(*outputs[2].data).size(), 16U);
    auto const steps = step_names(measurement);
    EXPECT_NE(std::ranges::find(steps, "enter_Pansharpening (cube)"), steps.end());
}

TEST(Viewer, KeepsTheCubeWhenPreSharpeningDoesNothing) {
    // The expected message is a debug entry, so the global level is lowered for the test. It is
    // set back at the end because it holds for the whole process and would affect later tests.
    set_global_loglevel(common::level::debug);
    hspex_test::scoped_capture const capture;
    auto const outputs =
        viewer_of({.plugin = plugin_document(cube_seen), .pre_pan_sharpen_cube = true}).apply(with_cube(ramp_cube()));
    ASSERT_EQ(outputs.size(), 3U);
    // There is no pan image here and the pan scale is 0, so the plug-in sees the cube in its
    // original 4 × 4 size.
    EXPECT_EQ(extents(*outputs[0].data), (std::vector<std::uint64_t>{4, 4, 3}));
    EXPECT_EQ(std::ranges::count(capture.texts(), "pre pansharpen was active but did not do anything"), 1);
    set_global_loglevel(common::level::info);
}

// Without a plug-in of its own the viewer still sharpens the cube first; the fallbacks show what is stored.
TEST(Viewer, SharpensTheCubeFirstAlsoWithoutAPlugin) {
    auto const cube = ramp_cube();
    auto const pre_sharpening = viewer_of({.plugin = {}, .pre_pan_sharpen_cube = true, .pan_scale = 1.0});

    auto const pan = array_of<std::uint16_t>(std::vector<std::uint16_t>(64, 100), 8)->freeze();
    auto const measurement = with_cube(cube);
    measurement->addDataElement("profiling", {std::make_shared<data::ProfileData>(1)});
    put(measurement, "pan", pan);
    auto const outputs = pre_sharpening.apply(measurement);
    ASSERT_EQ(outputs.size(), 1U);
    // The sharpening did take place, as the steps below show, but with a pan image and no plug-in
    // the output is the stored pan array itself.
    EXPECT_EQ(outputs[0].data, pan);
    EXPECT_EQ(step_names(measurement),
              (std::vector<std::string>{"enter_Pansharpening (cube)", "leave_Pansharpening (cube)", "enter_Viewer",
                                        "leave_Viewer"}));

    // Without a pan image nothing is sharpened, and the built-in plug-in shows the cube.
    set_global_loglevel(common::level::debug);
    {
        hspex_test::scoped_capture const capture;
        auto const shown = pre_sharpening.apply(with_cube(cube));
        ASSERT_EQ(shown.size(), 1U);
        // A viewer that does not sharpen gives the reference picture for the same cube, so the
        // request for sharpening must have left no trace in the output.
        EXPECT_EQ(values_of<std::uint8_t>(*shown[0].data),
                  values_of<std::uint8_t>(*viewer_of().apply(with_cube(cube)).at(0).data));
        EXPECT_EQ(std::ranges::count(capture.texts(), "pre pansharpen was active but did not do anything"), 1);
    }
    set_global_loglevel(common::level::info);

    // A pan image the sharpening refuses fails the view, as it does with a plug-in.
    auto const float_pan = with_cube(cube);
    put(float_pan, "pan", array_of<float>(std::vector<float>(64, 0.5F), 8)->freeze());
    hspex_test::expect_refused<common::exception_invalid_argument>([&] { pre_sharpening.apply(float_pan); },
                                                                   "Panchromatic image format not supported.");
    // The same measurement works for a viewer that does not sharpen the cube first. The float pan
    // image is then only handed through and never processed.
    EXPECT_EQ(viewer_of().apply(float_pan).size(), 1U);
}

TEST(Viewer, AlphablendTakesThePreviewAsPanImageInBothModes) {
    for (bool const pre : {true, false}) {
        SCOPED_TRACE(pre ? "cube sharpened" : "images sharpened");
        auto const measurement = with_cube(ramp_cube());
        // No "pan" item is added. The preview is 8 × 8 and the cube 4 × 4, so a width of 8 in the
        // outputs can only come from the preview.
        put(measurement, "preview", image(8, 8, 200));
        auto const outputs = viewer_of({.plugin = plugin_document(two_shown_images),
                                        .algorithm = Algorithm::Alphablend,
                                        .pre_pan_sharpen_cube = pre,
                                        .pan_scale = 1.0})
                                 .apply(measurement);
        ASSERT_EQ(outputs.size(), 2U);
        for (auto const& output : outputs) EXPECT_EQ(extents(*output.data)[0], 8U) << output.id;
    }
}

TEST(Viewer, RecordsItsStepsInOrder) {
    auto const measurement = with_cube(ramp_cube());
    measurement->addDataElement("profiling", {std::make_shared<data::ProfileData>(1)});
    auto const plugin = plugin_document(two_shown_images);
    auto const outputs = viewer_of({.plugin = plugin}).apply(measurement);
    // The plug-in runs once for both images, and then each image has its own pair of sharpening
    // steps. These steps are recorded even though the pan image is missing and nothing changes.
    EXPECT_EQ(step_names(measurement),
              (std::vector<std::string>{"enter_Userplugin", "leave_Userplugin", "enter_Pansharpening (view)",
                                        "leave_Pansharpening (view)", "enter_Pansharpening (view)",
                                        "leave_Pansharpening (view)", "enter_Viewer", "leave_Viewer"}));
    // Unsharpened: the plug-in's own images.
    auto const direct = userplugin::Userplugin<std::uint8_t>(plugin).evaluate(
        std::dynamic_pointer_cast<data::ProcDataGen const>(measurement->getData().at("cube").front())
            ->get_const_cube()
            .get());
    ASSERT_EQ(outputs.size(), direct.size());
    for (std::size_t i = 0; i < outputs.size(); ++i)
        EXPECT_EQ(values_of<std::uint8_t>(*outputs[i].data), values_of<std::uint8_t>(*direct[i].data));
}

TEST(Viewer, RaisesEvaluationErrorsInTheCallerAndStaysUsable) {
    // A cube of double values is a format the engine does not take. It is kept small: four values
    // in 2 rows, with a single band at 500 nm.
    auto const doubles = std::make_shared<data::Cube const>(
        std::make_shared<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{500}),
        array_of<double>(std::vector<double>(4, 1.0), 2)->freeze());
    // The empty string selects the built-in plug-in, so the same error is checked on both ways of
    // evaluating a cube.
    for (auto const& plugin : {std::string(), plugin_document(cube_seen)}) {
        SCOPED_TRACE(plugin.empty() ? "fallback" : "plug-in");
        auto const viewer = viewer_of({.plugin = plugin});
        hspex_test::expect_refused<common::exception_unspecified>(
            [&] { viewer.apply(with_cube(doubles)); }, "Failed to use user plug-in. Unsupported cube format.");
        // The same viewer has to work right after the failure. The built-in plug-in gives one
        // image, and cube_seen gives its three data outputs.
        EXPECT_EQ(viewer.apply(with_cube(ramp_cube())).size(), plugin.empty() ? 1U : 3U);
    }
}

// A cube item whose reading fails outside the library's family, as a failed allocation does.
class failing_cube : public data::ProcDataGen {
public:
    using ProcDataGen::ProcDataGen;
    std::shared_ptr<data::Cube const> get_const_cube() const override { throw std::bad_alloc(); }
};

TEST(Viewer, CarriesForeignErrorsToTheCallerAndFreesThePoolAndItsLock) {
    auto const viewer = viewer_of();
    auto const failing = blank();
    put(failing, "cube", std::make_shared<failing_cube>(ramp_cube()));
    // The failure is repeated on one viewer. If an apply left a lock held or a pool thread
    // blocked, a later call would not return.
    for (int i = 0; i < 8; ++i) EXPECT_THROW(viewer.apply(failing), std::bad_alloc);
    EXPECT_EQ(viewer.apply(with_cube(ramp_cube())).size(), 1U);
}

// A log call that uses the same viewer again: it runs in the caller's thread once the viewer is unlocked.
TEST(Viewer, HandsItsLogCallsToTheCallerOnceUnlocked) {
    // Stores each entry as its base class does. For an error it also queues a call through
    // call_when_unlocked, which may then use the viewer again without meeting its lock.
    struct reentering_sink : hspex_test::capturing_sink {
        std::function<void()> on_error;
        std::thread::id caller;
        void log(message_t const& message, common::level value, std::string const& channel) override {
            capturing_sink::log(message, value, channel);
            if (value == common::level::error)
                threads::call_when_unlocked([this] {
                    EXPECT_EQ(std::this_thread::get_id(), caller);
                    // on_error is emptied before it is called, so an error logged during the
                    // nested apply cannot start another one.
                    if (auto call = std::exchange(on_error, nullptr)) call();
                });
        }
    };
    auto const viewer = viewer_of();
    // The logger takes ownership when the sink is added below. This plain pointer is only valid
    // until remove_sink.
    auto const sink = new reentering_sink;
    auto const with_preview = blank();
    put(with_preview, "preview", image(5, 4));
    std::size_t reentered = 0;
    sink->on_error = [&] { reentered = viewer.apply(with_preview).size(); };
    get_logger().add_sink(std::unique_ptr<common::sink>(sink));
    // A viewer that made the log call while still locked would wait for itself forever; the
    // watchdog turns that into a failed test.
    auto const outputs = hspex_test::within_watchdog<std::size_t>([&] {
        // The thread is noted inside the body, because this is the thread that calls apply, and it
        // need not be the one running the test.
        sink->caller = std::this_thread::get_id();
        return viewer.apply(blank()).size();
    });
    // The sink refers to local variables of this test through on_error, so it has to leave the
    // logger before they go out of scope.
    get_logger().remove_sink(sink->get_name());
    EXPECT_EQ(outputs, 0U);
    // The outer apply finds nothing to show and returns no output. The nested one found the
    // preview, which gives the single output counted here.
    EXPECT_EQ(reentered, 1U);
}

// One RGB image of the three bands; its display evaluates the channels as tasks on the plug-in pool.
std::string const rgb_of_bands = R"(<input id="a" type="wavelength">400</input>
    <input id="b" type="wavelength">500</input><input id="c" type="wavelength">600</input>
    <output_image id="rgb"><R><range ref_min="a" ref_max="a"/></R><G><range ref_min="b" ref_max="b"/></G>
    <B><range ref_min="c" ref_max="c"/></B></output_image>)";

// Many callers on few pool threads: viewers whose displays wait on the pool themselves, and viewers that share
// the built-in fallback plug-in. Every apply gives what a lone apply gave; one viewer evaluates one cube at a
// time.
void expect_many_viewers_at_once() {
    // Both settings are forced before the first viewer is built, in a process where no earlier
    // test can have used the pool. Eight callers then share two pool threads.
    common::settings_file::instance("").force_property("viewer_thread_count", "2");
    common::settings_file::instance("").force_property("userplugins_computation_target_device", "cpu");
    constexpr int threads = 8;
    constexpr int viewers = 8;
    constexpr int applies = 20;
    std::vector<std::unique_ptr<Viewer>> made;
    std::vector<std::shared_ptr<data::Cube const>> cubes;
    std::vector<std::vector<std::uint8_t>> expected;
    for (int i = 0; i < viewers; ++i) {
        // Viewers with an even index have their own RGB plug-in, and the odd ones get an empty
        // string and so share the built-in plug-in. That makes four of each.
        made.push_back(std::make_unique<Viewer>(
            std::make_shared<ViewerSettings const>(i % 2 == 0 ? plugin_document(rgb_of_bands) : "", 0.0,
                                                   Interpolation::Nearest, Algorithm::Noop, false, false, 1.0)));
        std::vector<std::uint16_t> values(4 * 4 * 3);
        // Each viewer gets a ramp with its own slope, from 3 for the first to 10 for the last. The
        // largest value is 47 × 10 = 470, so the limit of 4096 is not reached.
        for (std::size_t v = 0; v < values.size(); ++v) values[v] = static_cast<std::uint16_t>((v * (i + 3)) % 4096);
        cubes.push_back(cube_of(values));
        auto const outputs = made.back()->apply(with_cube(cubes.back()));
        // A fatal assertion leaves the function with a plain return, which is one reason why this
        // helper returns void.
        ASSERT_EQ(outputs.size(), 1U);
        expected.push_back(values_of<std::uint8_t>(*outputs[0].data));
    }
    std::mutex mutex;
    std::vector<measurement_ptr> profiled;  // the applies of viewer 0
    std::atomic<int> mismatches = 0;
    hspex_test::gate start;
    EXPECT_TRUE(hspex_test::within_watchdog<bool>(
        [&] {
            std::vector<std::thread> callers;
            for (int t = 0; t < threads; ++t)
                callers.emplace_back([&, t] {
                    // Every caller waits here until all threads have been started, so that their
                    // first applies really compete.
                    start.pass();
                    for (int a = 0; a < applies; ++a)
                        for (int v = 0; v < viewers; ++v) {
                            // The starting viewer is shifted by the thread number: thread 3 goes
                            // through viewers 3 to 7 and then 0 to 2. Each round still visits
                            // every viewer once.
                            int const i = (v + t) % viewers;
                            // Each apply gets a measurement of its own, because profiling steps
                            // are written into it; only the cube is shared between threads, and it
                            // is const.
                            auto const measurement = with_cube(cubes[i]);
                            if (i == 0)
                                measurement->addDataElement("profiling", {std::make_shared<data::ProfileData>(1)});
                            auto const outputs = made[i]->apply(measurement);
                            // Mismatches are counted in an atomic and checked once after the
                            // threads are done. The size is tested first, so that an empty result
                            // is never indexed.
                            if (outputs.size() != 1 || values_of<std::uint8_t>(*outputs[0].data) != expected[i])
                                ++mismatches;
                            if (i == 0) {
                                // The callers share this list, so adding to it needs the mutex.
                                // The lock is taken after apply and does not serialize the
                                // evaluations.
                                std::scoped_lock const lock(mutex);
                                profiled.push_back(measurement);
                            }
                        }
                });
            start.open();
            for (auto& caller : callers) caller.join();
            return true;
        },
        std::chrono::seconds(300)));
    EXPECT_EQ(mismatches, 0);
    // The plug-in passes of viewer 0, in time order, follow one another.
    std::vector<std::pair<data::time_point, data::time_point>> passes;
    for (auto const& measurement : profiled) {
        auto const profile =
            std::dynamic_pointer_cast<data::ProfileData const>(measurement->getData().at("profiling").front());
        std::map<std::string, data::time_point> steps;
        for (auto const& [name, time] : profile->get_steps()) steps[name] = time;
        passes.emplace_back(steps.at("enter_Userplugin"), steps.at("leave_Userplugin"));
    }
    // Each of the 8 threads applies viewer 0 once in each of its 20 rounds, which makes 160
    // passes.
    ASSERT_EQ(passes.size(), static_cast<std::size_t>(threads * applies));
    std::ranges::sort(passes);
    // The passes are sorted by their start, so it is enough to compare neighbours: each must end
    // before the next begins. Equal times are allowed, since two steps can fall on the same clock
    // tick.
    for (std::size_t i = 1; i < passes.size(); ++i) EXPECT_LE(passes[i - 1].second, passes[i].first);
}

TEST(Viewer, ServesManyCallersOnAPoolOfTwoThreads) { HSPEX_IN_FRESH_PROCESS(expect_many_viewers_at_once()); }

// A zero cube array that opens `read` when a plug-in reads its elements, and finishes that read only once `held`
// is open.
class watched_array : public data::GenericData<std::uint16_t const> {
public:
    watched_array() : GenericData(4, 4, 3, nullptr, false, data::MemoryLayout::rows_columns_channels) {}
    void const* get_const_anonymous() const override {
        // The read is announced before the wait. In the opposite order a test waiting for the read
        // would never see it, and nobody would open the other gate.
        read.open();
        held.pass();
        return GenericData::get_const_anonymous();
    }
    // The gates are mutable because the cube holds the array as const and the reading method is
    // const, yet both have to change them.
    mutable hspex_test::gate read;
    mutable hspex_test::gate held;
};

measurement_ptr with_watched_cube(std::shared_ptr<watched_array const> const& array) {
    return with_cube(std::make_shared<data::Cube const>(
        std::make_shared<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{400, 500, 600}), array,
        data::CaptureMode::Cube_Reflectance, 12));
}

// Two viewers without plug-in share the built-in one: the second reads its cube only after the first is done.
TEST(Viewer, FallbackEvaluationsOfDifferentViewersNeverOverlap) {
    auto const first = std::make_shared<watched_array const>();
    auto const second = std::make_shared<watched_array const>();
    // The second array must never hold up its reader, so a delayed read can only come from waiting
    // for the first evaluation.
    second->held.open();
    auto const first_viewer = viewer_of();
    auto const second_viewer = viewer_of();
    std::thread first_apply([&] { EXPECT_EQ(first_viewer.apply(with_watched_cube(first)).size(), 1U); });
    // Once this gate opens, the first viewer is in the middle of its evaluation and stays there.
    // Starting the second thread earlier would leave open which of them came first.
    EXPECT_TRUE(first->read.pass_within(std::chrono::minutes(1)));
    std::thread second_apply([&] { EXPECT_EQ(second_viewer.apply(with_watched_cube(second)).size(), 1U); });
    // No promise can tell that the second apply waits; a bounded look for its read shows it does not overlap.
    EXPECT_FALSE(second->read.pass_within(std::chrono::milliseconds(300)));
    // The first evaluation can finish only from here on. This has to come before the joins, which
    // would otherwise wait forever.
    first->held.open();
    first_apply.join();
    second_apply.join();
    // The second read did take place in the end, so its absence during the look above was a delay
    // and not an evaluation that never reached the cube.
    EXPECT_TRUE(second->read.is_open());
}

}  // namespace
}  // namespace vexlar::processing
