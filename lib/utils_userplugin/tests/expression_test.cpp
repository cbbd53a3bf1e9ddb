/*
 * Exercises the caching that Expression gives its nodes, using a probe whose result is the number
 * of its own computations. A call to evaluate passes through evaluate_cached, which runs the
 * computation while the node is dirty; invalidateBuffers makes it dirty again for the next pass.
 * The tests compare result pointers to see whether a buffer was kept, and values and counters to
 * see whether it was recomputed.
 */
#include "vexlar/userplugin/expression.hpp"

#include "hspex_test/arrays.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

// A node that counts its computations and writes their number into a buffer of the cube's columns; it can
// be made to fail, and has an optional operand that it evaluates first.
class probe final : public Expression<float, uint16_t> {
public:
    explicit probe(std::unique_ptr<probe> operand = nullptr) : operand(std::move(operand)) {}

    std::string to_string() const override { return "probe"; }
    result_type evaluate(data::Cube const* cube, bool formatChanged) const override {
        // The operand is evaluated inside the cached computation, so a clean node returns without
        // reaching its operand at all.
        return evaluate_cached([&] {
            if (operand) operand->evaluate(cube, formatChanged);
            if (needs_new_buffer(formatChanged)) {
                std::array<uint64_t, 3> const dims{cube->size()[0], 1, 1};
                // Assigns a new object instead of resizing the old one, so a caller who still
                // holds the earlier result keeps its values.
                buffer = std::make_shared<ExpressionData<float>>(dims.data(), false);
            }
            // Counted before the possible throw, so a failed attempt counts too.
            ++computations;
            if (fail) throw std::runtime_error("probe failed");
            auto* values = buffer->get_array()->get_data();
            std::fill(values, values + buffer->length(), static_cast<float>(computations));
        });
    }
    void invalidateBuffers() const override {
        // The base class knows nothing of operand, so the call has to be forwarded here; otherwise
        // a dirty node would compute from its operand's old result.
        Expression::invalidateBuffers();
        if (operand) operand->invalidateBuffers();
    }

    std::unique_ptr<probe> operand;
    mutable int computations = 0;
    bool fail = false;
};

data::Cube cube_of_columns(uint64_t columns) {
    return data::Cube(std::make_shared<std::vector<uint32_t>>(),
                      hspex_test::array_of<float>(std::vector<float>(columns, 0.0F)));
}

float first_value(expression_interface<float, uint16_t>::result_type const& result) {
    return static_cast<float const*>(result->get_const_anonymous())[0];
}

TEST(expression_cache, a_clean_node_returns_its_buffer_without_evaluating_its_operands) {
    probe node(std::make_unique<probe>());
    auto const cube = cube_of_columns(2);
    auto const first = node.evaluate(&cube, true);
    // A format change alone does not make a clean node compute again.
    auto const again = node.evaluate(&cube, true);
    EXPECT_EQ(again, first);
    EXPECT_EQ(node.computations, 1);
    EXPECT_EQ(node.operand->computations, 1);
}

TEST(expression_cache, invalidation_reaches_the_operands_and_reuses_the_buffer_while_the_format_stays) {
    probe node(std::make_unique<probe>());
    auto const cube = cube_of_columns(2);
    auto const first = node.evaluate(&cube, true);
    node.invalidateBuffers();
    auto const second = node.evaluate(&cube, false);
    EXPECT_EQ(second, first);
    // The pointer is unchanged, but the value went from 1 to 2, so the buffer was rewritten in
    // place.
    EXPECT_EQ(first_value(second), 2.0F);
    EXPECT_EQ(node.operand->computations, 2);
}

TEST(expression_cache, a_format_change_gives_a_new_buffer_and_the_old_one_keeps_its_values) {
    probe node;
    auto const cube = cube_of_columns(2);
    auto const wider = cube_of_columns(3);
    auto const first = node.evaluate(&cube, true);
    node.invalidateBuffers();
    auto const second = node.evaluate(&wider, true);
    EXPECT_NE(second, first);
    EXPECT_EQ(first_value(first), 1.0F);
    EXPECT_EQ(first_value(second), 2.0F);
    EXPECT_EQ(second->size()[0], 3U);
}

TEST(expression_cache, a_failed_evaluation_is_computed_in_full_by_the_next_call) {
    probe node(std::make_unique<probe>());
    auto const cube = cube_of_columns(2);
    node.fail = true;
    EXPECT_THROW(node.evaluate(&cube, true), std::runtime_error);
    node.fail = false;
    // The failed call had already made the buffer and raised the counter to 1. The node stayed
    // dirty, so this call computes without an invalidation and writes 2.
    auto const result = node.evaluate(&cube, false);
    EXPECT_EQ(node.computations, 2);
    EXPECT_EQ(first_value(result), 2.0F);
    EXPECT_EQ(node.operand->computations, 1);  // clean since the first call: not computed again
}

}  // namespace
}  // namespace vexlar::userplugin
