#pragma once
// Data items that describe a frame rather than hold its pixels (camera information, profiling, point
// spectra). They always stay with their measurement when it is trimmed for export.
#include "vexlar/data/IData.h"

namespace vexlar::data {

class IMetaData : public IData {};

}  // namespace vexlar::data
