#pragma once
// The five element types of the pixel operations: a dispatcher over them and the lists that make their
// explicit instances. The two lists name the same types.
#include <cstdint>
#include <type_traits>

namespace vexlar::cuda::computation {

// Calls visit(std::type_identity<T>{}) for each type until one call returns true; whether one did.
template <class Visit>
bool for_element_type(Visit&& visit) {
    return visit(std::type_identity<uint8_t>{}) || visit(std::type_identity<uint16_t>{}) ||
           visit(std::type_identity<uint32_t>{}) || visit(std::type_identity<float>{}) ||
           visit(std::type_identity<double>{});
}

}  // namespace vexlar::cuda::computation

#define HSPEX_FOR_ELEMENT_TYPES(M) M(uint8_t) M(uint16_t) M(uint32_t) M(float) M(double)
#define HSPEX_PAIRS_FROM(M, S) M(S, uint8_t) M(S, uint16_t) M(S, uint32_t) M(S, float) M(S, double)
#define HSPEX_FOR_ELEMENT_TYPE_PAIRS(M) \
    HSPEX_PAIRS_FROM(M, uint8_t)        \
    HSPEX_PAIRS_FROM(M, uint16_t)       \
    HSPEX_PAIRS_FROM(M, uint32_t) HSPEX_PAIRS_FROM(M, float) HSPEX_PAIRS_FROM(M, double)
