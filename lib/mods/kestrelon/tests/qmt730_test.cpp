// Construction, product properties, settings and registration of the Kestrelon module.
#include "qmt730_fixture.hpp"
#include "qmt730_pimpl.hpp"

#include "vexlar/mods/host_factory.hpp"
#include "vexlar/mods/mod_factory.hpp"

#include "hspex_test/fresh_process.hpp"
#include "hspex_test/local_time.hpp"

#include <ctime>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace vexlar::mods::kestrelon {
namespace {

using namespace testing;

// The module's state, loaded from the node as the module loads it.
std::unique_ptr<QMT730::pimpl const> loaded(pugi::xml_node const& product) {
    // Loading runs entirely inside this constructor call, so a log capture has to exist before the
    // helper is called, and a node that can't be loaded throws out of it.
    return std::make_unique<QMT730::pimpl const>(product);
}

// The temporary document dies at the end of this statement. The state that is returned must
// therefore have taken what it needs from the node by the time its constructor returns.
std::unique_ptr<QMT730::pimpl const> loaded(gen::calibration const& c) { return loaded(product_document(c).product()); }

using hspex_test::local_midnight;

TEST(QMT730, K3WithoutSettingsReadsItsPropertiesAndDefaults) {
    // The capture comes before the module is built because the line it is checked for is written
    // during loading.
    hspex_test::scoped_capture capture;
    product_document const document(gen::k3());
    // With both size properties gone, the raw size has to come from defaults, which the checks on
    // raw_rows, raw_columns and check_preview below pin down.
    document.remove("resolution_raw_y");
    document.remove("resolution_raw_x");
    auto module = module_of(document.product());
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(contains(capture.texts(), "Loading product K3, serial number is 'S-1'."));

    auto const first = module->get_ProductData();
    // Compares the two returned pointers rather than the contents: repeated calls must hand out
    // the same object.
    EXPECT_EQ(first, module->get_ProductData());
    EXPECT_EQ(first->name, "K3");
    EXPECT_EQ(first->serial_number, "S-1");

    auto const loaded_state = loaded(document.product());
    auto const& m = *loaded_state;
    EXPECT_EQ(m.overillumination_threshold, 4064);
    EXPECT_EQ(m.dark_oi_count, 4094);
    EXPECT_EQ(m.pan_overillumination_threshold, 252);
    EXPECT_EQ(m.channel_count, 4u);
    EXPECT_EQ(*m.wavelengths, (std::vector<std::uint32_t>{500, 600, 700, 800}));
    // The blank frame and the worker's full frame: 1040 rows of 1392 values.
    EXPECT_EQ(m.raw_rows, 1040u);
    EXPECT_EQ(m.raw_columns, 1392u);
    // The arguments are columns first, then rows. The exact size is no preview, while one column
    // or one row short is enough to make it one.
    EXPECT_FALSE(m.worker->check_preview(1392, 1040));
    EXPECT_TRUE(m.worker->check_preview(1391, 1040));
    EXPECT_TRUE(m.worker->check_preview(1392, 1039));

    // The last owner releases it through its own code.
    auto const* deleter = std::get_deleter<void (*)(data::ForeignDelete*)>(std::shared_ptr<IProduct>(module));
    // The converted pointer shares the control block of `module`, so the deleter found there is
    // the module's own and outlives the temporary. std::get_deleter gives null when the stored
    // deleter has another type, hence the stop before it is dereferenced.
    ASSERT_NE(deleter, nullptr);
    EXPECT_EQ(*deleter, &data::ForeignDelete::static_release);
}

TEST(QMT730, TheLastOwnerDestroysTheModuleOnce) {
    auto module = module_of(gen::k3());
    auto second = module;
    // Opened after construction, so that what it holds comes from the two resets. The first reset
    // leaves one owner and must not delete; the second must. A count of 1 covers both mistakes, a
    // missing and a doubled destruction.
    debug_capture capture;
    module.reset();
    second.reset();
    auto const texts = capture.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "deleting K3"), 1);
}

