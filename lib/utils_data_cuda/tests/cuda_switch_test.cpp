/*
 * Checks the switch between device and host operation, the stream context and the byte copy kernel
 * on the device layer's host back end. Tests in one process share the first answer of cudaUse, so
 * the case that needs a different answer runs in a process of its own.
 */
#include "vexlar/cuda/data/CopyKernel.h"
#include "vexlar/cuda/data/CudaStreamPool.h"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/cuda/data/NppContext.h"

#include "vexlar/common/settings_file.hpp"

#include "hspex_test/fresh_process.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

// NPP's header declares this name globally; the library's stand-in must leave it free.
struct NppStreamContext {
    int npp_own_field = 0;
};

namespace vexlar::common {
namespace {

TEST(cuda_switch, uses_the_host_back_end_like_a_device) {
    EXPECT_TRUE(cudaUse(true));
    EXPECT_TRUE(cudaUse(false));  // decided once
    EXPECT_TRUE(cudaUnifiedAddressing());
    EXPECT_TRUE(cudaOverlap());
    EXPECT_NO_THROW(cudaPrepare());
}

TEST(npp_context, carries_the_stream_and_never_throws) {
    cudaStream_t const stream = vexlar::cuda::data::CudaStreamPool::getInstance().next();
    auto const context = cuda::getNppContext(stream);
    EXPECT_EQ(context.hStream, stream);
    EXPECT_EQ(context.nCudaDeviceId, 0);
    EXPECT_EQ(context.nStreamFlags, 0u);
    // A null stream is accepted and passed through unchanged.
    EXPECT_EQ(cuda::getNppContext(nullptr).hStream, nullptr);
}

TEST(npp_context, leaves_the_global_name_to_npp) {
    EXPECT_FALSE((std::is_same_v<decltype(cuda::getNppContext(nullptr)), ::NppStreamContext>));
    EXPECT_EQ(::NppStreamContext{}.npp_own_field, 0);
}

}  // namespace
}  // namespace vexlar::common

namespace vexlar::cuda::data {
namespace {

TEST(copy_kernel, runs_over_its_index_range_through_the_device_layer) {
    std::vector<uint8_t> const source{1, 2, 3, 4, 5};
    // One byte longer than the source: the sixth must stay 0, which shows that the kernel stops
    // after its 5 indices.
    std::vector<uint8_t> target(6, 0);
    EXPECT_EQ(device::launch(copy_bytes{target.data(), source.data()}, source.size(), nullptr), device::success);
    EXPECT_EQ(target, (std::vector<uint8_t>{1, 2, 3, 4, 5, 0}));
}

}  // namespace
}  // namespace vexlar::cuda::data

namespace vexlar::common {
namespace {

TEST(cuda_switch, force_gpu_mode_false_keeps_the_library_on_the_host) {
    // cudaUse keeps its first answer, so the setting has to be forced before any call, and an
    // earlier test may already have made one here.
    HSPEX_IN_FRESH_PROCESS({
        settings_file::instance("").force_property("force_gpu_mode", "false");
        EXPECT_FALSE(cudaUse(false));
        EXPECT_FALSE(cudaUnifiedAddressing());
    });
}

}  // namespace
}  // namespace vexlar::common
