// Loads a user plug-in from arbitrary bytes and, when it loads, evaluates it twice on a small float cube and
// once on a cube of another size, so that both a pass without and a pass with a format change run.
#include "vexlar/common/log.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/userplugin/userplugin.hpp"

#include "hspex_test/fuzz_tolerate.hpp"

#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

// rows × columns × wavelengths.size() floats counting up from 0, read-only as cubes come.
vexlar::data::Cube cube_of(uint64_t rows, uint64_t columns, std::vector<uint32_t> wavelengths) {
    auto array = vexlar::data::GenericData<float>::create(rows, columns, wavelengths.size(),
                                                          vexlar::data::MemoryFactory::host_args());
    std::iota(array->get_data(), array->get_data() + array->length(), 0.0F);
    return vexlar::data::Cube(std::make_shared<std::vector<uint32_t>>(std::move(wavelengths)), array->freeze());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    static bool const quiet = [] {
        vexlar::set_global_loglevel(vexlar::common::level::fatal);
        return true;
    }();
    (void)quiet;
    static auto const small = cube_of(2, 2, {500, 550, 600});
    static auto const other = cube_of(3, 1, {450, 700});
    std::string const text(reinterpret_cast<char const*>(data), size);
    std::unique_ptr<vexlar::userplugin::Userplugin<unsigned char>> plugin;
    hspex_test::tolerate([&] { plugin = std::make_unique<vexlar::userplugin::Userplugin<unsigned char>>(text); });
    if (!plugin) return 0;
    for (auto const* cube : {&small, &small, &other}) hspex_test::tolerate([&] { (void)plugin->evaluate(cube); });
    return 0;
}
