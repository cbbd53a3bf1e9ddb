/*
 * Builds product descriptions in memory, loads the Baltora1 module from them and checks the
 * resulting product, the exceptions and the log lines. A test usually starts from a fixture
 * geometry, changes properties on it, turns it into an XML product node and passes that node to
 * the factory, to the constructor or straight to one of the pimpl loaders. Changes to the geometry
 * must come before the document is built, while later changes are made on the node itself. Log
 * checks need the capture to be alive before the load starts, and checks of debug lines raise the
 * global log level first.
 */
#include "vexlar/mods/baltora/baltora1.hpp"

#include "baltora1_pimpl.hpp"
#include "baltora_fixture.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/mods/host_factory.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <algorithm>
#include <ctime>
#include <functional>

#include <gtest/gtest.h>

namespace vexlar::mods::baltora {
namespace {

using namespace testing;

// The document lives only as long as this call, so callers use the returned product after the
// document object is gone. Tests that must edit the XML node, or load without the factory, build
// their own document instead.
std::shared_ptr<IProduct> generate(gen::geometry const& g) {
    gen::product_document const document(g);
    return Baltora1::generate(document.product());
}

// Matches a whole log text, not a part of one, so blanks and punctuation in an expected text
// count.
bool contains(std::vector<std::string> const& texts, std::string const& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(Baltora1, GenerateAnnouncesTheProductAndItsLoading) {
    // The capture has to exist before the product is generated, because the lines under test are
    // written during loading.
    hspex_test::scoped_capture capture;
    auto const product = generate(gen::b4());
    ASSERT_NE(dynamic_cast<Baltora1*>(product.get()), nullptr);
    auto const texts = capture.texts();
    // Both searches run over the same local vector, so the two iterators can be compared by
    // position. Both are first asserted to be found: a missing "loaded" line would give the end
    // iterator, which lies after everything and would let the order check pass.
    auto const loading = std::find(texts.begin(), texts.end(), "Loading product 'B4'");
    auto const loaded = std::find(texts.begin(), texts.end(), "*** B4 => loaded ***");
    ASSERT_NE(loading, texts.end());
    ASSERT_NE(loaded, texts.end());
    EXPECT_LT(loading, loaded);
    // The last holder releases the module through its own code.
    auto const* deleter = std::get_deleter<void (*)(data::ForeignDelete*)>(product);
    // std::get_deleter gives null unless the stored deleter has exactly the requested function
    // pointer type, so this checks the type and also guards the dereference that follows.
    ASSERT_NE(deleter, nullptr);
    EXPECT_EQ(*deleter, &data::ForeignDelete::static_release);
}

// Regression: a name that is no UTF-8 failed the module with a foreign conversion error.
TEST(Baltora1, ADisplayNameThatIsNotUtf8IsLoggedWithReplacementCharactersAndTheModuleLoads) {
    gen::geometry g = gen::b4();
    // The byte 0xFF occurs in no valid UTF-8 sequence. The hyphen also ends the hex escape, which
    // would otherwise take in a following hex digit.
    g.display_name = "B\xff-4";
    hspex_test::scoped_capture capture;
    std::shared_ptr<IProduct> product;
    // The product is declared outside the macro so that it outlives the macro's own block and can
    // be examined below.
    ASSERT_NO_THROW(product = generate(g));
    ASSERT_NE(product, nullptr);
    // The product data keeps the name byte for byte; only the logged form is altered.
    EXPECT_EQ(product->get_ProductData()->name, g.display_name);
    // The bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character, so one bad byte
    // becomes one such character and the rest of the name stays.
    EXPECT_TRUE(contains(capture.texts(), "Loading product 'B\xEF\xBF\xBD-4'"));
    EXPECT_TRUE(contains(capture.texts(), "*** B\xEF\xBF\xBD-4 => loaded ***"));
}

TEST(Baltora1, ProductDataIsOneObjectAndOnlyTheFactoryDateIsReported) {
    gen::geometry g = gen::b4();
    // A radiometric date is set on purpose: the product must still report no radiometric
    // calibration, and its calibration date must not be this one.
    g.set_property("radiometricDate", "2024-05-06");
    auto const product = generate(g);
    auto const first = product->get_ProductData();
    // Compares the pointers, not the contents, so a getter that built a new object on each call
    // would fail here.
    EXPECT_EQ(first, product->get_ProductData());
    EXPECT_EQ(first->name, "B4");
    EXPECT_EQ(first->serial_number, "SN-0001");
    EXPECT_EQ(product->getRadiometricCalib(), nullptr);

    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so these fields mean 2 January 2024 at
    // local midnight. Because std::mktime works in the machine's own time zone, the expected value
    // moves with the zone the test runs in.
    local.tm_year = 2024 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_isdst = 0;
    ASSERT_NE(product->getCalibrationDate(), nullptr);
    EXPECT_EQ(*product->getCalibrationDate(), std::chrono::system_clock::from_time_t(std::mktime(&local)));
    EXPECT_EQ(product->getCalibrationDate(), product->getCalibrationDate());
}

TEST(Baltora1, AMissingRequiredPropertyLeavesNoModule) {
    gen::geometry g = gen::b4();
    gen::product_document const document(g);
    // The property is removed from the finished XML, so the node lacks it altogether, which
    // differs from setting it to an empty text on the geometry.
    document.product().remove_child(document.product().find_child_by_attribute("property", "id", "serialNumber"));
    hspex_test::scoped_capture capture;
    EXPECT_THROW(Baltora1::generate(document.product()), common::exception_xml_error);
    // The first line is logged before the properties are found wanting, the closing line only
    // after a successful load. A failed load therefore leaves the first without the second.
    EXPECT_TRUE(contains(capture.texts(), "Loading product 'B4'"));
    EXPECT_FALSE(contains(capture.texts(), "*** B4 => loaded ***"));
}

TEST(Baltora1, RegistersUnderItsPlugInName) {
    // The order matters: the module registers itself, the registered entries are installed, and
    // only then is the name looked up.
    register_module();
    HostFactory<IProduct>::install_registered();
    auto const generator = HostFactory<IProduct>::find("Baltora1");
    ASSERT_TRUE(generator.has_value());
    gen::product_document const document(gen::b4());
    // The generated product is a temporary that dies with this statement, so the cast pointer is
    // compared with null and not kept.
    EXPECT_NE(dynamic_cast<Baltora1*>((*generator)(document.product()).get()), nullptr);
}

TEST(Baltora1, FlatFieldingIsNotOffered) {
    // The cast gives access to the concrete class. Null arguments are enough, since the call is
    // expected to throw whatever it is given.
    auto const product = std::dynamic_pointer_cast<Baltora1>(generate(gen::b4()));
    ASSERT_NE(product, nullptr);
    EXPECT_THROW(product->calc_ff(nullptr, nullptr), common::exception_not_implemented);
}

// Refused product nodes: what is changed, the exception's kind and the text that names the fault (the
// debug line for a corrupted calibration, else the exception's message).
struct refusal {
    std::string description;
    // Runs on the geometry before the XML is built. It may be empty, in which case the test skips
    // it.
    std::function<void(gen::geometry&)> change;
    // Runs on the finished XML node, for faults such as an absent property. It may be empty as
    // well.
    std::function<void(pugi::xml_node)> change_node;
    // Chooses the expected exception: true for a corrupted calibration, false for an invalid
    // value. It thereby also decides where the text is looked for.
    bool corrupted;
    std::string text;
};

// The node is a light handle, so passing it by value still edits the caller's document. If no
// property has this id, pugixml finds a null node and removes nothing, so a misspelt id shows up
// only as a module that loads.
void without(pugi::xml_node product, char const* id) {
    product.remove_child(product.find_child_by_attribute("property", "id", id));
}

// GoogleTest finds this overload by argument lookup and uses it to show the parameter, instead of
// dumping the bytes of the struct.
void PrintTo(refusal const& given, std::ostream* out) { *out << given.description; }

class Baltora1Refuses : public ::testing::TestWithParam<refusal> {};

TEST_P(Baltora1Refuses, TheProductNode) {
    refusal const& given = GetParam();
    gen::geometry g = gen::b4();
    if (given.change) given.change(g);
    gen::product_document const document(g);
    if (given.change_node) given.change_node(document.product());
    // The fault of a corrupted calibration is named only in a debug line, so the level must be
    // lowered to debug before the module is built.
    set_global_loglevel(common::level::debug);
    hspex_test::scoped_capture capture;
    try {
        // Calls the constructor directly. An exception of a type not caught below leaves the test
        // body and is reported by GoogleTest as a failure.
        Baltora1 const module(document.product());
        FAIL() << "loaded";
    } catch (common::exception_corrupted_calibration const&) {
        EXPECT_TRUE(given.corrupted);
        EXPECT_TRUE(contains(capture.texts(), given.text)) << given.text;
    } catch (common::exception_invalid_value const& error) {
        EXPECT_FALSE(given.corrupted);
        EXPECT_EQ(message_of(error), given.text);
    }
}

// Applies the pairs in order. An empty value sets the property to an empty text; the wavelength
// cases use this to switch off wl_vec.
void set(gen::geometry& g, std::vector<std::pair<std::string, std::string>> const& properties) {
    for (auto const& [id, value] : properties) g.set_property(id, value);
}

// Each row gives a name, a change to the geometry, a change to the node, the kind of exception and
// the expected text. The descriptions become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Loading, Baltora1Refuses,
    ::testing::Values(refusal{"no_lens",
                              {},
                              [](pugi::xml_node p) { without(p, "lensCalibration"); },
                              true,
                              " missing or corrupted property lensCalibrationin factory file"},
                      refusal{"neither_lens_nor_homography",
                              {},
                              [](pugi::xml_node p) {
                                  // With both properties gone the message names homography, so
                                  // that is the one reported first. The rows that remove a single
                                  // property could not show this order.
                                  without(p, "lensCalibration");
                                  without(p, "homography");
                              },
                              true,
                              " missing or corrupted property homographyin factory file"},
                      refusal{"no_homography",
                              {},
                              [](pugi::xml_node p) { without(p, "homography"); },
                              true,
                              " missing or corrupted property homographyin factory file"},
                      refusal{"no_dispersion",
                              {},
                              [](pugi::xml_node p) { without(p, "dispersion"); },
                              true,
                              " missing or corrupted property dispersionin factory file"},
                      refusal{"wl_min_zero",
                              [](gen::geometry& g) {
                                  set(g, {{"wl_vec", ""}, {"wl_min", "0"}});
                              },
                              {},
                              false,
                              "wl_min not set"},
                      refusal{"one_channel",
                              [](gen::geometry& g) {
                                  set(g, {{"wl_vec", ""}, {"wl_min", "450"}, {"wl_max", "950"}, {"channels", "1"}});
                              },
                              {},
                              false,
                              "The wavelength range needs at least two channels."},
                      refusal{"no_channel",
                              [](gen::geometry& g) {
                                  set(g, {{"wl_vec", ""}, {"wl_min", "450"}, {"wl_max", "950"}, {"channels", "0"}});
                              },
                              {},
                              false,
                              "The wavelength range needs at least two channels."},
                      refusal{"range_downwards",
                              [](gen::geometry& g) {
                                  set(g, {{"wl_vec", ""}, {"wl_min", "450"}, {"wl_max", "400"}, {"channels", "5"}});
                              },
                              {},
                              false,
                              "The wavelength range ends below its start."},
                      refusal{"one_pan_offset",
                              [](gen::geometry& g) {
                                  set(g, {{"FACTORY_DISTANCE_PAN_OFFSETS", "3"}});
                              },
                              {},
                              true,
                              "FACTORY_DISTANCE_PAN_OFFSETS holds a line of fewer than two values"},
                      refusal{"blank_pan_offset",
                              [](gen::geometry& g) {
                                  set(g, {{"FACTORY_DISTANCE_PAN_OFFSETS", "  "}});
                              },
                              {},
                              true,
                              "FACTORY_DISTANCE_PAN_OFFSETS holds fewer than two values"},
                      refusal{"short_offsets_line",
                              {},
                              [](pugi::xml_node p) {
                                  // The first line holds a valid pair and the second only "7", so
                                  // a single short line is enough to refuse the whole property.
                                  pugi::xml_node property = p.append_child("property");
                                  property.append_attribute("id").set_value("FACTORY_DISTANCE_CUBE_OFFSETS");
                                  property.text().set("1.5;-2\n7");
                              },
                              true,
                              "FACTORY_DISTANCE_CUBE_OFFSETS holds a line of fewer than two values"},
                      refusal{"lens_of_another_version",
                              [](gen::geometry& g) { g.lens.version = "9.9.9"; },
                              {},
                              true,
                              "lensCalibration yields no channel"},
                      refusal{"homography_of_another_version",
                              [](gen::geometry& g) { g.homography.version = "9.9.9"; },
                              {},
                              true,
                              "homography yields no channel"},
                      refusal{"channel_counts_differ",
                              [](gen::geometry& g) {
                                  // The three per-channel lists are shortened together, so the
                                  // lens lists keep step with each other and the mismatch lies
                                  // between lens and homography.
                                  g.lens.u.pop_back();
                                  g.lens.v.pop_back();
                                  g.lens.roi.pop_back();
                              },
                              {},
                              true,
                              "lensCalibration and homography differ in their channel counts"},
                      refusal{"principal_beyond_channels",
                              [](gen::geometry& g) {
                                  set(g, {{"principalChannel", "4"}});
                              },
                              {},
                              true,
                              "principalChannel is not below the channel count"}),
    [](auto const& info) { return info.param.description; });

struct wavelength_case {
    std::string description;
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<unsigned> first;  // the leading wavelengths
    // Length of the whole list, which may exceed the leading values given above.
    std::size_t count;
};

void PrintTo(wavelength_case const& given, std::ostream* out) { *out << given.description; }

class Baltora1Wavelengths : public ::testing::TestWithParam<wavelength_case> {};

TEST_P(Baltora1Wavelengths, ComeFromTheListTheDeltasOrTheRange) {
    gen::geometry g = gen::b4();
    set(g, GetParam().properties);
    gen::product_document const document(g);
    // Calls the loader alone, so these cases depend on the calibration properties without building
    // a whole module.
    auto const wavelengths = Baltora1::pimpl::load_calibration(document.product()).get_wavelengths();
    // This must be an assertion that stops the test: std::equal below gets no end for the loaded
    // list and would read past it if the list were shorter than the expected values.
    ASSERT_EQ(wavelengths->size(), GetParam().count);
    EXPECT_TRUE(std::equal(GetParam().first.begin(), GetParam().first.end(), wavelengths->begin()));
}

// The list wins over wl_min, even a wl_min of 0, which is refused when the list is empty. Deltas
// are each added to wl_min and not summed up: 450 with 0;4;10 gives 450, 454, 460. A range is
// split into channels minus one steps: 500 / 50 gives 10 for 51 channels, while 500 / 51 is about
// 9.8 and is cut to 9 for 52.
INSTANTIATE_TEST_SUITE_P(
    Loading, Baltora1Wavelengths,
    ::testing::Values(
        wavelength_case{"list", {{"wl_vec", "450;460;470"}, {"wl_min", "0"}}, {450, 460, 470}, 3},
        wavelength_case{"deltas", {{"wl_vec", ""}, {"wl_min", "450"}, {"wl_delta_vec", "0;4;10"}}, {450, 454, 460}, 3},
        wavelength_case{"range_step_10",
                        {{"wl_vec", ""}, {"wl_min", "450"}, {"wl_max", "950"}, {"channels", "51"}},
                        {450, 460, 470},
                        51},
        wavelength_case{"range_step_9_truncated",
                        {{"wl_vec", ""}, {"wl_min", "450"}, {"wl_max", "950"}, {"channels", "52"}},
                        {450, 459, 468},
                        52}),
    [](auto const& info) { return info.param.description; });

TEST(Baltora1, FactoryOffsetsComeFromValuesOrTexts) {
    pugi::xml_document document;
    // The line break inside the first property is part of the data: it separates the two points.
    // Indenting the second line would change the text being parsed.
    document.load_string(R"(<product>
        <property id="FACTORY_DISTANCE_CUBE_OFFSETS">1.5;-2
0;0.25</property>
        <property id="FACTORY_DISTANCE_PAN_OFFSETS" value="2;-3"/>
        <property id="FACTORY_PAN_DISTANCE_ZOOM">1.5</property></product>)");
    set_global_loglevel(common::level::debug);
    hspex_test::scoped_capture capture;
    auto const offsets = Baltora1::pimpl::load_factoryOffsets(document.child("product"));
    ASSERT_TRUE(offsets.get_cube_offsets().has_value());
    // Exact comparison is fine here because 1.5, -2, 0 and 0.25 have exact float representations.
    EXPECT_EQ(*offsets.get_cube_offsets(),
              (std::vector<cv::Point_<float>>{cv::Point_<float>(1.5F, -2.0F), cv::Point_<float>(0.0F, 0.25F)}));
    ASSERT_TRUE(offsets.get_pan_offset().has_value());
    EXPECT_EQ(*offsets.get_pan_offset(), cv::Point_<float>(2.0F, -3.0F));
    // The document has no FACTORY_DISTANCE_ZOOM, so the default applies and the debug line checked
    // below says so.
    EXPECT_EQ(offsets.get_zoom(), 1.0);
    // The fallback of -1.0 turns a missing value into a plain mismatch instead of an exception.
    EXPECT_EQ(offsets.get_pan_dist_zoom().value_or(-1.0), 1.5);
    EXPECT_TRUE(offsets.is_factory());
    EXPECT_TRUE(offsets.is_distance_infinite());
    EXPECT_TRUE(contains(capture.texts(), "FACTORY_DISTANCE_ZOOM is empty. using default value."));
}

TEST(Baltora1, EachOffsetsLineGivesItsFirstTwoCells) {
    pugi::xml_document document;
    // The third cell, 9, is dropped and the blank line is skipped, so the result is two points and
    // not three. A line with only one cell is refused instead, as the refusal cases above show.
    document.load_string(R"(<product><property id="FACTORY_DISTANCE_CUBE_OFFSETS">1;2;9

4;5</property>
        <property id="FACTORY_DISTANCE_ZOOM" value="x"/><property id="FACTORY_PAN_DISTANCE_ZOOM">x</property></product>)");
    auto const offsets = Baltora1::pimpl::load_factoryOffsets(document.child("product"));
    ASSERT_TRUE(offsets.get_cube_offsets().has_value());
    EXPECT_EQ(*offsets.get_cube_offsets(),
              (std::vector<cv::Point_<float>>{cv::Point_<float>(1.0F, 2.0F), cv::Point_<float>(4.0F, 5.0F)}));
    // An unreadable value falls back on 1.0, an unreadable text on 0.0.
    EXPECT_EQ(offsets.get_zoom(), 1.0);
    // The fallback of -1.0 tells the two outcomes apart: an unreadable text still counts as
    // present and yields 0.0, whereas an absent one would yield -1.0.
    EXPECT_EQ(offsets.get_pan_dist_zoom().value_or(-1.0), 0.0);
}

TEST(Baltora1, WithoutFactoryOffsetsNothingIsPresent) {
    pugi::xml_document document;
    // An empty value counts as no offset, while the blank value in the refusal cases is an error.
    // The absent properties and the empty one lead to the two different debug lines checked at the
    // end.
    document.load_string(R"(<product><property id="FACTORY_DISTANCE_PAN_OFFSETS" value=""/></product>)");
    set_global_loglevel(common::level::debug);
    hspex_test::scoped_capture capture;
    auto const offsets = Baltora1::pimpl::load_factoryOffsets(document.child("product"));
    EXPECT_FALSE(offsets);
    EXPECT_FALSE(offsets.get_cube_offsets().has_value());
    // The zoom has a default and so can be read even when the offsets as a whole test false.
    EXPECT_EQ(offsets.get_zoom(), 1.0);
    auto const texts = capture.texts();
    EXPECT_TRUE(contains(texts, "node is null ignoring"));
    EXPECT_TRUE(contains(texts, "node is empty ignoring"));
}

TEST(Baltora1, DebugLinesTellTheZoomsAndWhetherThereIsAPan) {
    set_global_loglevel(common::level::debug);
    for (bool const pan : {false, true}) {
        gen::geometry g = pan ? gen::b4_with_pan() : gen::b4();
        // The property holds the name of a setting, not a number. As no such setting exists, the
        // zoom falls back on 1.0.
        g.set_property("distance_calibration_zoom_in", "no_such_setting");
        // Created anew in each pass, so the pan status is checked against the lines of that pass
        // and not those of the one before.
        hspex_test::scoped_capture capture;
        gen::product_document const document(g);
        Baltora1::pimpl const module(document.product());
        EXPECT_EQ(module.crossCorrelZoom, 1.0);
        EXPECT_EQ(module.crossCorrelResize, 1.0);
        EXPECT_EQ(module.channelIdPan.has_value(), pan);
        auto const texts = capture.texts();
        EXPECT_TRUE(contains(texts, "cross_correl_zoom: 1.000000"));
        EXPECT_TRUE(contains(texts, pan ? "Status of Pan: 1" : "Status of Pan: 0"));
    }
}

TEST(Baltora1, TheCrossCorrelationZoomIsTheSettingItNames) {
    // The settings must be given to settings_file::instance before the module is built, since the
    // zoom is looked up during construction. Running the block in a process of its own keeps these
    // settings away from the other tests. The zoom property names my_zoom and so yields 2.5, while
    // the empty resize property yields 1.0.
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::settings_directory const settings("baltora_zoom", {{"my_zoom", "2.5"}});
        common::settings_file::instance(settings.path.string());
        gen::geometry g = gen::b4();
        g.set_property("distance_calibration_zoom_in", "my_zoom");
        g.set_property("distance_calibration_resize", "");
        gen::product_document const document(g);
        Baltora1::pimpl const module(document.product());
        EXPECT_EQ(module.crossCorrelZoom, 2.5);
        EXPECT_EQ(module.crossCorrelResize, 1.0);
    });
}

