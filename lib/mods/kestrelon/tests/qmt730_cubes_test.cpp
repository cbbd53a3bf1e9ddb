// Dark-subtracted, reflectance and spectral-radiance cubes of the Kestrelon module and the references' flags.
#include "qmt730_fixture.hpp"

#include "vexlar/common/data_enums.hpp"
#include "vexlar/data/PointSpectrumData.h"

#include "vexlar/device/device.hpp"

#include "hspex_test/fresh_process.hpp"
#include "hspex_test/gate.hpp"

#include <array>
#include <cmath>
#include <thread>

namespace vexlar::mods::kestrelon {
namespace {

using namespace testing;

// A reference made by the module: the raw cube of a frame of one value.
std::shared_ptr<data::Measurement> reference_of(QMT730 const& module, gen::calibration const& c, cv::Mat const& frame) {
    // The module writes the raw cube into the measurement it is given. Going through it gives the
    // reference the same streak sums as the frame, including the gain of an even width;
    // made_reference below avoids that.
    auto made = shot(c, frame);
    module.cubalize_raw(made, nullptr);
    return made;
}

std::shared_ptr<data::Measurement> reference_of(QMT730 const& module, gen::calibration const& c, std::uint16_t level) {
    return reference_of(module, c, gen::raw_frame(c, level));
}

// A read-only 16-bit array of the given extents and values.
std::shared_ptr<data::IGenericData const> array16(std::uint64_t columns, std::uint64_t rows, std::uint64_t channels,
                                                  std::vector<std::uint16_t> const& values) {
    auto const made =
        data::GenericData<std::uint16_t>::create(rows, columns, channels, data::MemoryFactory::host_args());
    // Nothing here compares the sizes: the caller must pass exactly columns × rows × channels
    // values, since more would write past the array and fewer would leave elements unset.
    std::copy(values.begin(), values.end(), made->get_data());
    return made->freeze();
}

// A raw cube item of columns × rows points of K3's four channels, one value everywhere.
std::shared_ptr<data::ProcDataGen> cube_item(std::uint64_t columns, std::uint64_t rows, std::uint16_t level) {
    return std::make_shared<data::ProcDataGen>(
        std::make_shared<data::Cube>(std::make_shared<std::vector<std::uint32_t>>(4, 500),
                                     array16(columns, rows, 4, std::vector<std::uint16_t>(columns * rows * 4, level)),
                                     std::uint8_t{0}, std::uint16_t{12}));
}

// A reference holding only a raw cube of K3's grid with one value everywhere.
std::shared_ptr<data::Measurement> made_reference(std::uint16_t level) {
    // Bypasses the module, so the level is stored exactly as given whatever the streak width or
    // sum mode. Cases that need an exact reference value use this one and not reference_of.
    auto made = hspex_test::measurement({"K3", "S-1"});
    made->addDataElement("cube", {cube_item(3, 3, level)});
    return made;
}

// K3's flag layer with `word` at linear grid index `at`.
void set_flag_layer(data::Measurement& reference, std::size_t at, std::uint16_t word) {
    // One word for each of the nine grid points, so `at` must be below 9; 4 is the centre point.
    std::vector<std::uint16_t> words(9, 0);
    words[at] = word;
    reference.addDataElement("cube_info_layer", {array16(3, 3, 1, words)});
}

std::shared_ptr<data::Measurement> dark_subtracted(QMT730 const& module, gen::calibration const& c,
                                                   cv::Mat const& frame, data::Measurement const* dark) {
    // The module works in place on the measurement and reports a refused reference only through
    // the log and the absence of a cube, so callers have to look into the result.
    auto m = shot(c, frame);
    module.cubalize_ds(m, dark, nullptr);
    return m;
}

TEST(QMT730DarkSubtract, FAgainstADarkOf100) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    auto const dark = reference_of(*module, c, 100);
    auto const m = dark_subtracted(*module, c, gen::raw_frame_f(c), dark.get());
    auto const cube = cube_of(*m);
    ASSERT_NE(cube, nullptr);
    EXPECT_EQ(cube->capture_mode, data::CaptureMode::Cube_DarkSubtract);
    EXPECT_EQ(cube->bit_depth, 12);
    auto const array = array_of<std::uint16_t>(*m, "cube");
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->getColumns(), 3u);
    EXPECT_EQ(array->getRows(), 3u);
    EXPECT_EQ(array->getChannels(), 4u);
    // The dark of 100 is already taken off in this formula. Point u = 2, v = 1, channel 3 gives 62
    // + 80 + 16 + 3 = 161, from a raw value of 261. Each index has its own weight, so swapped axes
    // would show.
    for (unsigned u = 0; u < 3; ++u)
        for (unsigned v = 0; v < 3; ++v)
            for (unsigned j = 0; j < 4; ++j) EXPECT_EQ(array->at(u, v, j), 62 + 80 * v + 8 * u + j) << u << v << j;
    EXPECT_EQ(values_of<std::uint16_t>(*m, "cube_info_layer"), std::vector<std::uint16_t>(9, 0));
    EXPECT_FALSE(m->has_tag("Flag_DataUsesPoorReference"));
    // text_of gives an empty string for a missing item, so this also proves that the count is
    // written when it is zero.
    EXPECT_EQ(text_of(*m, "SPEC_RAW_OI_CNT"), "0");
}

