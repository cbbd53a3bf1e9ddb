/*
 * Settles whether CUDA is used and answers questions about device 0 from that result. The first
 * call of any public function here runs decide, which asks the device layer and the settings; the
 * outcome stays in a static for the life of the process. Failed device queries raise nothing and
 * count as no CUDA.
 */
#include "vexlar/cuda/data/CudaSwitch.h"

#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_keys.hpp"
#include "vexlar/device/device.hpp"
#include "settings_or_default.hpp"

#include <mutex>
#include <string>

namespace vexlar::common {
namespace {

struct cuda_decision {
    bool use = false;
    // Filled only when a device is found and allowed, so readers test `use` first.
    device::device_properties device_zero;
};

cuda_decision decide(bool verbose) {
    cuda_decision decision;
    int count = 0;
    // A failed query may leave the count unwritten; it counts as no device.
    if (device::device_count(&count) != device::success) {
        count = 0;
        device::get_last_error();
    }
    // "force_gpu_mode" can only forbid CUDA; absent or unreadable, it allows it.
    bool const allowed = vexlar::cuda::data::settings_or_default(
        key_default<std::string_view, bool>(literals_settings_file::force_gpu_mode.name, true));
    decision.use = count > 0 && allowed;
    // A device that cannot describe itself is not used, even though it was counted.
    if (decision.use && device::get_device_properties(&decision.device_zero, 0) != device::success) {
        device::get_last_error();
        decision.use = false;
    }
    if (verbose)
        log_info(decision.use ? "CUDA device 0 in use: " + std::to_string(decision.device_zero.multiprocessor_count) +
                                    " multiprocessors, " + std::to_string(decision.device_zero.total_memory) + " bytes"
                              : std::string("No CUDA device in use"));
    return decision;
}

cuda_decision const& decision(bool verbose) {
    static std::once_flag once;
    static cuda_decision decided;
    // Threads arriving during the first call wait for its result. If decide throws, nothing is
    // settled and the next call tries again.
    std::call_once(once, [verbose] { decided = decide(verbose); });
    return decided;
}

}  // namespace

bool cudaUse(bool verbose) { return decision(verbose).use; }

bool cudaOverlap() { return decision(false).use && decision(false).device_zero.concurrent_copy_and_execute; }

bool cudaUnifiedAddressing() { return decision(false).use && decision(false).device_zero.unified_addressing; }

void cudaPrepare() {
    if (!cudaUse(false)) return;
    // 2 shifted left by 30 bits is 2147483648 bytes.
    constexpr uint64_t keep_bytes = 2ull << 30;
    if (device::set_default_mem_pool_release_threshold(keep_bytes) != device::success) device::get_last_error();
}

}  // namespace vexlar::common
