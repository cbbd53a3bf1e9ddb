#pragma once
// What both table processors share around the element rule: the outputs of processPrepared, and the checks
// that turn the arrays of one cubalization into typed views before anything is read. The messages name the
// CUDA entry point on both paths, so that a caller sees the same text whichever processor serves it.
#include "kernels/cubalize.h"
#include "vexlar/baltora_processing/ILutProcessor.hpp"
#include "vexlar/baltora_processing/lut_data.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

namespace vexlar::baltora_processing::detail {

enum class element_type { uint8, uint16, float32 };

// Calls visit(std::type_identity<T>{}) with the C++ type of `type`.
template <class Visit>
void visit_element_type(element_type type, Visit&& visit) {
    switch (type) {
    case element_type::uint8: visit(std::type_identity<std::uint8_t>{}); return;
    case element_type::uint16: visit(std::type_identity<std::uint16_t>{}); return;
    case element_type::float32: visit(std::type_identity<float>{}); return;
    }
}

// One cubalization after the checks. The inputs are read-only views; the optional ones are null when absent.
struct lut_call {
    std::shared_ptr<vexlar::data::IGenericData> cube;
    std::shared_ptr<vexlar::data::GenericData<std::uint16_t>> info;
    std::shared_ptr<vexlar::data::IGenericData const> raw;
    std::shared_ptr<vexlar::data::GenericData<baltora_common::lut_data_t const> const> lut;
    std::shared_ptr<vexlar::data::GenericData<std::uint16_t const> const> info_in;
    std::shared_ptr<vexlar::data::GenericData<float const> const> factors;
    element_type cube_type;
    element_type raw_type;
    std::optional<unsigned long> channel;
    kernels::strides cube_strides;
    kernels::strides info_strides;
    kernels::strides lut_strides;

    // Every array of the call, the absent ones as null.
    std::array<vexlar::data::IGenericData const*, 6> arrays() const {
        return {cube.get(), info.get(), raw.get(), lut.get(), info_in.get(), factors.get()};
    }
};

// Freezes the inputs and checks types, pairing, counts and sizes, raising exception_invalid_argument with the
// first failure.
lut_call checked_call(std::shared_ptr<vexlar::data::IGenericData> cube,
                      std::shared_ptr<vexlar::data::IGenericData> info,
                      std::shared_ptr<vexlar::data::IGenericData const> raw,
                      std::shared_ptr<vexlar::data::IGenericData const> lut,
                      std::shared_ptr<vexlar::data::IGenericData const> info_in,
                      std::shared_ptr<vexlar::data::IGenericData const> factors, std::optional<unsigned long> channel);

// Distances between neighbouring elements of `array`, from its memory layout.
kernels::strides strides_of(vexlar::data::IGenericData const& array);

// The new cube and info layer of processPrepared, channel-interleaved, in memory made with `args`: the cube
// of the asked type, not cleared; the info layer a copy of the offsets' info layer or zero.
baltora_common::cubalize_return_t create_outputs(vexlar::data::IGenericData const* raw,
                                                 vexlar::data::IGenericData const* lut,
                                                 baltora_common::offsets const& offsets,
                                                 baltora_common::ProcessingDataType type,
                                                 std::optional<unsigned long> channel,
                                                 vexlar::data::MemoryFactory::FactoryArgs const& args);

}  // namespace vexlar::baltora_processing::detail
