#pragma once
// Small typed arrays filled from values, and their values read back. Only for test programs that link the data
// module.
#include "vexlar/data/GenericData.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace hspex_test {

using vexlar::data::GenericData;

constexpr int32_t host_memory = 0;
constexpr int32_t optimised_memory = 2;  // lazily mirrored host and device memory, CUDA being in use

// rows × (values / rows / channels) × channels elements in memory of `kind`, filled row by row.
template <class T>
std::shared_ptr<GenericData<T>> array_of(std::vector<T> const& values, uint64_t rows = 1, uint64_t channels = 1,
                                         int32_t kind = host_memory) {
    auto array = GenericData<T>::create(rows, values.size() / rows / channels, channels, {kind, true, {}, false});
    std::ranges::copy(values, array->get_data());
    return array;
}

template <class T>
std::vector<T> values_of(vexlar::data::IGenericData const& array) {
    auto const* first = static_cast<T const*>(array.get_const_anonymous());
    return {first, first + array.length()};
}

}  // namespace hspex_test
