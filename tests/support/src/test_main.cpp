#include "vexlar/common/shutdown.hpp"
#include "vexlar/device/device.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#ifdef HSPEX_SANITIZE_THREAD
#include <opencv2/core/utility.hpp>
#endif

namespace {

// Gives the test process a temporary folder of its own (as TMPDIR), so that tests naming files in the
// temporary folder never meet those of another test program or checkout running at the same time.
class private_temp_directory {
public:
    private_temp_directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "hspex_tests_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        directory = pattern;
        ::setenv("TMPDIR", directory.c_str(), 1);
    }
    ~private_temp_directory() {
        std::error_code ignored;
        if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
    }

private:
    std::filesystem::path directory;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Fresh-process cases re-run the program instead of forking a process that may already hold threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No GPU here: every GPU path runs on the device layer's host back end.
    vexlar::device::use_host_backend();
#ifdef HSPEX_SANITIZE_THREAD
    // OpenCV's loops run on the calling threads, which the sanitizer sees: on oneTBB, which is not instrumented,
    // it would see neither their hand-offs nor the races around them.
    cv::setNumThreads(1);
#endif
    private_temp_directory const temp;
    int const failed = RUN_ALL_TESTS();
    // The library's threads end before any static object goes, as the library's exit handler makes them end for
    // programs of the C interface: the test programs use the modules directly.
    vexlar::common::end_library_threads();
    return failed;
}
