// The raw cube of the Dunmarra camera as built (1024 × 1024 frames, 2500 segments, 125 channels), each figure a
// ratio against a baseline timed in the same repetition (below 1: faster than the baseline).
// - vs_memcpy: copying the raw frame's bytes, the floor of any pass over the frame.
// - vs_remap: cv::remap of the raw frame at the readout's 3 × 125 × 2500 sample positions (float maps,
//   bilinear, one thread): the same gather without the mixing of the spectra into the grid.
// - vs_one_thread: eight threads, each on a measurement of its own, against one thread doing as many calls
//   each; 1 means eight times the one-thread rate.
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/mods/dunmarra/tz730.hpp"

#include "hspex_test/dunmarra_calibration.hpp"
#include "hspex_test/measurement.hpp"
#include "hspex_test/paired_timing.hpp"

#include <cmath>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <pugixml.hpp>

namespace {

using namespace vexlar;
namespace gen = hspex_test::dunmarra;

struct camera {
    gen::form form = gen::d50_realistic();
    std::shared_ptr<mods::IProduct> module;
    cv::Mat frame = gen::raw_frame(form, [](int x, int y) { return 3 * x + 5 * y + 100; });

    camera() {
        pugi::xml_document document;
        document.load_string(gen::product_xml(form).c_str());
        module = mods::dunmarra::TZ730::generate(document.child("product"));
    }
    std::shared_ptr<data::Measurement> measurement() const {
        auto m = hspex_test::measurement({"D50", "D-1"});
        m->addDataElement(form.spec_channel_id, {data::genericdata_from_mat(frame)});
        return m;
    }
};

camera const& the_camera() {
    static camera const made;
    return made;
}

// The readout's sample positions: per segment and offset across it (−1, 0, 1), one row of 125 positions.
std::pair<cv::Mat, cv::Mat> sample_maps(gen::form const& form) {
    std::vector<gen::segment> const segments = gen::segments(form);
    cv::Mat map_x(static_cast<int>(segments.size() * 3), static_cast<int>(form.entries), CV_32FC1);
    cv::Mat map_y(map_x.size(), CV_32FC1);
    for (std::size_t s = 0; s < segments.size(); ++s) {
        gen::segment const& g = segments[s];
        double const dx = g.end_x - g.start_x;
        double const dy = g.end_y - g.start_y;
        double const length = std::hypot(dx, dy);
        for (int o = -1; o <= 1; ++o) {
            int const row = static_cast<int>(s * 3) + o + 1;
            for (std::size_t c = 0; c < form.entries; ++c) {
                double const along = g.scale * static_cast<double>(c) * form.offset_step + *form.readout_offset;
                map_x.at<float>(row, static_cast<int>(c)) =
                    static_cast<float>(g.start_x + along * dx / length - o * dy / length);
                map_y.at<float>(row, static_cast<int>(c)) =
                    static_cast<float>(g.start_y + along * dy / length + o * dx / length);
            }
        }
    }
    return {map_x, map_y};
}

void raw_cube_one_thread(benchmark::State& state) {
    cv::setNumThreads(1);
    camera const& cam = the_camera();
    auto m = cam.measurement();
    auto const maps = sample_maps(cam.form);
    auto const remapped = std::make_shared<cv::Mat>();
    hspex_test::paired(state, [&] { cam.module->cubalize_raw(m, nullptr); },
                       {hspex_test::memcpy_of(cam.frame.data, cam.frame.total() * cam.frame.elemSize()),
                        {"remap", [&, remapped] {
                             cv::remap(cam.frame, *remapped, maps.first, maps.second, cv::INTER_LINEAR,
                                       cv::BORDER_REPLICATE);
                             benchmark::DoNotOptimize(remapped->data);
                         }}});
}

// Eight threads started per repetition, each cubing `calls` times; against one thread's `calls`.
void raw_cube_eight_threads(benchmark::State& state) {
    constexpr int threads = 8;
    constexpr int calls = 8;
    camera const& cam = the_camera();
    std::vector<std::shared_ptr<data::Measurement>> measurements;
    for (int t = 0; t < threads; ++t) measurements.push_back(cam.measurement());
    auto const run = [&](int count) {
        std::vector<std::thread> running;
        for (int t = 0; t < count; ++t)
            running.emplace_back([&, t] {
                for (int k = 0; k < calls; ++k) cam.module->cubalize_raw(measurements[t], nullptr);
            });
        for (auto& thread : running) thread.join();
    };
    hspex_test::paired(state, [&] { run(threads); }, {{"one_thread", [&] { run(1); }}});
}

BENCHMARK(raw_cube_one_thread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(raw_cube_eight_threads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
