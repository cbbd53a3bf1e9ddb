// The Kestrelon module's raw and reflectance cubes of one measurement of the realistic form (references made
// once), on one thread, against memcpy of the raw frame's bytes and against cv::remap of the raw frame at every
// sample that the extraction reads (float maps, bilinear, one thread): the extraction is such a gather.
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/mods/kestrelon/qmt730.hpp"

#include "hspex_test/kestrelon_calibration.hpp"
#include "hspex_test/measurement.hpp"
#include "hspex_test/paired_timing.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

namespace gen = hspex_test::kestrelon;
namespace data = vexlar::data;
using vexlar::mods::kestrelon::QMT730;

struct realistic_setup {
    realistic_setup() {
        document.load_string(gen::init_xml(c).c_str());
        module = std::dynamic_pointer_cast<QMT730>(QMT730::generate(document.child("configuration").child("product")));
        dark = raw_cube(gen::raw_frame(c, 100));
        white = raw_cube(gen::raw_frame(c, 2100));
    }
    std::shared_ptr<data::Measurement> shot(cv::Mat const& frame) const {
        auto made = hspex_test::measurement({c.display_name, c.serial_number});
        made->addDataElement(c.spec_channel_id, {data::genericdata_from_mat(frame)});
        return made;
    }
    std::shared_ptr<data::Measurement> raw_cube(cv::Mat const& frame) const {
        auto made = shot(frame);
        module->cubalize_raw(made, nullptr);
        return made;
    }

    gen::calibration const c = gen::realistic();
    cv::Mat const frame = gen::raw_frame_linear(c);
    pugi::xml_document document;
    std::shared_ptr<QMT730> module;
    std::shared_ptr<data::Measurement> dark, white;
};

realistic_setup const& setup() {
    static realistic_setup const made;
    return made;
}

// cv::remap of the frame at every sample position, one row of samples per point spectrum.
std::vector<hspex_test::baseline> baselines(realistic_setup const& s) {
    cv::setNumThreads(1);
    std::vector<cv::Point2f> const samples = gen::sample_positions(s.c);
    int const per_point = static_cast<int>(samples.size() / (s.c.points.size() - 1));
    auto const columns = std::make_shared<cv::Mat>(static_cast<int>(s.c.points.size() - 1), per_point, CV_32FC1);
    auto const rows = std::make_shared<cv::Mat>(columns->size(), CV_32FC1);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        columns->ptr<float>()[i] = samples[i].x;
        rows->ptr<float>()[i] = samples[i].y;
    }
    auto const gathered = std::make_shared<cv::Mat>();
    hspex_test::baseline remap{"remap", [frame = s.frame, columns, rows, gathered] {
                                   cv::remap(frame, *gathered, *columns, *rows, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
                                   benchmark::DoNotOptimize(gathered->data);
                               }};
    return {hspex_test::memcpy_of(s.frame.data, s.frame.total() * s.frame.elemSize()), remap};
}

void kestrelon_raw_cube(benchmark::State& state) {
    realistic_setup const& s = setup();
    auto m = s.shot(s.frame);
    hspex_test::paired(
        state, [&] { s.module->cubalize_raw(m, nullptr); }, baselines(s));
}

void kestrelon_reflectance_cube(benchmark::State& state) {
    realistic_setup const& s = setup();
    auto m = s.shot(s.frame);
    hspex_test::paired(
        state, [&] { s.module->cubalize_ref(m, s.dark.get(), s.white.get(), nullptr, nullptr); }, baselines(s));
}

BENCHMARK(kestrelon_raw_cube)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(kestrelon_reflectance_cube)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