// An even width w sums w + 1 samples across the streak and divides by w: a frame of one level a reads
// (w + 1) a / w; an odd width reads a. The dark's cube holds that truncated.
TEST(QMT730DarkSubtract, ElementRule) {
    gen::calibration const k3 = gen::k3();
    // With SpecWidth 5 grid point (u, v) reads rows 13 + 8v … 17 + 8v: one of its five rows at 9, the rest at
    // 10, reads 9.8.
    std::vector<gen::pixel> low_rows;
    // These are the last rows of the three windows 13 to 17, 21 to 25 and 29 to 33. The windows do
    // not overlap, so each holds exactly one low row: (4 × 10 + 9) / 5 = 9.8.
    for (int row : {17, 25, 33})
        for (int column = 0; column < 64; ++column) low_rows.push_back({row, column, 9});
    cv::Mat const one_row_low = gen::with_pixels(gen::raw_frame(k3, 10), low_rows);
    gen::calibration five_wide = k3;
    five_wide.width = 5;
    // Confirms the premise on the generator's side first; otherwise a wrong choice of rows would
    // look like a failure of the module in the second case.
    ASSERT_DOUBLE_EQ(gen::expected_cube(five_wide, one_row_low, 4064)[0], 9.8);
    struct element_case {
        char const* name;
        unsigned width;
        cv::Mat frame;
        std::uint16_t dark;  // frame level
        std::uint16_t element, flags;
    };
    // The comparison with the dark comes before rounding: 9.8 would round to 10 and look equal,
    // yet it is flagged 8, while true equality is not. For width 4 the frame reads 9 × 5 / 4 =
    // 11.25 and the dark 12.5, stored as 12. For width 2 it is 13.5 - 1 = 12.5, and 13 shows that
    // halves round up, not to even.
    for (auto const& e : std::vector<element_case>{
             {"equal", 1, gen::raw_frame(k3, 100), 100, 0, 0},
             {"0.2 below: 9.8 against 10", 5, one_row_low, 10, 0, 8},
             {"0.75 below: 11.25 against 12", 4, gen::raw_frame(k3, 9), 10, 0, 8},
             {"12.5: 13.5 against 1", 2, gen::raw_frame(k3, 9), 1, 13, 0},
         }) {
        SCOPED_TRACE(e.name);
        gen::calibration c = gen::k3();
        c.width = e.width;
        auto const module = module_of(c);
        // The dark is made with the same width as the frame, so both carry the same gain and only
        // the dark is truncated. The temporary reference lives until the call has returned.
        auto const m = dark_subtracted(*module, c, e.frame, reference_of(*module, c, e.dark).get());
        EXPECT_EQ(values_of<std::uint16_t>(*m, "cube"), std::vector<std::uint16_t>(36, e.element));
        EXPECT_EQ(values_of<std::uint16_t>(*m, "cube_info_layer"), std::vector<std::uint16_t>(9, e.flags));
    }
}

