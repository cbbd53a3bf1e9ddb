/*
 * Logs that a node or a colormap is being computed on the CPU instead of the GPU. It rethrows the
 * stored exception to learn its type: exception_implementation_error means the GPU lacks this work
 * and is logged as information, anything else counts as a failed run and is logged as a warning.
 */
#include "vexlar/userplugin/gpu_fallback.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"

namespace vexlar::userplugin {

void log_cpu_fallback(gpu_work work, std::string const& name, std::exception_ptr const& error) {
    bool missing = false;
    try {
        // Needs a non-null error, since rethrowing an empty exception_ptr is undefined. The
        // catch-all keeps the rethrown exception from leaving this function.
        std::rethrow_exception(error);
    } catch (common::exception_implementation_error const&) {
        missing = true;
    } catch (...) {}
    bool const node = work == gpu_work::node;
    auto const shown = to_valid_wstr(name);
    if (missing)
        log_info(format_t(node ? translate("Userplugin Operator '{1}' not implemented on GPU, using CPU fallback!")
                               : translate("Userplugin colormap '{1}' not implemented on GPU, using CPU fallback!")) %
                     shown,
                 "hspex_libs");
    else
        log_warning(format_t(node ? translate("Userplugin Operator '{1}' failed to run on GPU, using CPU fallback!")
                                  : translate("Userplugin colormap '{1}' failed to run on GPU, using CPU fallback!")) %
                        shown,
                    "hspex_libs");
}

}  // namespace vexlar::userplugin