TEST(QMT730, TheFactoryDateIsLocalMidnightAndAnUnreadableOneTheZeroTimeWithAWarning) {
    auto const module = module_of(gen::k3());
    // Stops here on null, since the next line dereferences the date.
    ASSERT_NE(module->getCalibrationDate(), nullptr);
    EXPECT_EQ(*module->getCalibrationDate(), local_midnight(2021, 3, 15));
    EXPECT_EQ(module->getRadiometricCalib(), nullptr);

    // Dates past 2262 would overflow the clock's nanoseconds.
    for (char const* text : {"", "15.03.2021", "2263-01-01", "9999-12-31"}) {
        // A signed 64-bit count of nanoseconds from 1970 ends after about 292 years, in 2262, so
        // 2263-01-01 parses as text but has no representable time. Each round starts from a new
        // document, which keeps one edit from reaching the next.
        product_document const document(gen::k3());
        // The empty string stands for a missing attribute: it is removed, not set to "". The
        // warning is then expected with nothing between its quotes.
        if (*text == '\0')
            document.product().remove_attribute("calibration_date");
        else
            document.product().attribute("calibration_date") = text;
        hspex_test::scoped_capture capture;
        auto const undated = module_of(document.product());
        // Loading goes on with a fixed date in place of a null pointer, so callers can still
        // dereference the result.
        EXPECT_EQ(*undated->getCalibrationDate(), local_midnight(1899, 12, 31)) << text;
        EXPECT_TRUE(
            contains(capture.texts(), std::string("The calibration date '") + text + "' of product K3 does not parse."))
            << text;
    }
}

TEST(QMT730, ADisplayNameThatIsNotUtf8IsLoggedWithReplacementCharactersAndTheModuleLoads) {
    product_document const document(gen::k3());
    // The byte 0xFF cannot occur in UTF-8. The literal is split because a hex escape swallows all
    // hex digits that follow it, and "\xff3" would be read as one oversized escape.
    document.product().attribute("displayName") =
        "K\xff"
        "3";
    // A date beyond the representable range forces the second log line that carries the name.
    document.product().attribute("calibration_date") = "3000-01-01";
    hspex_test::scoped_capture capture;
    std::shared_ptr<QMT730> module;
    // The macro wraps its statement in a block of its own, so the pointer is declared outside to
    // be usable afterwards.
    ASSERT_NO_THROW(module = module_of(document.product()));
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->get_ProductData()->serial_number, "S-1");
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. One bad byte becomes one
    // such character, and the valid letters around it stay.
    EXPECT_TRUE(contains(capture.texts(),
                         "Loading product K\xEF\xBF\xBD"
                         "3, serial number is 'S-1'."));
    EXPECT_TRUE(contains(capture.texts(),
                         "The calibration date '3000-01-01' of product K\xEF\xBF\xBD"
                         "3 does not parse."));
}

TEST(QMT730, DistanceCalibrationIsNotOffered) {
    auto const module = module_of(gen::k3());
    auto measurement = shot(gen::k3(), gen::raw_frame(gen::k3()));
    // Holds the same handle, not a second measurement. Comparing the two shows that the call did
    // not swap the measurement, and the names checked after it show that nothing was added to its
    // contents.
    auto const before = measurement;
    hspex_test::scoped_capture capture;
    EXPECT_FALSE(module->calcDistanceCalib(1000, measurement));
    EXPECT_EQ(measurement, before);
    EXPECT_EQ(names_of(*measurement), std::vector<std::string>{"spec_ch"});
    auto const entries = capture.entries();
    // Stops the test unless there is exactly one entry, because the lines below index the first.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, common::level::error);
    EXPECT_EQ(entries[0].text, "calcDistanceCalib NOT IMPLEMENTED");
}