TEST(QMT730DarkSubtract, ADifferenceBeyondSixteenBitsIsHeldWithoutAFlag) {
    // The setting holds for the whole process, so the case runs in one of its own. The dark is
    // made by hand because one of level 2 made by the module would itself be summed, to 6. The
    // difference of 70000 is held at 65535, and bit 8 stays reserved for values below the dark.
    HSPEX_IN_FRESH_PROCESS({
        set_settings({{"kestrelon_truncate_spec", "false"}});
        gen::calibration c = gen::k3();
        c.do_sum = true;
        c.width = 3;
        auto const module = module_of(c);
        // Three samples of 23334 sum to 70002: 70000 above a dark of 2.
        auto const m = dark_subtracted(*module, c, gen::raw_frame(c, 23334), made_reference(2).get());
        EXPECT_EQ(values_of<std::uint16_t>(*m, "cube"), std::vector<std::uint16_t>(36, 65535));
        for (std::uint16_t const word : values_of<std::uint16_t>(*m, "cube_info_layer")) EXPECT_EQ(word & 8, 0);
    });
}

TEST(QMT730DarkSubtract, TheDarksFlagLayerIsMergedWhenItFitsTheGrid) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    cv::Mat const frame = gen::raw_frame_f(c);
    // Makes a new dark for each case, so a layer set in one case cannot leak into the next. The
    // change comes after the module has made the raw cube and before the dark is used.
    auto flags_with = [&](auto&& change_dark) {
        auto dark = reference_of(*module, c, 100);
        change_dark(*dark);
        return values_of<std::uint16_t>(*dark_subtracted(*module, c, frame, dark.get()), "cube_info_layer");
    };
    std::vector<std::uint16_t> expected(9, 0);
    expected[4] = 8;
    // The dark's bits are not copied as they are: its word 1 arrives as 8, while its word 2 stays
    // 2. The other eight points must remain 0.
    EXPECT_EQ(flags_with([](data::Measurement& dark) { set_flag_layer(dark, 4, 1); }), expected);
    expected[4] = 2;
    EXPECT_EQ(flags_with([](data::Measurement& dark) { set_flag_layer(dark, 4, 2); }), expected);
    expected[4] = 0;
    // Both layers fit the grid, but two items under the name are ambiguous and neither is merged.
    // If one were, all nine points would read 8.
    EXPECT_EQ(flags_with([](data::Measurement& dark) {
                  dark.addDataElement("cube_info_layer", {array16(3, 3, 1, std::vector<std::uint16_t>(9, 1)),
                                                          array16(3, 3, 1, std::vector<std::uint16_t>(9, 1))});
              }),
              expected);
    // A layer of another size is ignored and the cube is still made, unlike a dark cube of another
    // size, which stops the whole subtraction as the next test shows.
    EXPECT_EQ(flags_with([](data::Measurement& dark) {
                  dark.addDataElement("cube_info_layer", {array16(2, 2, 1, std::vector<std::uint16_t>(4, 1))});
              }),
              expected);
}

TEST(QMT730DarkSubtract, ADarkCubeOffTheGridIsUnknown) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    auto dark = reference_of(*module, c, 100);
    // Only the cube is swapped for one of 2 × 2 points; the reference still comes from the same
    // camera and has the right number of channels.
    dark->addDataElement("cube", {cube_item(2, 2, 100)});
    debug_capture capture;
    // No exception is expected: the refusal is one debug line, and neither a partial cube nor a
    // flag layer may stay behind in the measurement.
    auto const m = dark_subtracted(*module, c, gen::raw_frame_f(c), dark.get());
    EXPECT_TRUE(contains(capture.texts(), "Unknown format for dark."));
    EXPECT_FALSE(m->has_tag("cube"));
    EXPECT_FALSE(m->has_tag("cube_info_layer"));
}

}  // namespace
}  // namespace vexlar::mods::kestrelon

