/*
 * Checks what the gray, RGB and labeled displays have in common: when they reuse their frame and
 * when they make a new one. The fixture builds each kind from one shared configuration, chosen so
 * that a cube value of 3 or 4 gives three equal bytes of that value in each display. The same
 * expectations therefore hold for each kind, and the test bodies see only the GenDisplay
 * interface.
 */
#include "vexlar/userplugin/display.hpp"

#include "display_fixture.hpp"

#include "vexlar/userplugin/display_gray.hpp"
#include "vexlar/userplugin/display_labeled.hpp"
#include "vexlar/userplugin/display_rgb.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using namespace test;

// A display of each kind whose frame shows the cube's values as bytes.
struct display_kind {
    char const* name;
    std::function<std::unique_ptr<GenDisplay<uint8_t>>(pugi::xml_node const&, storage_type&)> build;
};

// The display classes are templates themselves, so the kind is passed as a template template
// parameter and fixed to float input and byte output here.
template <template <class, class, class> class Display>
display_kind kind(char const* name) {
    return {name, [name](pugi::xml_node const& configuration, storage_type& storage) {
                // The name serves twice: as the element to read and, further down, as the suffix
                // of the test name.
                return std::make_unique<Display<float, float, uint8_t>>(configuration, configuration.child(name), storage);
            }};
}

class every_display : public ::testing::TestWithParam<display_kind> {
protected:
    every_display() {
        document.load_string(R"(<configuration><gray><cube/></gray><rgb><R><cube/></R><G><cube/></G><B><cube/></B></rgb>
            <labeled><cube/><assign channel="3" color="#030303"/><assign channel="4" color="#040404"/></labeled></configuration>)");
        display = GetParam().build(document.child("configuration"), storage);
    }
    // Kind-2 memory, so that the GPU paths of this process succeed.
    static data::Cube cube(std::vector<float> const& values, uint64_t rows) {
        return cube_of(values, rows, 1, hspex_test::optimised_memory);
    }

    // Members are destroyed in reverse order, so the display goes first, before the storage and
    // the document it was built from.
    pugi::xml_document document;
    storage_type storage;
    std::unique_ptr<GenDisplay<uint8_t>> display;
};

TEST_P(every_display, rewrites_its_frame_until_the_format_changes) {
    auto const first = cube({3, 3}, 1);
    auto const frame = display->evaluate(&first, true);
    auto const second = cube({4, 4}, 1);
    // Without this call the second evaluation could return buffered values of the first cube.
    display->invalidateBuffers();
    // Compares pointers: the same frame object is written again, so whoever holds it sees the new
    // values.
    EXPECT_EQ(display->evaluate(&second, false), frame);
    EXPECT_EQ(bytes_of(frame), std::vector<uint8_t>(6, 4));

    auto const taller = cube({3, 3, 3}, 3);
    display->invalidateBuffers();
    auto const changed = display->evaluate(&taller, true);
    // The old frame is still held here, so the new one cannot reuse its address.
    EXPECT_NE(changed, frame);
    EXPECT_EQ((std::vector<uint64_t>{changed->size()[0], changed->size()[1], changed->size()[2]}),
              (std::vector<uint64_t>{1, 3, 3}));
    EXPECT_EQ(bytes_of(changed), std::vector<uint8_t>(9, 3));
    // The replaced frame keeps its last contents for its holders.
    EXPECT_EQ(bytes_of(frame), std::vector<uint8_t>(6, 4));
}

TEST_P(every_display, makes_its_first_frame_also_without_a_format_change) {
    auto const first = cube({3, 4}, 2);
    // No frame exists yet, so one must be made although the flag reports no change.
    auto const frame = display->evaluate(&first, false);
    EXPECT_EQ(bytes_of(frame), (std::vector<uint8_t>{3, 3, 3, 4, 4, 4}));
    EXPECT_EQ(frame->get_array()->getMemoryType(), hspex_test::optimised_memory);
}

INSTANTIATE_TEST_SUITE_P(kinds, every_display,
                         ::testing::Values(kind<GrayDisplay>("gray"), kind<RGBDisplay>("rgb"),
                                           kind<LabeledDisplay>("labeled")),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexlar::userplugin
