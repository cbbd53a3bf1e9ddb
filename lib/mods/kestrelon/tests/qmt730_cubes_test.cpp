// Dark-subtracted, reflectance and spectral-radiance cubes of the Kestrelon module and the references' flags.
#include "qmt730_fixture.hpp"

#include "vexlar/common/data_enums.hpp"

#include "hspex_test/fresh_process.hpp"

namespace vexlar::mods::kestrelon {
namespace {

using namespace testing;

// A reference made by the module: the raw cube of a frame of one value.
std::shared_ptr<data::Measurement> reference_of(QMT730 const& module, gen::calibration const& c, cv::Mat const& frame) {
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
    auto const made = data::GenericData<std::uint16_t>::create(rows, columns, channels,
                                                               data::MemoryFactory::host_args());
    std::copy(values.begin(), values.end(), made->get_data());
    return made->freeze();
}

// K3's flag layer with `word` at linear grid index `at`.
void set_flag_layer(data::Measurement& reference, std::size_t at, std::uint16_t word) {
    std::vector<std::uint16_t> words(9, 0);
    words[at] = word;
    reference.addDataElement("cube_info_layer", {array16(3, 3, 1, words)});
}

std::shared_ptr<data::Measurement> dark_subtracted(QMT730 const& module, gen::calibration const& c, cv::Mat const& frame,
                                                   data::Measurement const* dark) {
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
    for (unsigned u = 0; u < 3; ++u)
        for (unsigned v = 0; v < 3; ++v)
            for (unsigned j = 0; j < 4; ++j) EXPECT_EQ(array->at(u, v, j), 62 + 80 * v + 8 * u + j) << u << v << j;
    EXPECT_EQ(values_of<std::uint16_t>(*m, "cube_info_layer"), std::vector<std::uint16_t>(9, 0));
    EXPECT_FALSE(m->has_tag("Flag_DataUsesPoorReference"));
    EXPECT_EQ(text_of(*m, "SPEC_RAW_OI_CNT"), "0");
}

// Width w sums w + 1 samples across the streak and divides by w: a frame of one level a reads (w + 1) a / w.
TEST(QMT730DarkSubtract, ElementRule) {
    struct element_case {
        char const* name;
        unsigned width;
        std::uint16_t frame, dark;  // frame levels
        std::uint16_t element, flags;
    };
    for (auto const& e : std::vector<element_case>{
             {"equal", 1, 100, 100, 0, 0},
             {"0.4 below: 9.6 against 10", 5, 8, 9, 0, 8},
             {"12.5: 13.5 against 1", 2, 9, 1, 13, 0},
         }) {
        SCOPED_TRACE(e.name);
        gen::calibration c = gen::k3();
        c.width = e.width;
        auto const module = module_of(c);
        auto const m = dark_subtracted(*module, c, gen::raw_frame(c, e.frame), reference_of(*module, c, e.dark).get());
        EXPECT_EQ(values_of<std::uint16_t>(*m, "cube"), std::vector<std::uint16_t>(36, e.element));
        EXPECT_EQ(values_of<std::uint16_t>(*m, "cube_info_layer"), std::vector<std::uint16_t>(9, e.flags));
    }
}

TEST(QMT730DarkSubtract, ADifferenceBeyondSixteenBitsIsHeldWithoutAFlag) {
    HSPEX_IN_FRESH_PROCESS({
        set_settings({{"kestrelon_truncate_spec", "false"}});
        gen::calibration c = gen::k3();
        c.do_sum = true;
        c.width = 3;
        auto const module = module_of(c);
        // Three samples of 23334 sum to 70002.
        auto const m = dark_subtracted(*module, c, gen::raw_frame(c, 23334), reference_of(*module, c, 0).get());
        EXPECT_EQ(values_of<std::uint16_t>(*m, "cube"), std::vector<std::uint16_t>(36, 65535));
        for (std::uint16_t const word : values_of<std::uint16_t>(*m, "cube_info_layer")) EXPECT_EQ(word & 8, 0);
    });
}

TEST(QMT730DarkSubtract, TheDarksFlagLayerIsMergedWhenItFitsTheGrid) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    cv::Mat const frame = gen::raw_frame_f(c);
    auto flags_with = [&](auto&& change_dark) {
        auto dark = reference_of(*module, c, 100);
        change_dark(*dark);
        return values_of<std::uint16_t>(*dark_subtracted(*module, c, frame, dark.get()), "cube_info_layer");
    };
    std::vector<std::uint16_t> expected(9, 0);
    expected[4] = 8;
    EXPECT_EQ(flags_with([](data::Measurement& dark) { set_flag_layer(dark, 4, 1); }), expected);
    expected[4] = 2;
    EXPECT_EQ(flags_with([](data::Measurement& dark) { set_flag_layer(dark, 4, 2); }), expected);
    expected[4] = 0;
    EXPECT_EQ(flags_with([](data::Measurement& dark) {
                  dark.addDataElement("cube_info_layer", {array16(3, 3, 1, std::vector<std::uint16_t>(9, 1)),
                                                          array16(3, 3, 1, std::vector<std::uint16_t>(9, 1))});
              }),
              expected);
    EXPECT_EQ(flags_with([](data::Measurement& dark) {
                  dark.addDataElement("cube_info_layer", {array16(2, 2, 1, std::vector<std::uint16_t>(4, 1))});
              }),
              expected);
}

TEST(QMT730DarkSubtract, ADarkCubeOffTheGridIsUnknown) {
    gen::calibration const c = gen::k3();
    auto const module = module_of(c);
    auto dark = reference_of(*module, c, 100);
    auto const cube = std::make_shared<data::Cube>(std::make_shared<std::vector<std::uint32_t>>(4, 500),
                                                   array16(2, 2, 4, std::vector<std::uint16_t>(16, 100)),
                                                   std::uint8_t{0}, std::uint16_t{12});
    dark->addDataElement("cube", {std::make_shared<data::ProcDataGen>(cube)});
    debug_capture capture;
    auto const m = dark_subtracted(*module, c, gen::raw_frame_f(c), dark.get());
    EXPECT_TRUE(contains(capture.texts(), "Unknown format for dark."));
    EXPECT_FALSE(m->has_tag("cube"));
    EXPECT_FALSE(m->has_tag("cube_info_layer"));
}

}  // namespace
}  // namespace vexlar::mods::kestrelon