TEST(Baltora1, ExposureMetricsDivideByTheModulesOwnTarget) {
    gen::geometry other = gen::b4();
    // The same measurement is judged against two targets. The results fit a level of 1330: divided
    // by 1000 it gives 1.33, and by a target of 2000 it gives 0.665, so halving the target doubles
    // the value.
    other.set_property("autoExpTarget", "1000");
    auto measurement = b4_measurement();
    auto const b4 = generate(gen::b4())->calcExposureMetrics(measurement);
    EXPECT_DOUBLE_EQ(b4.intensityDeviation, 0.665);
    EXPECT_EQ(b4.overExposureFraction, 0.0);
    EXPECT_DOUBLE_EQ(generate(other)->calcExposureMetrics(measurement).intensityDeviation, 1.33);
}

TEST(Baltora1, ExposureMetricsWithoutFrameOrTargetAreNegative) {
    gen::geometry zero = gen::b4();
    zero.set_property("autoExpTarget", "0");
    // Each case isolates one cause: a normal target with a measurement that has no frame, then a
    // usable frame with a target of 0.
    struct metric_case {
        std::shared_ptr<IProduct> product;
        std::shared_ptr<data::Measurement> measurement;
        std::string error;
    };
    // The elements of a braced list are const, so the loop variable is a copy; the shared pointers
    // in it still refer to the same product and measurement.
    for (metric_case c :
         {metric_case{generate(gen::b4()), measurement(), "Calculate exposure metrics failed, no image found."},
          metric_case{generate(zero), b4_measurement(), "Calculate exposure metrics failed, the target level is 0."}}) {
        hspex_test::scoped_capture capture;
        auto const metrics = c.product->calcExposureMetrics(c.measurement);
        // A deviation of -1.0 marks that no metric could be computed, while the overexposure
        // fraction stays at 0.0. The target of 0 is caught this way instead of being used as a
        // divisor.
        EXPECT_EQ(metrics.intensityDeviation, -1.0);
        EXPECT_EQ(metrics.overExposureFraction, 0.0);
        auto const entries = capture.entries();
        // Uses the entries and not just the texts because the level matters too: the message must
        // appear exactly once, and as an error.
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                [&](auto const& e) { return e.level == common::level::error && e.text == c.error; }),
                  1);
    }
}

}  // namespace
}  // namespace vexlar::mods::baltora
