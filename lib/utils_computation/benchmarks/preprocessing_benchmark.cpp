// The averaging of a shot's frames (CPU path) and one preprocessing directive, each timed against baselines
// in the same repetition: a memcpy of the input bytes and the equivalent OpenCV calls on one thread. Every side
// is called once before timing (outputs allocated and touched), then the sides alternate in ABBA order so that
// the machine's load and the caches weigh on all alike. The counters are the min and median over repetitions of
// the library's time divided by each baseline's in that repetition (below 1: faster).
#include "hspex_test/paired_timing.hpp"

#include "vexlar/computation/average.hpp"
#include "vexlar/computation/preprocessor.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using vexlar::data::GenericData;
using vexlar::data::shot_data_map;

constexpr int side = 2048;

template <class T>
cv::Mat frame(int seed) {
    cv::Mat matrix(side, side, cv::DataType<T>::type);
    cv::randu(matrix, cv::Scalar(seed), cv::Scalar(200 + seed));
    return matrix;
}

template <class T>
std::shared_ptr<GenericData<T>> in_host_memory(cv::Mat const& matrix) {
    return GenericData<T>::create(matrix, vexlar::data::MemoryFactory::host_args());
}

template <class T>
void average_by_type(benchmark::State& state) {
    std::vector<cv::Mat> inputs;
    shot_data_map shot;
    for (int i = 0; i < state.range(0); ++i) {
        inputs.push_back(frame<T>(i));
        shot["cam"].push_back(in_host_memory<T>(inputs.back()));
    }
    std::vector<unsigned char> copy(inputs.size() * inputs.front().total() * sizeof(T));
    cv::Mat sum(side, side, CV_64F);
    cv::Mat mean;
    hspex_test::paired(state,
                       [&] {
                           auto const averaged = vexlar::computation::average_by_type(shot, false);
                           benchmark::DoNotOptimize(averaged.second.at("cam").front().get());
                       },
                       {{"memcpy",
                         [&] {
                             unsigned char* to = copy.data();
                             for (cv::Mat const& input : inputs) {
                                 std::size_t const bytes = input.total() * sizeof(T);
                                 std::memcpy(to, input.data, bytes);
                                 to += bytes;
                             }
                             benchmark::DoNotOptimize(copy.data());
                         }},
                        {"opencv", [&] {
                             sum.setTo(0);
                             for (cv::Mat const& input : inputs) cv::accumulate(input, sum);
                             sum.convertTo(mean, cv::DataType<T>::type, 1.0 / static_cast<double>(inputs.size()));
                             benchmark::DoNotOptimize(mean.data);
                         }}});
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(copy.size()));
}

BENCHMARK(average_by_type<uint8_t>)->Arg(2)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(average_by_type<uint16_t>)->Arg(2)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(average_by_type<float>)->Arg(2)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(average_by_type<double>)->Arg(2)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// A virtual float frame receiving a cropped, rotated and scaled uint16 frame, a resized copy into a delivered
// frame, and a deletion.
char const* const directive = R"(<preprocessor>
    <virtual_frame datatype="float32" id="vf" width="2048" height="2048"/>
    <copy_frame from_id="cam" to_id="vf">
        <crop x_pos="0" y_pos="0" width="2048" height="1024"/><rotate degrees="90"/><value_scale factor="0.25"/>
    </copy_frame>
    <copy_frame from_id="cam" to_id="small"><resize width="1024" height="1024"/></copy_frame>
    <delete_frame id="raw" allow_overwrite="false"/>
</preprocessor>)";

void preprocessor_apply(benchmark::State& state) {
    pugi::xml_document document;
    document.load_string(directive);
    vexlar::computation::preprocessing::Preprocessor const preprocessor(document.document_element());
    cv::Mat const cam = frame<uint16_t>(0);
    cv::Mat small(1024, 1024, CV_16U);
    shot_data_map const shot{{"cam", {in_host_memory<uint16_t>(cam)}},
                             {"small", {in_host_memory<uint16_t>(small)}},
                             {"raw", {in_host_memory<uint8_t>(frame<uint8_t>(1))}}};
    hspex_test::paired(state,
                       [&] {
                           shot_data_map each = shot;
                           preprocessor.apply(each);
                           benchmark::DoNotOptimize(each.at("vf").front().get());
                       },
                       {{"opencv", [&] {
                             cv::Mat virtual_frame = cv::Mat::zeros(side, side, CV_32F);
                             cv::Mat rotated, widened, scaled, resized;
                             cv::rotate(cam(cv::Rect(0, 0, 2048, 1024)), rotated, cv::ROTATE_90_CLOCKWISE);
                             rotated.convertTo(widened, CV_32F, 1.0);
                             widened.convertTo(scaled, CV_32F, 0.25);
                             scaled.copyTo(virtual_frame(cv::Rect(0, 0, 1024, 2048)));
                             cv::resize(cam, resized, cv::Size(1024, 1024), 1.0, 0.0, cv::INTER_LINEAR);
                             resized.copyTo(small);
                             benchmark::DoNotOptimize(virtual_frame.data);
                             benchmark::DoNotOptimize(small.data);
                         }}});
}

BENCHMARK(preprocessor_apply)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
