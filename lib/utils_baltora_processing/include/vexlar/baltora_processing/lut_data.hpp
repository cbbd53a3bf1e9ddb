#pragma once
// One entry of a look-up table: two positions on the raw sensor frame (x the column, y the row,
// fractional) and their weights. A position that does not contribute has weight 0 and coordinates (0, 0).
#include "vexlar/data/GenericData.h"

namespace vexlar::baltora_common {

struct lut_data_t {
    float x1;
    float y1;
    float w1;
    float x2;
    float y2;
    float w2;
};
static_assert(sizeof(lut_data_t) == 24, "tables are stored and processed as six packed floats");

}  // namespace vexlar::baltora_common

namespace vexlar::data {
extern template class GenericData<baltora_common::lut_data_t>;
extern template class GenericData<baltora_common::lut_data_t const>;
}  // namespace vexlar::data
