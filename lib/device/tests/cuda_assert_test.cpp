/*
 * Checks that cudaAssert() passes on success, reports a failure on stderr and in the log before
 * throwing, picks up an error left pending on the thread, and exits when told to abort.
 */
#include "vexlar/device/check.hpp"

#include "vexlar/common/exceptions.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <gtest/gtest.h>

using namespace vexlar;
using namespace vexlar::common;
using hspex_test::scoped_capture;
using entry = hspex_test::capturing_sink::entry;

TEST(CudaAssert, SuccessReturnsAndLeavesNothingPending) {
    EXPECT_NO_THROW(cuda::cudaAssert(device::success, "f.cu", 1, false));
    EXPECT_EQ(device::get_last_error(), device::success);
}

TEST(CudaAssert, FailureIsReportedAndRaised) {
    scoped_capture capture;
    testing::internal::CaptureStderr();
    EXPECT_THROW(cuda::cudaAssert(device::error_memory_allocation, "kernel.cu", 42, false),
                 exception_cuda_general_failure);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\tGPUassert: out of memory kernel.cu 42\n");
    // The log line lacks the leading tab that the stderr line has.
    EXPECT_EQ(capture.entries(), (std::vector<entry>{{level::error, "GPUassert: out of memory kernel.cu 42\n", ""}}));
}

TEST(CudaAssert, SuccessDoesNotHideAPendingError) {
    // Stands in for an earlier asynchronous failure: the success passed below is replaced by this
    // code, whose text is then reported.
    device::set_last_error(device::error_launch_failure);
    testing::internal::CaptureStderr();
    EXPECT_THROW(cuda::cudaAssert(device::success, "k.cu", 7, false), exception_cuda_general_failure);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\tGPUassert: unspecified launch failure k.cu 7\n");
    // cudaAssert() cleared the pending error by reading it, so it is not raised twice.
    EXPECT_EQ(device::get_last_error(), device::success);
}

TEST(CudaAssert, AbortEndsTheProcessWithTheStatus) {
    // EXPECT_EXIT runs the call in a child process, and the status itself becomes the exit code.
    EXPECT_EXIT(cuda::cudaAssert(device::error_invalid_value, "k.cu", 3, true), testing::ExitedWithCode(1),
                "GPUassert: invalid argument k.cu 3");
}
