/*
 * Checks that setTo writes its value into each byte of an array rather than into each element,
 * over several element types. It then checks that constant data and host memory are refused and
 * that a null array is ignored.
 */
#include "vexlar/cuda/computation/setTo.h"

#include "gpu_arrays.hpp"
#include "vexlar/common/exceptions.hpp"

#include <gtest/gtest.h>

#include <bit>

namespace vexlar::cuda::computation {
namespace {

using namespace hspex_test;

template <class T>
std::vector<T> filled(unsigned char value) {
    // The 7s differ from all expected results, so an element left unwritten shows.
    auto const array = gpu_array<T>(2, 1, 2, std::vector<T>(4, T{7}));
    setTo(array, value);
    return values_of<T>(*array);
}

TEST(setTo, fills_every_byte_of_any_writable_element_type) {
    EXPECT_EQ(filled<uint16_t>(255), std::vector<uint16_t>(4, 65535));
    EXPECT_EQ(filled<uint32_t>(255), std::vector<uint32_t>(4, 4294967295u));
    // All bits set make a NaN, which never equals itself, so the bits are compared.
    EXPECT_EQ(std::bit_cast<uint32_t>(filled<float>(255).back()), 0xFFFFFFFFu);
    EXPECT_EQ(filled<int16_t>(255), std::vector<int16_t>(4, -1));
    EXPECT_EQ(filled<float>(0), std::vector<float>(4, 0.0f));
    EXPECT_EQ(filled<double>(0), std::vector<double>(4, 0.0));
}

TEST(setTo, refuses_read_only_arrays_and_host_memory_and_ignores_null) {
    auto const array = gpu_array<uint16_t>(1, 1, 1, {9});
    // The cast drops const from the interface pointer alone; the data behind it stays constant and
    // must still be refused.
    auto const frozen = std::const_pointer_cast<IGenericData>(array->freeze());
    expect_refused<common::exception_cast_error_dynamic>([&] { setTo(frozen, 0); },
                                                         "Cannot use setTo on GenericData of constant data!");
    EXPECT_EQ(values_of<uint16_t>(*array), std::vector<uint16_t>{9});

    EXPECT_NO_THROW(setTo(nullptr, 0));

    auto const host = GenericData<uint8_t>::create(1, 1, 1, vexlar::data::MemoryFactory::host_args());
    expect_refused<common::exception_implementation_error>([&] { setTo(host, 0); },
                                                           "MemoryHostTyped has no cuda stream to get!");
}

}  // namespace
}  // namespace vexlar::cuda::computation
