#include "vexlar/cuda/computation/operation_frame.hpp"

#include "vexlar/common/exception_handler.hpp"

#include <string>
#include <string_view>

namespace vexlar::cuda::computation::frame {

void check(device::status status, call_site where) {
    std::string_view path = where.file;
    if (auto const library = path.rfind("/lib/"); library != std::string_view::npos) path.remove_prefix(library + 1);
    common::cuda::cudaAssert(status, std::string(path).c_str(), where.line, false);
}

}  // namespace vexlar::cuda::computation::frame