namespace vexlar::mods::kestrelon {
namespace {

using namespace testing;

// `white_dark` may be null; the dark then serves the white as well.
std::shared_ptr<data::Measurement> reflectance(QMT730 const& module, gen::calibration const& c, cv::Mat const& frame,
                                               data::Measurement const* dark, data::Measurement const* white,
                                               data::Measurement const* white_dark) {
    auto m = shot(c, frame);
    module.cubalize_ref(m, dark, white, white_dark, nullptr);
    return m;
}

TEST(QMT730Reflectance, FWithADarkOf100AndAWhiteOf2100) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    auto const dark = reference_of(*module, c, 100), white = reference_of(*module, c, 2100);
    debug_capture capture;
    auto const m = reflectance(*module, c, gen::raw_frame_f(c), dark.get(), white.get(), nullptr);
    auto const cube = cube_of(*m);
    ASSERT_NE(cube, nullptr);
    EXPECT_EQ(cube->capture_mode, data::CaptureMode::Cube_Reflectance);
    EXPECT_EQ(cube->bit_depth, 16);
    auto const array = array_of<std::uint16_t>(*m, "cube");
    ASSERT_NE(array, nullptr);
    // A full white is 10000, so each element is the excess over the dark times 10000 / 2000 = 5.
    // The first is 62 × 5 = 310 and the last 241 × 5 = 1205. The products are whole, so rounding
    // is left to the cases of the next test.
    for (unsigned u = 0; u < 3; ++u)
        for (unsigned v = 0; v < 3; ++v)
            for (unsigned j = 0; j < 4; ++j)
                EXPECT_EQ(array->at(u, v, j), std::lround(1e4 * (62 + 80 * v + 8 * u + j) / 2000)) << u << v << j;
    EXPECT_EQ(array->at(0, 0, 0), 310);
    EXPECT_EQ(array->at(2, 2, 3), 1205);
    EXPECT_EQ(values_of<std::uint16_t>(*m, "cube_info_layer"), std::vector<std::uint16_t>(9, 0));
    auto const texts = capture.texts();
    for (char const* line : {"using white's dark: 0", "start cubalize ref", "end cubalize ref"})
        EXPECT_TRUE(contains(texts, line)) << line;
}

// An even width w reads (w + 1) / w of a frame's level (no capping outside sum mode).
TEST(QMT730Reflectance, ElementRule) {
    struct element_case {
        char const* name;
        unsigned width;
        std::uint16_t frame, dark, white, white_dark;
        std::uint16_t element, flags;  // flags beyond the worker's bit 0
    };
    // The first row is 3 × 10000 / 1 = 30000. A white at or below its dark sets 16 and is not used
    // as a plain divisor: a quotient of 3 / -1 would be negative, yet 65535 is expected. The last
    // two rows sit on either side of the limit. 59584 × 11 / 10 - 7 = 65535.4 rounds to 65535 and
    // fits; 52430 × 5 / 4 - 2 = 65535.5 rounds to 65536, is held at 65535 and sets 32.
    for (auto const& e : std::vector<element_case>{
             {"num 3, den 1", 1, 103, 100, 101, 100, 30000, 0},
             {"white equal to its dark", 1, 103, 100, 100, 100, 4064, 16},
             {"white below its dark", 1, 103, 100, 99, 100, 65535, 16 | 32},
             {"white below its dark, num 0", 1, 100, 100, 99, 100, 0, 8 | 16},
             {"65535.4", 10, 59584, 7, 10000, 0, 65535, 0},
             {"65535.5", 4, 52430, 2, 10000, 0, 65535, 32},
         }) {
        SCOPED_TRACE(e.name);
        gen::calibration c = gen::k3();
        c.width = e.width;
        auto const module = module_of(c);
        // The references are made by hand so that the even widths 10 and 4 raise only the frame;
        // otherwise the white and the dark would be scaled too and the quotients would miss the
        // limit.
        auto const m = reflectance(*module, c, gen::raw_frame(c, e.frame), made_reference(e.dark).get(),
                                   made_reference(e.white).get(), made_reference(e.white_dark).get());
        EXPECT_EQ(values_of<std::uint16_t>(*m, "cube"), std::vector<std::uint16_t>(36, e.element));
        // Bit 0 is masked out because it comes from the making of the raw cube and not from the
        // division tested here.
        for (std::uint16_t const word : values_of<std::uint16_t>(*m, "cube_info_layer")) EXPECT_EQ(word & ~1, e.flags);
    }
}

TEST(QMT730Reflectance, ReferenceFlags) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    cv::Mat const frame = gen::raw_frame_f(c);
    auto const white_dark = reference_of(*module, c, 100);
    struct flag_case {
        char const* name;
        int flagged;  // 0 dark, 1 white, 2 white's dark
        bool with_white_dark;
        std::uint16_t word;
    };
    // Each reference has its own bit: 8 for the dark, 16 for the white's dark and 4 for the white.
    // Without a white's dark the dark plays both parts, so its flag arrives as 8 + 16 = 24.
    for (auto const& e : std::vector<flag_case>{
             {"dark without a white's dark", 0, false, 24},
             {"dark", 0, true, 8},
             {"white's dark", 2, true, 16},
             {"white", 1, true, 4},
         }) {
        SCOPED_TRACE(e.name);
        std::array<std::shared_ptr<data::Measurement>, 3> references{
            reference_of(*module, c, 100), reference_of(*module, c, 2100), reference_of(*module, c, 100)};
        // The references are rebuilt for every case, so exactly one of them is flagged, and only
        // at the centre point.
        set_flag_layer(*references[e.flagged], 4, 1);
        auto const m = reflectance(*module, c, frame, references[0].get(), references[1].get(),
                                   e.with_white_dark ? references[2].get() : nullptr);
        std::vector<std::uint16_t> expected(9, 0);
        expected[4] = e.word;
        EXPECT_EQ(values_of<std::uint16_t>(*m, "cube_info_layer"), expected);
    }

