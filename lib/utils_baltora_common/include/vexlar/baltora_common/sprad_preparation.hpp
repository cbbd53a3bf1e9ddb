#pragma once
// The preparation of a raw frame for the spectral-radiance cube, on the CPU. The GPU form, cudaPrepareSprad,
// shares its checks and its element rule (sprad_kernel.hpp) through prepare_sprad below.
#include "vexlar/baltora_common/kernel_arrays.hpp"
#include "vexlar/baltora_common/sprad_kernel.hpp"
#include "vexlar/common/settings_file.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace vexlar::baltora_common {

// Writes into `prepared` (float) and `prepared_info` (uint16) the preparation of every element of `raw`
// (uint8 or uint16) with `dark` (uint8 or uint16), `dark_info` (uint16) and the radiance source's frames
// `sprad_white` and `sprad_dark` (both uint8 or both uint16, each with a uint16 info that is only
// type-checked). All nine arrays must have one shape and layout. Runs in contiguous ranges on the "Processing"
// pool and returns when all are done; never call it from a worker of that pool. Refusals raise
// exception_invalid_argument before any element is read or written. Safe from several threads for different
// outputs.
void hostPrepareSprad(std::shared_ptr<data::IGenericData> prepared, std::shared_ptr<data::IGenericData> prepared_info,
                      std::shared_ptr<data::IGenericData const> raw, std::shared_ptr<data::IGenericData const> dark,
                      std::shared_ptr<data::IGenericData const> dark_info,
                      std::shared_ptr<data::IGenericData const> sprad_white,
                      std::shared_ptr<data::IGenericData const> sprad_white_info,
                      std::shared_ptr<data::IGenericData const> sprad_dark,
                      std::shared_ptr<data::IGenericData const> sprad_dark_info, double dark_factor, double scale);

namespace detail {

// The nine arrays of one preparation, in the order of the operations' arguments.
using sprad_arrays = std::array<data::IGenericData const*, 9>;

struct sprad_types {
    count_type raw;
    count_type dark;
    count_type sprad;
};

// The checks of both forms, in order: element types (each refusal naming the array), the radiance source's two
// frames of one type, extents within 32 bits, then every array of the prepared frame's shape and layout. The
// messages end in " (" + caller + ")".
sprad_types checked_sprad_types(sprad_arrays const& arrays, std::string const& caller);

enum class memory_side { host, device };

// Checks the arrays, reads the settings and calls run(kernel, element count) with the spradKernel instance of
// their element types over their host or device addresses (writable for the two outputs); an empty frame
// calls nothing.
template <class Run>
void prepare_sprad(sprad_arrays const& arrays, double dark_factor, double scale, memory_side side,
                   std::string const& caller, Run&& run) {
    sprad_types const types = checked_sprad_types(arrays, caller);
    data::IGenericData const& frame = *arrays[0];
    std::uint64_t const count = frame.getRows() * frame.getColumns() * frame.getChannels();
    if (count == 0) return;
    auto const& settings = common::settings_file::instance("");
    bool const correct = settings.get(common::literals_settings_file::correct_ref_integration_time);
    int const tolerance = settings.get<int>("dark_underflow_tolerance_counts", 5);
    auto const writable = [side](data::IGenericData const* array) {
        return side == memory_side::host ? array->getMemory()->get_mutable() : array->getMemory()->get_mutable_device();
    };
    auto const readable = [side](data::IGenericData const* array) {
        return side == memory_side::host ? array->getMemory()->get_const() : array->getMemory()->get_const_device();
    };
    visit_count_type(types.raw, [&]<class Raw>(std::type_identity<Raw>) {
        visit_count_type(types.dark, [&]<class Dark>(std::type_identity<Dark>) {
            visit_count_type(types.sprad, [&]<class Sprad>(std::type_identity<Sprad>) {
                spradKernel<Raw, Dark, std::uint16_t, Sprad> const kernel{
                    static_cast<float*>(writable(arrays[0])),
                    static_cast<std::uint16_t*>(writable(arrays[1])),
                    static_cast<Raw const*>(readable(arrays[2])),
                    static_cast<Dark const*>(readable(arrays[3])),
                    static_cast<std::uint16_t const*>(readable(arrays[4])),
                    static_cast<Sprad const*>(readable(arrays[5])),
                    static_cast<Sprad const*>(readable(arrays[7])),
                    tolerance,
                    correct,
                    static_cast<float>(dark_factor),
                    static_cast<float>(scale),
                    device::dim3(static_cast<unsigned int>(frame.getColumns()),
                                 static_cast<unsigned int>(frame.getRows()),
                                 static_cast<unsigned int>(frame.getChannels()))};
                run(kernel, count);
            });
        });
    });
}

}  // namespace detail
}  // namespace vexlar::baltora_common
