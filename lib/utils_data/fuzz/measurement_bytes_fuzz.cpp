// Loads measurements from arbitrary bytes: strictly, in rescue mode, and once more from what a successful load
// writes back.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/Measurement.h"

#include <cstdint>

namespace {

// Side files named by the bytes are looked for where none exist.
char const* const folder = "/nonexistent-hspex-fuzz/";

void load(uint8_t const* data, std::size_t size) {
    using vexlar::data::Measurement;
    try {
        Measurement const measurement(data, size, folder, "fuzz", true);
        std::string const written = measurement.dump(false);
        Measurement const again(reinterpret_cast<uint8_t const*>(written.data()), written.size(), folder, "fuzz", true);
    } catch (vexlar::common::exception_base const&) {
        // Refusing bad bytes with the library's own errors is the expected outcome.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    static bool const quiet = [] {
        vexlar::set_global_loglevel(vexlar::common::level::fatal);
        return true;
    }();
    (void)quiet;
    vexlar::data::Measurement::activateRescureMode(false);
    load(data, size);
    vexlar::data::Measurement::activateRescureMode(true);
    load(data, size);
    return 0;
}
