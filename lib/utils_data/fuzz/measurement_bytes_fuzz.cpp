// Loads measurements from arbitrary bytes: strictly, in rescue mode, and once more from what a successful load
// writes back. Under libFuzzer this is the fuzz target; built with another compiler it replays the files named
// on its command line.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/Measurement.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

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

#ifdef HSPEX_FUZZ_REPLAY
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream stream(argv[i], std::ios::binary);
        if (!stream) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        std::vector<uint8_t> const bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("replayed %d inputs\n", argc - 1);
    return 0;
}
#endif
