// One algorithm object serving eight threads at once gives each the result of a call on its own.
#include "hspex_test/gate.hpp"
#include "sharpening.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vexlar::pansharpening {
namespace {

using namespace hspex_test;

struct outcome {
    std::vector<double> values;
    std::vector<double> pan;
    std::vector<std::string> names;

    bool operator==(outcome const&) const = default;
};

outcome run(IPanSharpeningAlgorithm const& algorithm, call const& request) {
    auto const result = request.on(algorithm);
    return {numbers(result.cube), numbers(result.pan), result.channel_names};
}

// A cube of `channels` channels, 12 × 10, with varied values.
IGenericData const* varied_cube(images& in, int channels) {
    std::vector<uint16_t> values;
    for (int i = 0; i < 12 * 10 * channels; ++i) values.push_back(static_cast<uint16_t>(100 + (i * 37) % 900));
    return in.image<uint16_t>(values, 12, 10);
}

// A selection behind a varied pan (so that macro-pixel weights vary) for the algorithms that put the pan in front;
// an RGB blend for alpha blending.
call request_for(int kind, images& in) {
    if (kind == 3)
        return call{.wavelengths = {450, 550, 650},
                    .cube = varied_cube(in, 3),
                    .pan = in.uniform<uint16_t>(700, 30, 24),
                    .multiplier = 1.5f,
                    .opacity = 0.3};
    std::vector<float> ratio_values;
    std::vector<uint16_t> pan_values;
    for (int i = 0; i < 30 * 24; ++i) {
        ratio_values.push_back(0.5f + static_cast<float>(i % 7) / 8);
        pan_values.push_back(static_cast<uint16_t>(200 + (i * 53) % 4000));
    }
    return call{.wavelengths = {450, 500, 550, 600, 650},
                .selection = "450-600",
                .cube = varied_cube(in, 5),
                .pan = in.image<uint16_t>(pan_values, 30, 24),
                .pan_ratio = in.ratio(ratio_values, 30, 24),
                .pan_scale = 1.0,
                .multiplier = 1.5f,
                .add_pan = true};
}

class eight_threads : public ::testing::TestWithParam<int> {};

TEST_P(eight_threads, each_get_the_serial_result) {
    images in;
    call const request = request_for(GetParam(), in);
    auto const shared = algorithm(GetParam(), 1);
    outcome const serial = run(*shared, request);
    ASSERT_FALSE(serial.values.empty());

    gate start;
    std::vector<std::future<outcome>> results;
    for (int i = 0; i < 8; ++i)
        results.push_back(std::async(std::launch::async, [&] {
            start.pass();
            return run(*shared, request);
        }));
    start.open();
    for (auto& result : results) EXPECT_EQ(result.get(), serial);
}

INSTANTIATE_TEST_SUITE_P(every_algorithm, eight_threads, ::testing::Values(0, 1, 2, 3));

}  // namespace
}  // namespace vexlar::pansharpening
