// The CPU element-wise arithmetic with broadcasting of plug-in operators.
#include "vexlar/computation/average.hpp"

#include "hspex_test/arrays.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vexlar::computation {
namespace {

using hspex_test::array_of;
using hspex_test::values_of;
using math = GenericDataHelper<float>::math;
using operation = void (*)(data::GenericData<float>*, data::GenericData<float> const* const*, std::uint8_t);

// operation(out, {first, second}) into an output of rows × (first's elements / rows / channels) × channels.
std::vector<float> folded(operation op, std::shared_ptr<data::GenericData<float>> const& out,
                          data::GenericData<float> const& first, data::GenericData<float> const& second) {
    // The operand order matters for subtraction, division, power and logarithm: the second is
    // applied to the first.
    data::GenericData<float> const* operands[] = {&first, &second};
    op(out.get(), operands, 2);
    return values_of<float>(*out);
}

// `count` values starting at `first`, `step` apart.
std::vector<float> ramp(int count, float first = 0, float step = 1) {
    std::vector<float> values(count);
    for (int i = 0; i < count; ++i) values[i] = first + step * static_cast<float>(i);
    return values;
}

// Runs five shapes of the second operand against the same first operand. The expected values are
// computed from the pixel and channel index alone, so they do not depend on the library's own
// indexing.
TEST(arithmetic, broadcasts_the_second_operand_by_its_shape) {
    // 2 × 2 × 3 as small as the shapes get, and 2 × 19 × 3 for loops with a vector body and a tail.
    for (int const pixels : {4, 38}) {
        SCOPED_TRACE(pixels);
        // Two rows and three channels are given and the columns follow from the number of values:
        // 12 values make 2 columns and 114 make 19.
        auto const first = array_of<float>(ramp(3 * pixels), 2, 3);  // element (p, c) = 3p + c
        struct broadcast_case {
            char const* name;
            operation op;
            std::shared_ptr<data::GenericData<float>> second;
            float (*expected)(int p, int c);
        };
        // For pixel 1 and channel 2 the first operand holds 5: the per-pixel case adds 20 to give
        // 25, and the per-channel case multiplies by 3 to give 15. In the case of the first pixel
        // of a row, the operand has two pixels but only {1, 2, 3} may be used; 100, 200 or 300 in
        // a result would show that the second pixel was read.
        broadcast_case const cases[] = {
            {"scalar", math::subtract<float>, array_of<float>({2}), [](int p, int c) { return 3.0F * p + c - 2; }},
            {"per pixel", math::add<float>, array_of<float>(ramp(pixels, 10, 10), 2),
             [](int p, int c) { return 3.0F * p + c + 10.0F * (p + 1); }},
            {"per channel", math::multiply<float>, array_of<float>({1, 2, 3}, 1, 3),
             [](int p, int c) { return (3.0F * p + c) * (c + 1); }},
            {"first pixel of a row", math::add<float>, array_of<float>({1, 2, 3, 100, 200, 300}, 1, 3),
             [](int p, int c) { return 3.0F * p + c + (c + 1); }},
            {"full", math::divide<float>, array_of<float>(std::vector<float>(3 * pixels, 2), 2, 3),
             [](int p, int c) { return (3.0F * p + c) / 2; }},
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            // No case expects -7, so an element that was never written stands out.
            auto const out = array_of<float>(std::vector<float>(3 * pixels, -7.0F), 2, 3);
            auto const values = folded(c.op, out, *first, *c.second);
            for (int p = 0; p < pixels; ++p)
                for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(values[p * 3 + ch], c.expected(p, ch)) << p << ", " << ch;
        }
    }
}

// The logarithm takes its base from the second operand, so 8 and 2 give 3. Division by zero
// follows IEEE arithmetic and gives infinity instead of raising.
TEST(arithmetic, computes_each_operation_in_single_precision) {
    struct value_case {
        char const* name;
        operation op;
        float first;
        float second;
        float expected;
    };
    value_case const cases[] = {
        {"divide by zero", math::divide<float>, 1, 0, std::numeric_limits<float>::infinity()},
        {"logarithm", math::logarithm<float>, 8, 2, 3.0F},
        {"power", math::power<float>, 2, 0.5F, 1.41421354F},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(folded(c.op, array_of<float>({0}), *array_of<float>({c.first}), *array_of<float>({c.second})),
                  std::vector<float>{c.expected});
    }
    // The first operand is broadcast too: a single 10 minus {1, 2} gives {9, 8}.
    EXPECT_EQ(folded(math::subtract<float>, array_of<float>({0, 0}), *array_of<float>({10}), *array_of<float>({1, 2})),
              (std::vector<float>{9, 8}));
}

// With a single operand there is nothing to combine, so even division or logarithm must return the
// values as they are.
TEST(arithmetic, one_operand_is_copied_broadcast_whatever_the_operation) {
    operation const operations[] = {math::add<float>,    math::subtract<float>, math::multiply<float>,
                                    math::divide<float>, math::power<float>,    math::logarithm<float>};
    auto const spectrum = array_of<float>({4, 5, 6}, 1, 3);
    for (operation const op : operations) {
        // Six values in one row of three channels make two pixels, so the one-pixel spectrum has
        // to be repeated once.
        auto const out = array_of<float>(std::vector<float>(6, -7.0F), 1, 3);  // 2 × 1 × 3
        data::GenericData<float> const* const operands[] = {spectrum.get()};
        op(out.get(), operands, 1);
        EXPECT_EQ(values_of<float>(*out), (std::vector<float>{4, 5, 6, 4, 5, 6}));
    }
}

TEST(arithmetic, an_operand_with_fewer_pixels_and_channels_is_read_as_its_first_element) {
    // Output 2 × 2 × 1 and operand 2 of 2 × 1 × 1: fewer pixels, so its one channel, element 0, throughout.
    auto const out = array_of<float>(std::vector<float>(4, -7.0F), 2);
    // 10 is added throughout, from 1 + 10 = 11 to 4 + 10 = 14; the 20 must not reach any result.
    EXPECT_EQ(folded(math::add<float>, out, *array_of<float>({1, 2, 3, 4}, 2), *array_of<float>({10, 20})),
              (std::vector<float>{11, 12, 13, 14}));
}

TEST(arithmetic, no_operand_leaves_the_output_and_a_missing_list_is_refused) {
    auto const out = array_of<float>({5, 6});
    // A null list is acceptable as long as the count is zero.
    math::add<float>(out.get(), nullptr, 0);
    EXPECT_EQ(values_of<float>(*out), (std::vector<float>{5, 6}));
    try {
        math::add<float>(out.get(), nullptr, 2);
        FAIL() << "no refusal";
    } catch (common::exception_invalid_argument const& error) {
        // Compares the message id, so the check does not depend on the language of the message.
        EXPECT_EQ(get_msgid(error.message), "Operands missing.");
    }
    // The refusal has to come before anything is written to the output.
    EXPECT_EQ(values_of<float>(*out), (std::vector<float>{5, 6}));
}

}  // namespace
}  // namespace vexlar::computation