    auto const dark = reference_of(*module, c, 100), white = reference_of(*module, c, 2100);
    std::vector<std::uint16_t> words(9, 0);
    // Points 0, 4 and 8 get the word 8 and points 2 and 6 the word 16, five flagged points in all.
    // The tag counts points, whichever of the two bits is set, and writes the number as text.
    for (std::size_t p : {0, 2, 4, 6, 8}) words[p] = p % 4 == 0 ? 8 : 16;
    dark->addDataElement("cube_info_layer", {array16(3, 3, 1, words)});
    auto const m = reflectance(*module, c, frame, dark.get(), white.get(), white_dark.get());
    EXPECT_EQ(text_of(*m, "Flag_DataUsesPoorReference"), "5");
    EXPECT_FALSE(m->has_tag("Flag_DataIsOverilluminated"));
}

TEST(QMT730Reflectance, AReferenceOffTheGridIsUnknown) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    // The label is the exact wording expected in the log, so the test also shows that the message
    // names the reference at fault and not just that one was refused.
    for (auto const& [placed, label] : {std::pair{0, "dark"}, std::pair{1, "white"}, std::pair{2, "white's dark"}}) {
        SCOPED_TRACE(label);
        std::array<std::shared_ptr<data::Measurement>, 3> references{made_reference(100), made_reference(2100),
                                                                     made_reference(100)};
        // The other two references keep the 3 × 3 grid, so the refusal can come only from this
        // one.
        references[placed]->addDataElement("cube", {cube_item(2, 2, 100)});
        debug_capture capture;
        auto const m =
            reflectance(*module, c, gen::raw_frame_f(c), references[0].get(), references[1].get(), references[2].get());
        EXPECT_TRUE(contains(capture.texts(), std::string("Unknown format for ") + label + "."));
        EXPECT_FALSE(m->has_tag("cube"));
        EXPECT_FALSE(m->has_tag("cube_info_layer"));
    }
}

}  // namespace
}  // namespace vexlar::mods::kestrelon

