// The main of the pixel-operation and preprocessing benchmarks: every GPU path on the device layer's host back
// end, OpenCV on one thread like it.
#include "vexlar/device/device.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

int main(int argc, char** argv) {
    vexlar::device::use_host_backend();
    cv::setNumThreads(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
