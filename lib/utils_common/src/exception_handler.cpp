/*
 * Logs the exception being handled and then either rethrows it or turns it into an error code. The
 * central function throws the current exception again to sort it by type, and the other functions
 * are short forms with a fixed level or channel. All of them must be called from inside a catch
 * block.
 */
#include "vexlar/common/exception_handler.hpp"

#include "vexlar/common/exceptions.hpp"

namespace vexlar::common {

unsigned int exception_handler(message_t const& message, level level, bool rethrow, std::string channel) {
    auto& log = get_logger();
    try {
        // Without an exception being handled this would end the process through std::terminate.
        // The handlers below run from the most derived type to the most general, because the first
        // match wins.
        throw;
    } catch (exception_vector const& errors) {
        // Each inner error is reported on its own; the vector itself goes on to the caller when asked.
        for (auto const& inner : errors.exceptions) {
            try {
                std::rethrow_exception(inner);
            } catch (...) {
                // Called without rethrow, so that one inner error does not keep the next from
                // being reported. A vector inside the vector is unfolded by the same recursion.
                exception_handler("inner exception", level, false);
            }
        }
        if (rethrow) throw;
        return 1;
    } catch (exception_base const& error) {
        log.log(message, level, channel);
        log.log(error.message, level, channel);
        if (rethrow) throw;
        // Only the library's own exceptions carry a code; the other branches answer 1.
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

}  // namespace vexlar::common

namespace vexlar {

void log_exception(message_t const& message, std::string channel) {
    // The level is read at the first call and kept, so later changes of the global level do not
    // matter here. When disabled, the exception goes on to the caller unlogged.
    static bool const enabled = get_global_loglevel() > common::level::fatal;
    if (!enabled) throw;
    common::exception_handler(message, common::level::error, true, std::move(channel));
}

void log_exception(std::string const& text) { common::exception_handler(text, common::level::debug, true); }

}  // namespace vexlar
