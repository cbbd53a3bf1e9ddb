#include "operation_frame.hpp"

#include "vexlar/common/exception_handler.hpp"

#include <string>
#include <string_view>

namespace vexlar::cuda::computation::frame {

void check(device::status status, std::source_location where) {
    std::string_view path = where.file_name();
    if (auto const library = path.rfind("/lib/"); library != std::string_view::npos) path.remove_prefix(library + 1);
    common::cuda::cudaAssert(status, std::string(path).c_str(), static_cast<int>(where.line()), false);
}

}  // namespace vexlar::cuda::computation::frame