namespace vexlar::mods::kestrelon {
namespace {

using namespace testing;

// The first item under `name` of a measurement.
std::shared_ptr<data::IData const> item_of(data::Measurement const& m, std::string const& name) {
    // The name must exist and hold at least one item: at throws for an unknown name, and front on
    // an empty list is undefined. The returned pointer shares ownership, so the item outlives a
    // temporary measurement.
    return m.getData().at(name).front();
}

// A spectral-radiance reference of K3 made by the module: "SpRad" of 1100, "SpRadDark" of 100 and "SpRadCal".
std::shared_ptr<data::Measurement> radiance_reference(QMT730 const& module, gen::calibration const& c,
                                                      double integration_time, std::vector<float> const& spectrum,
                                                      bool with_dark = true) {
    auto made = hspex_test::measurement({c.display_name, c.serial_number}, integration_time);
    // The cube is taken from a raw reference and stored under another name. With 100 for the dark,
    // the divisor of the radiance is 1100 - 100 = 1000 in every channel.
    made->addDataElement("SpRad", {item_of(*reference_of(module, c, 1100), "cube")});
    if (with_dark) made->addDataElement("SpRadDark", {item_of(*reference_of(module, c, 100), "cube")});
    // There are as many wavelengths as values, so a spectrum of three is consistent in itself and
    // can fail only against the module's four channels.
    made->addDataElement("SpRadCal", {std::make_shared<data::PointSpectrumData>(
                                         std::vector<std::uint32_t>(spectrum.size(), 500), spectrum, 10.0, 1.0)});
    return made;
}

std::shared_ptr<data::Measurement> radiance(QMT730 const& module, gen::calibration const& c, cv::Mat const& frame,
                                            data::Measurement const* sprad) {
    auto m = shot(c, frame);
    // Dark and white are made anew on each call, with fixed levels, so only the frame and the
    // radiance reference vary between the tests. They live until the call returns.
    module.cubalize_sprad(m, reference_of(module, c, 100).get(), reference_of(module, c, 2100).get(), sprad, nullptr);
    return m;
}

TEST(QMT730SpectralRadiance, FAgainstTheReferences) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    auto const m = radiance(*module, c, gen::raw_frame_f(c), radiance_reference(*module, c, 10.0, {1, 2, 3, 4}).get());
    auto const cube = cube_of(*m);
    ASSERT_NE(cube, nullptr);
    EXPECT_EQ(cube->capture_mode, data::CaptureMode::Cube_SpectralRadiance);
    EXPECT_EQ(cube->bit_depth, 32);
    auto const array = std::dynamic_pointer_cast<data::GenericData<float const> const>(cube->data);
    ASSERT_NE(array, nullptr);
    // The excess over the dark is multiplied by the channel's spectrum value, j + 1, and divided
    // by 1000. Point u = 1, v = 2, channel 3 gives 233 × 4 / 1000 = 0.932. All references are
    // uniform, so their flat fields are 1 and do not appear.
    for (unsigned u = 0; u < 3; ++u)
        for (unsigned v = 0; v < 3; ++v)
            for (unsigned j = 0; j < 4; ++j)
                EXPECT_NEAR(array->at(u, v, j), (62.0 + 80 * v + 8 * u + j) * (j + 1) / 1000, 1e-6) << u << v << j;
    EXPECT_NEAR(array->at(0, 0, 0), 0.062, 1e-6);
    EXPECT_EQ(values_of<std::uint16_t>(*m, "cube_info_layer"), std::vector<std::uint16_t>(9, 0));

