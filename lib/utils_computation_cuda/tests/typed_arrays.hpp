#pragma once
// Arrays of an element type chosen at run time, for tables of cases over the element types: filled from and
// read back as doubles.
#include "gpu_arrays.hpp"
#include "vexlar/common/exceptions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <typeindex>
#include <vector>

namespace hspex_test {

enum class element { u8, u16, u32, f32, f64, i16 };
using enum element;

// The element types whose arrays can be read back.
inline constexpr element all_types[] = {u8, u16, u32, f32, f64};

inline std::string name_of(element type) {
    switch (type) {
    case element::u8: return "uint8";
    case element::u16: return "uint16";
    case element::u32: return "uint32";
    case element::f32: return "float";
    case element::f64: return "double";
    case element::i16: return "int16";
    }
    return "unknown";
}

// Calls use(T{}) for the element type.
template <class Use>
decltype(auto) with_element(element type, Use&& use) {
    switch (type) {
    case element::u8: return use(uint8_t{});
    case element::u16: return use(uint16_t{});
    case element::u32: return use(uint32_t{});
    case element::f32: return use(float{});
    case element::f64: return use(double{});
    case element::i16: break;
    }
    return use(int16_t{});
}

inline std::shared_ptr<IGenericData> typed_array(element type, uint64_t rows, uint64_t columns, uint64_t channels,
                                                 std::vector<double> const& values,
                                                 std::optional<cudaStream_t> stream = {}) {
    return with_element(type, [&]<class T>(T) -> std::shared_ptr<IGenericData> {
        std::vector<T> converted;
        for (double const value : values) converted.push_back(static_cast<T>(value));
        return gpu_array<T>(rows, columns, channels, converted, stream);
    });
}

inline std::vector<double> doubles_of(element type, IGenericData const& array) {
    return with_element(type, [&]<class T>(T) {
        std::vector<double> read;
        for (T const value : values_of<T>(array)) read.push_back(static_cast<double>(value));
        return read;
    });
}

// Equal values, NaN equal to NaN.
inline void expect_same_values(std::vector<double> const& found, std::vector<double> const& expected) {
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (std::isnan(expected[i]))
            EXPECT_TRUE(std::isnan(found[i])) << "element " << i << ": " << found[i];
        else
            EXPECT_EQ(found[i], expected[i]) << "element " << i;
    }
}

// A destination for a refused call, every element 9: of `type` in CUDA-optimised memory, or of float in host
// memory.
inline std::shared_ptr<IGenericData> nines(element type, bool on_host, uint64_t rows, uint64_t columns,
                                           uint64_t channels) {
    std::vector<double> const values(rows * columns * channels, 9);
    if (!on_host) return typed_array(type, rows, columns, channels, values);
    auto array = GenericData<float>::create(rows, columns, channels, vexlar::data::MemoryFactory::host_args());
    std::ranges::fill(std::span(static_cast<float*>(array->getMemory()->get_mutable()), values.size()), 9.0f);
    return array;
}

// Expects a destination made by `nines` still to hold 9 everywhere (an int16 one cannot be read back).
inline void expect_nines(element type, bool on_host, IGenericData const& array) {
    if (type == element::i16) return;
    expect_same_values(doubles_of(on_host ? element::f32 : type, array), std::vector<double>(array.length(), 9));
}

// The kinds of exception a refused call raises.
inline std::type_index const invalid_argument = typeid(vexlar::common::exception_invalid_argument);
inline std::type_index const cast_error = typeid(vexlar::common::exception_cast_error_dynamic);

// Expects `call` to raise exactly the exception kind `kind` with the message `text`.
template <class Call>
void expect_refused_as(Call&& call, std::type_index kind, std::string const& text) {
    try {
        call();
        ADD_FAILURE() << "not refused: " << text;
    } catch (vexlar::common::exception_base const& error) {
        EXPECT_EQ(std::type_index(typeid(error)), kind) << text;
        if (!text.empty()) {
            EXPECT_EQ(vexlar::get_msgid(error.message), text);
        }
    }
}

}  // namespace hspex_test
