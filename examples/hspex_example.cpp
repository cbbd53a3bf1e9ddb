// A small application of the library: it sets up logging on the console, reports the library's version
// and shows one of the library's messages in English and in German.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/log_console_sink.hpp"
#include "vexlar/common/version.hpp"

#include <iostream>

int main() {
    using namespace vexlar;
    set_global_loglevel(common::level::info);
    get_logger().add_sink(std::make_unique<common::cout>(3, get_locale("de_DE", "hspex_libs")));

    std::cout << "libhspex " << common::version::major << '.' << common::version::minor << '.'
              << common::version::patch << " build " << common::version::build << '\n';
    log_info("The library is set up; messages follow in German where a catalogue has them.");

    try {
        throw common::exception_file_not_found(translate("file not found exception"), 1);
    } catch (common::exception_base const& error) {
        std::cout << "English: " << error.pretty() << '\n';
        std::cout << "German:  " << to_str(error.what_localized().str(get_locale("de_DE", "hspex_libs"))) << '\n';
        common::exception_handler(translate("The example's deliberate failure was caught."), common::level::warning,
                                  false, "hspex_libs");
    }
    return 0;
}