    auto const doubled =
        radiance(*module, c, gen::raw_frame_f(c), radiance_reference(*module, c, 20.0, {1, 2, 3, 4}).get());
    auto const twice = std::dynamic_pointer_cast<data::GenericData<float const> const>(cube_of(*doubled)->data);
    // The result grows in proportion to the reference's integration time. Doubling a binary float
    // loses no digits, so exact equality can be asked for here, unlike above.
    for (std::uint64_t e = 0; e < 36; ++e) EXPECT_EQ(twice->get_data()[e], 2 * array->get_data()[e]) << e;
}

TEST(QMT730SpectralRadiance, BelowTheDarkIsZeroAndFlagged) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    // 90 against a dark of 100 would give a negative radiance. It is held at 0, although the float
    // cube could store it, and every point is flagged 8.
    auto const m =
        radiance(*module, c, gen::raw_frame(c, 90), radiance_reference(*module, c, 10.0, {1, 2, 3, 4}).get());
    EXPECT_EQ(values_of<float>(*m, "cube"), std::vector<float>(36, 0.0f));
    EXPECT_EQ(values_of<std::uint16_t>(*m, "cube_info_layer"), std::vector<std::uint16_t>(9, 8));
}

TEST(QMT730SpectralRadiance, ACorruptedReferenceGivesNoCube) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    auto const off_grid = radiance_reference(*module, c, 10.0, {1, 2, 3, 4});
    off_grid->addDataElement("SpRad", {cube_item(2, 2, 1100)});
    auto const dark_off_grid = radiance_reference(*module, c, 10.0, {1, 2, 3, 4});
    // As many values as the grid holds, in nine columns of one row.
    dark_off_grid->addDataElement("SpRadDark", {cube_item(9, 1, 100)});
    struct corrupted_case {
        char const* name;
        std::shared_ptr<data::Measurement> reference;
        char const* debug_line;
    };
    // Each case must log the general line; only the two off the grid also name the array at fault.
    // The nine by one dark has the grid's 36 values, so it is refused for its shape and not for
    // its length.
    for (auto const& e : std::vector<corrupted_case>{
             {"three values", radiance_reference(*module, c, 10.0, {1, 2, 3}), nullptr},
             {"no SpRadDark", radiance_reference(*module, c, 10.0, {1, 2, 3, 4}, false), nullptr},
             {"SpRad off the grid", off_grid, "Unknown format for sprad."},
             {"SpRadDark off the grid", dark_off_grid, "Unknown format for sprad's dark."},
             {"no reference", nullptr, nullptr},
         }) {
        SCOPED_TRACE(e.name);
        debug_capture capture;
        auto const m = radiance(*module, c, gen::raw_frame_f(c), e.reference.get());
        EXPECT_TRUE(contains(capture.texts(), "Corrupted spectral radiance."));
        // Cases without a line of their own hold null, which must not be turned into the string
        // that contains expects.
        if (e.debug_line != nullptr) {
            EXPECT_TRUE(contains(capture.texts(), e.debug_line));
        }
        EXPECT_FALSE(m->has_tag("cube"));
    }
}

}  // namespace
}  // namespace vexlar::mods::kestrelon

