#include "vexlar/common/exception_handler.hpp"

#include "vexlar/common/exceptions.hpp"

#include <cstdio>
#include <cstdlib>

namespace vexlar::common {

unsigned int exception_handler(message_t const& message, level level, bool rethrow, std::string channel) {
    auto& log = get_logger();
    try {
        throw;
    } catch (exception_vector const& errors) {
        // Each inner error is reported on its own; the vector itself goes on to the caller when asked.
        for (auto const& inner : errors.exceptions) {
            try {
                std::rethrow_exception(inner);
            } catch (...) {
                exception_handler("inner exception", level, false);
            }
        }
        if (rethrow) throw;
        return 1;
    } catch (exception_base const& error) {
        log.log(message, level, channel);
        log.log(error.message, level, channel);
        if (rethrow) throw;
        return error.code;
    } catch (std::exception const& error) {
        log.log(std::string("std::exception details: ") + error.what(), level);
        log.log(message, level, channel);
        log.log(translate("Caught std::exception."), level, channel);
        if (rethrow) throw;
        return 1;
    } catch (...) {
        log.log(message, level, channel);
        log.log(translate("Exception handler received unknown or unexpected exception."), level, channel);
        if (rethrow) throw;
        return 1;
    }
}

unsigned int exception_handler(std::string const& text, level level, bool rethrow) {
    return exception_handler(translate(text), level, rethrow, "hspex_libs");
}

namespace cuda {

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

}  // namespace cuda
}  // namespace vexlar::common

namespace vexlar {

void log_exception(message_t const& message, std::string channel) {
    static bool const enabled = get_global_loglevel() > common::level::fatal;
    if (!enabled) throw;
    common::exception_handler(message, common::level::error, true, std::move(channel));
}

void log_exception(std::string const& text) { common::exception_handler(text, common::level::debug, true); }

}  // namespace vexlar