TEST(QMT730, RegistersUnderItsPlugInName) {
    // The order matters: the registration is made first, then installed, and the lookup by name
    // comes last.
    register_module();
    HostFactory<IProduct>::install_registered();
    auto const generator = HostFactory<IProduct>::find("QMT730");
    ASSERT_TRUE(generator.has_value());
    product_document const document(gen::k3());
    // The generated module lives until the end of this full expression, long enough for the cast
    // to look at its dynamic type.
    EXPECT_NE(dynamic_cast<QMT730*>((*generator)(document.product()).get()), nullptr);
}

// Product nodes that build no module: what is changed, and the error.
struct refusal {
    // Also becomes the test's name once the characters other than letters and digits have turned
    // into underscores, so two descriptions must differ in more than punctuation.
    std::string description;
    // Applied before the document is written, for faults that a calibration can express. An empty
    // function means no change.
    std::function<void(gen::calibration&)> change;
    // Applied to the finished document, for missing properties and malformed tables that the
    // generator would not write. It may be empty too.
    std::function<void(product_document const&)> change_node;
    std::function<void()> expect_raised;  // rethrows the current exception into the right handler
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `refusal`. Without it a failing case would be printed as raw bytes.
void PrintTo(refusal const& given, std::ostream* out) { *out << given.description; }

// Builds a check that must be called from inside a catch block: its bare `throw` rethrows the
// exception in flight and ends the program if there is none. An empty text leaves the message
// unchecked. The text is captured by copy, so the check can outlive the caller's string.
template <class E>
std::function<void()> raises(std::string const& text = "") {
    return [text] {
        try {
            throw;
        } catch (E const& error) {
            // Other exception types have no message that message_of could read. Discarding the
            // branch at compile time lets the template accept them as well.
            if constexpr (std::is_base_of_v<common::exception_base, E>) {
                if (!text.empty()) {
                    EXPECT_EQ(message_of(error), text);
                }
            }
        } catch (std::exception const& error) {
            ADD_FAILURE() << "another error: " << error.what();
        }
    };
}

// One point spectrum takes two rows of three values, so a smaller table cannot describe even one
// point.
std::string const assigned_shape = "The assigned-pixel table of the calibration needs 3 columns and 2 rows.";
std::string const dispersion_shape = "The dispersion table of the calibration needs 2 columns and a row.";
std::string const wavelength = "A wavelength of the calibration is negative, not finite or too large.";
// Shared by the direct refusal below and the test that meets the same failure through the
// registry.
std::string const unknown_rotation =
    "The CubeRotation 'rot45' of the product element is not one of rot0, rot90, rot180 and rot270.";

class QMT730Refuses : public ::testing::TestWithParam<refusal> {};

TEST_P(QMT730Refuses, TheProductNode) {
    refusal const& given = GetParam();
    gen::calibration c = gen::k3();
    // Each case starts from a calibration that loads, so the one change it makes is what causes
    // the refusal. The test for emptiness is needed because calling an empty std::function throws.
    if (given.change) given.change(c);
    product_document const document(c);
    if (given.change_node) given.change_node(document);
    try {
        QMT730::generate(document.product());
        // Records the failure without throwing, so it does not end up in the handler below.
        ADD_FAILURE() << "built";
    } catch (...) {
        // Called within the handler, where the exception is still current for the check to
        // rethrow.
        given.expect_raised();
    }
}

// Each table is wrong in one respect: "1;2" repeated over three rows lacks only a column, and
// "1;2;3" alone lacks only a row. Depths 0 and 17 lie just outside 1 to 16. A wavelength of 5e6
// becomes 5e9 after the factor of 1000, beyond the 4294967295 that 32 bits hold.
INSTANTIATE_TEST_SUITE_P(
    Nodes, QMT730Refuses,
    ::testing::Values(refusal{"no serial number",
                              {},
                              [](product_document const& d) { d.remove("serialNumber"); },
                              raises<common::exception_xml_error>()},
                      refusal{"an unknown rotation",
                              [](gen::calibration& c) { c.cube_rotation = "rot45"; },
                              {},
                              raises<common::exception_corrupted_calibration>(unknown_rotation)},
                      refusal{"an exposed bit depth of 0",
                              [](gen::calibration& c) { c.bit_depth = 0; },
                              {},
                              raises<common::exception_corrupted_calibration>(
                                  "The ExposedBitDepth 0 of the product element is not a depth of 1 to 16 bits.")},
                      refusal{"an exposed bit depth of 17",
                              [](gen::calibration& c) { c.bit_depth = 17; },
                              {},
                              raises<common::exception_corrupted_calibration>(
                                  "The ExposedBitDepth 17 of the product element is not a depth of 1 to 16 bits.")},
                      refusal{"assigned pixels of two columns",
                              {},
                              [](product_document const& d) { d.set("Asspix", "1;2\n3;4\n5;6\n"); },
                              raises<common::exception_corrupted_calibration>(assigned_shape)},
                      refusal{"assigned pixels of one row",
                              {},
                              [](product_document const& d) { d.set("Asspix", "1;2;3\n"); },
                              raises<common::exception_corrupted_calibration>(assigned_shape)},
                      refusal{"an empty assigned-pixel table",
                              {},
                              [](product_document const& d) { d.set("Asspix", ""); },
                              raises<common::exception_corrupted_calibration>(assigned_shape)},
                      refusal{"assigned pixels of no row",
                              {},
                              [](product_document const& d) { d.set("Asspix", " "); },
                              raises<common::exception_corrupted_calibration>(assigned_shape)},
                      refusal{"a dispersion of one column",
                              {},
                              [](product_document const& d) { d.set("Disp", "0.5\n0.6\n"); },
                              raises<common::exception_corrupted_calibration>(dispersion_shape)},
                      refusal{"a dispersion without a row",
                              {},
                              [](product_document const& d) { d.set("Disp", "\n\n"); },
                              raises<common::exception_corrupted_calibration>(dispersion_shape)},
                      refusal{"a negative wavelength",
                              [](gen::calibration& c) { c.channels[1].wavelength = -0.6; },
                              {},
                              raises<common::exception_corrupted_calibration>(wavelength)},
                      refusal{"a wavelength beyond 32 bits",
                              [](gen::calibration& c) { c.channels[3].wavelength = 5e6; },
                              {},
                              raises<common::exception_corrupted_calibration>(wavelength)},
                      refusal{"a grid that is not square",
                              [](gen::calibration& c) { c.grid_y = 4; },
                              {},
                              raises<common::exception_corrupted_calibration>(
                                  "The spectral grid of the calibration is not square.")}),
    [](auto const& info) {
        std::string name;
        // GoogleTest does not accept spaces or hyphens in these names, so "a grid that is not
        // square" becomes "a_grid_that_is_not_square". The cast is needed because isalnum is
        // undefined for negative char values.
        for (char const ch : info.param.description) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(QMT730, AGeneratorFailingThroughTheRegistryGivesNoModule) {
    register_module();
    HostFactory<IProduct>::install_registered();
    gen::calibration c = gen::k3();
    c.cube_rotation = "rot45";
    product_document const document(c);
    hspex_test::scoped_capture capture;
    std::exception_ptr failure;
    // Through the registry the error does not propagate: the caller gets null, a log line and the
    // exception in `failure`.
    EXPECT_EQ(factory::getMod<IProduct>(document.product(), &failure), nullptr);
    EXPECT_TRUE(contains(capture.texts(), "Failed to load node"));
    try {
        // Makes the stored exception current again, which the check in the handler needs.
        std::rethrow_exception(failure);
    } catch (...) {
        raises<common::exception_corrupted_calibration>(unknown_rotation)();
    }
}

// The rows of the K3 assigned-pixel table and `extra` more, each a point spectrum far from every grid point.
std::string assigned_pixels_of_rows(std::size_t rows) {
    gen::calibration c = gen::k3();
    // Two rows make a point, so points are added while two more rows still fit. For 1001 rows this
    // stops at 500 points, or 1000 rows; for 998 it stops at 499 points and fills the table
    // exactly.
    while (c.points.size() * 2 + 2 <= rows)
        gen::add_point(c, {5000.0 + static_cast<double>(c.points.size()), 5000, 1, 7000, 7000});
    std::string table = gen::assigned_pixel_table(c);
    // An odd target leaves one row over, half a point, which the module is expected to drop.
    if (c.points.size() * 2 < rows) table += "9000;9000;1\n";
    return table;
}

TEST(QMT730, TablesOfTheShapesThePropertiesAllowBuildTheModule) {
    struct table_case {
        char const* description;
        std::function<void(gen::calibration&)> change;
        char const* id;
        std::string text;  // replaces the property when not empty
        // Counts whole points, so 1001 rows are expected to give 500.
        std::uint32_t points, channels;
        // Whether the "missing / malformed" line is expected. That line does not stop the load:
        // 998 rows draw it and still give 499 points.
        bool assigned_line, dispersion_line;
    };
    gen::calibration const k3 = gen::k3();
    std::string three_columns;
    // Appends a third column to an otherwise valid table. The four channels must still be read
    // from the first two.
    for (auto const& ch : k3.channels) three_columns += std::to_string(ch.wavelength) + ";0;7\n";
    gen::calibration many = k3;
    many.channels.assign(300, {0.9, 0});
    for (table_case const& t :
         {table_case{"1001 assigned rows", {}, "Asspix", assigned_pixels_of_rows(1001), 500, 4, false, false},
          table_case{"998 assigned rows", {}, "Asspix", assigned_pixels_of_rows(998), 499, 4, true, false},
          table_case{"a three-column dispersion", {}, "Disp", three_columns, 11, 4, true, true},
          table_case{"300 channels",
                     [](gen::calibration& c) {
                         c.channels.assign(300, {0.9, 0});
                     },
                     "Disp", "", 11, 300, true, false}}) {
        gen::calibration c = k3;
        if (t.change) t.change(c);
        product_document const document(c);
        // The text goes in after the document has been written, replacing the table generated from
        // the calibration.
        if (!t.text.empty()) document.set(t.id, t.text);
        debug_capture capture;
        auto const loaded_state = loaded(document.product());
        auto const& m = *loaded_state;
        EXPECT_EQ(m.point_info.size(), t.points) << t.description;
        EXPECT_EQ(m.channel_count, t.channels) << t.description;
        EXPECT_EQ(m.wavelengths->size(), t.channels) << t.description;
        EXPECT_EQ(contains(capture.texts(), "Asspix file missing / malformed"), t.assigned_line) << t.description;
        EXPECT_EQ(contains(capture.texts(), "Disp file missing / malformed"), t.dispersion_line) << t.description;
    }
}

TEST(QMT730, TableWavelengthsBecomeNanometres) {
    gen::calibration c = gen::k3();
    c.channels = {{0.45, 0}, {0.4005, 1}, {1.2345, 2}, {1.001, 3}, {2.046, 3}};
    // 400.5 and 1234.5 are expected as 400 and 1234. In doubles, 1.001 × 1000 and 2.046 × 1000
    // fall just below 1001 and 2046, so plain truncation would come out one too low for both.
    EXPECT_EQ(*loaded(c)->wavelengths, (std::vector<std::uint32_t>{450, 400, 1234, 1001, 2046}));
}

TEST(QMT730, TheLinearDispersionRisesToTheLastOffset) {
    std::string const table = linear_dispersion("0.5;0\n0.6;124\n", "Vq");
    std::istringstream lines(table);
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    // One row for each offset from 0 to the last one, 124, makes 125.
    ASSERT_EQ(rows.size(), 125u);
    EXPECT_EQ(rows[0], "0.001;0");
    // The name given as second argument sets the step between rows: 0.934783 here, which reaches
    // 115.913 after 124 steps, and 1 for "Kq" below. Values carry six significant digits.
    EXPECT_EQ(rows[1], "0.002;0.934783");
    EXPECT_EQ(rows[124], "0.125;115.913");
    // The 22 characters cover two full rows of 8 and the start of the third, up to its separator.
    EXPECT_EQ(linear_dispersion("0.5;0\n0.6;124\n", "Kq").substr(0, 22), "0.001;0\n0.002;1\n0.003;");
    EXPECT_THROW(static_cast<void>(linear_dispersion("0.5;0\n", "")), std::out_of_range);
}

// Must run in a process of its own, since the forced setting would otherwise reach later tests.
void expect_linear_dispersion_for(std::string const& name) {
    set_settings({{"kestrelon_force_nodisp", "true"}});
    gen::calibration c = gen::k3();
    c.display_name = name;
    c.channels.back().offset = 124;
    auto const m = loaded(c);
    EXPECT_EQ(m->channel_count, 125u);
    std::vector<std::uint32_t> expected(125);
    // Row k holds (k + 1) / 1000, which loading turns into k + 1 nanometres.
    for (std::uint32_t k = 0; k < 125; ++k) expected[k] = k + 1;
    EXPECT_EQ(*m->wavelengths, expected);
}

TEST(QMT730, TheForcedLinearDispersionGivesChannelsOf1To125Nanometres) {
    HSPEX_IN_FRESH_PROCESS(expect_linear_dispersion_for("Vq"));
    HSPEX_IN_FRESH_PROCESS(expect_linear_dispersion_for("Kq"));
    HSPEX_IN_FRESH_PROCESS({
        set_settings({{"kestrelon_force_nodisp", "true"}});
        gen::calibration c = gen::k3();
        c.display_name = "";
        EXPECT_THROW(QMT730::generate(product_document(c).product()), std::out_of_range);
    });
}

TEST(QMT730, TheProductsSumPropertyOverridesTheSetting) {
    struct sum_case {
        std::optional<bool> do_sum;
        bool on;
    };
    // With the setting on, a product that says false wins, one that says nothing follows the
    // setting, and one that says true agrees with it.
    for (sum_case const& t : {sum_case{false, false}, sum_case{std::nullopt, true}, sum_case{true, true}}) {
        HSPEX_IN_FRESH_PROCESS({
            set_settings({{"kestrelon_force_sum_spec", "true"}});
            gen::calibration c = gen::k3();
            c.do_sum = t.do_sum;
            debug_capture capture;
            EXPECT_EQ(loaded(c)->sum_mode, t.on);
            EXPECT_EQ(contains(capture.texts(), "kestrelon sum mode enabled"), t.on);
        });
    }
}

TEST(QMT730, TheThresholdSettingsReplaceTheirDefaults) {
    struct threshold_case {
        char const* overillumination;
        char const* pan;
        std::uint16_t expected_overillumination;
        std::uint8_t expected_pan;
    };
    // Text that is no number keeps the default, and so do an empty value and 256, one more than 8
    // bits hold. The 16-bit threshold wraps instead: 70000 − 65536 = 4464.
    for (threshold_case const& t : {threshold_case{"3000", "200", 3000, 200}, threshold_case{"x", "256", 4064, 252},
                                    threshold_case{"70000", "", 70000 - 65536, 252}}) {
        HSPEX_IN_FRESH_PROCESS({
            set_settings(
                {{"overillumination_threshold", t.overillumination}, {"pan_overillumination_threshold", t.pan}});
            auto const m = loaded(gen::k3());
            EXPECT_EQ(m->overillumination_threshold, t.expected_overillumination);
            EXPECT_EQ(m->pan_overillumination_threshold, t.expected_pan);
        });
    }
}

}  // namespace
}  // namespace vexlar::mods::kestrelon
