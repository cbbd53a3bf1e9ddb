// The main of the plug-in benchmarks: the library's CPU paths (CUDA forbidden before its first use), OpenCV
// on one thread like them.
#include "vexlar/common/settings_file.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

int main(int argc, char** argv) {
    vexlar::common::settings_file::instance("").force_property("force_gpu_mode", "false");
    cv::setNumThreads(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