namespace vexlar::mods::kestrelon {
namespace {

using namespace testing;

// The references of one reflectance and radiance set, made by the module.
struct reference_set {
    // The radiance reference is the same for any levels, so two sets differ only in their dark and
    // white. The set owns its references and must outlive the calls that get raw pointers to them.
    reference_set(QMT730 const& module, gen::calibration const& c, std::uint16_t dark_level, std::uint16_t white_level)
        : dark(reference_of(module, c, dark_level)),
          white(reference_of(module, c, white_level)),
          sprad(radiance_reference(module, c, 10.0, {1, 2, 3, 4})) {}
    std::shared_ptr<data::Measurement> dark, white, sprad;
};

// The cube and flag layer of each corrected mode, as floats.
std::vector<std::vector<float>> corrected_cubes(QMT730 const& module, gen::calibration const& c, cv::Mat const& frame,
                                                reference_set const& references) {
    // Each mode stores its result under the same names, so each needs its own measurement; sharing
    // one would mix up the results.
    auto ds = shot(c, frame), ref = shot(c, frame), rad = shot(c, frame);
    module.cubalize_ds(ds, references.dark.get(), nullptr);
    module.cubalize_ref(ref, references.dark.get(), references.white.get(), nullptr, nullptr);
    module.cubalize_sprad(rad, references.dark.get(), references.white.get(), references.sprad.get(), nullptr);
    std::vector<std::vector<float>> made;
    // The order of the result is fixed, and callers index it: 0 to 2 are the dark-subtracted,
    // reflectance and radiance cubes, 3 to 5 their flag layers. Every 16-bit value fits a float
    // exactly, so comparing floats loses nothing.
    for (auto const* m : {ds.get(), ref.get()}) {
        auto const values = values_of<std::uint16_t>(*m, "cube");
        made.emplace_back(values.begin(), values.end());
    }
    made.push_back(values_of<float>(*rad, "cube"));
    for (auto const* m : {ds.get(), ref.get(), rad.get()}) {
        auto const words = values_of<std::uint16_t>(*m, "cube_info_layer");
        made.emplace_back(words.begin(), words.end());
    }
    return made;
}

TEST(QMT730Corrected, TheHostBackEndGivesTheSameCubes) {
    gen::calibration const c = gen::k3();
    // Builds the module and its references anew on every call, so the second run carries over
    // nothing made before the back end was switched.
    auto const cubes = [&] {
        auto const module = module_of(c);
        return corrected_cubes(*module, c, gen::raw_frame_f(c), reference_set(*module, c, 100, 2100));
    };
    auto const without = cubes();
    // values_of gives an empty vector when there is no cube. Without this check, two runs that
    // both failed would compare as equal.
    for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(without[i].size(), 36u) << i;
    HSPEX_IN_FRESH_PROCESS({
        device::use_host_backend();
        EXPECT_EQ(cubes(), without);
    });
}

TEST(QMT730Corrected, ThreadsWithAlternatingReferencesGetTheSingleThreadedCubes) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    cv::Mat const frame = gen::raw_frame_f(c);
    // Both sets go through one module, so its cached correction has to follow the references of
    // each call.
    std::array<reference_set, 2> const sets{reference_set(*module, c, 100, 2100), reference_set(*module, c, 50, 3000)};
    std::array<std::vector<std::vector<float>>, 2> const expected{corrected_cubes(*module, c, frame, sets[0]),
                                                                  corrected_cubes(*module, c, frame, sets[1])};
    // If the two radiance cubes were equal, a thread that got the other set's correction would
    // pass unnoticed. Darks of 50 and 100 alone already change the excess of the first element
    // from 112 to 62.
    ASSERT_NE(expected[0][2], expected[1][2]);
    hspex_test::gate start;
    // Sized before the threads start and never resized, so each thread appends to its own inner
    // vector without a lock.
    std::vector<std::vector<bool>> matches(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < matches.size(); ++t) {
        // `t` is captured by value because the loop changes it while the threads run; everything
        // else is shared by reference and outlives the joins below.
        threads.emplace_back([&, t] {
            start.pass();
            for (std::size_t n = 0; n < 20; ++n) {
                // In any round half of the threads use one set and half the other, and each thread
                // changes sets every round: thread 3 takes 1, 0, 1 and so on.
                std::size_t const which = (t + n) % 2;
                matches[t].push_back(corrected_cubes(*module, c, frame, sets[which]) == expected[which]);
            }
        });
    }
    start.open();
    // All threads must be joined before the matches are read. Comparing with twenty true values
    // also catches a thread that did fewer rounds.
    for (auto& thread : threads) thread.join();
    for (auto const& made : matches) EXPECT_EQ(made, std::vector<bool>(20, true));
}

}  // namespace
}  // namespace vexlar::mods::kestrelon
