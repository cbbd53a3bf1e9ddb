/*
 * Instantiates GenericData for the table entries, mutable and read-only, from the template's
 * implementation header.
 */
#include "vexlar/baltora_processing/lut_data.hpp"

#include "vexlar/data/GenericData_impl.h"

namespace vexlar::data {
template class GenericData<baltora_common::lut_data_t>;
template class GenericData<baltora_common::lut_data_t const>;
}  // namespace vexlar::data
