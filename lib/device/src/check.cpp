#include "vexlar/device/check.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vexlar::common::cuda {

void cudaAssert(device::status status, char const* file, int line, bool abort) {
    // A success status must not hide an error that an earlier asynchronous call left on this thread.
    device::status const pending = device::get_last_error();
    if (status == device::success) status = pending;
    if (status == device::success) return;
    char const* text = device::error_string(status);
    std::fprintf(stderr, "\tGPUassert: %s %s %d\n", text, file, line);
    log_error(std::string("GPUassert: ") + text + " " + file + " " + std::to_string(line) + "\n");
    if (abort) std::exit(status);
    throw exception_cuda_general_failure(translate("CUDA API call error"), 1);
}

}  // namespace vexlar::common::cuda
