#pragma once
// The checks that the host operations of the Baltora kernels make on their typed arrays before anything is
// read or queued, and the choice of a kernel instance by element type.
#include "vexlar/data/GenericData.h"

#include <optional>
#include <string>
#include <type_traits>

namespace vexlar::baltora_common {

// The element types of sensor counts.
enum class count_type { uint8, uint16 };

// The count type of a uint8 or uint16 array, writable or read-only; none for a missing array or another type.
std::optional<count_type> count_type_of(data::IGenericData const* array);

// Whether the array holds elements of type T; read-only arrays count only when `read_only_too`.
template <class T>
bool holds(data::IGenericData const* array, bool read_only_too) {
    return dynamic_cast<data::GenericData<T> const*>(array) != nullptr ||
           (read_only_too && dynamic_cast<data::GenericData<T const> const*>(array) != nullptr);
}

// Calls visit(std::type_identity<T>{}) with the C++ type of `type`.
template <class Visit>
void visit_count_type(count_type type, Visit&& visit) {
    if (type == count_type::uint8)
        visit(std::type_identity<std::uint8_t>{});
    else
        visit(std::type_identity<std::uint16_t>{});
}

// The same rows, columns, channels and memory layout.
bool same_shape(data::IGenericData const& a, data::IGenericData const& b);

// Whether each extent fits the 32 bits of a kernel's dim3.
bool fits_dim3(data::IGenericData const& array);

// Raises exception_invalid_argument with the message of `text`.
[[noreturn]] void refuse(std::string const& text);

}  // namespace vexlar::baltora_common
