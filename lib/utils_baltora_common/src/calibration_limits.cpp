/*
 * Gives calibration checks one shared way to fail: a translated exception_corrupted_calibration
 * with code 1.
 */
#include "vexlar/baltora_common/calibration_limits.hpp"

#include "vexlar/common/exceptions.hpp"

namespace vexlar::baltora_common {

void refuse_calibration() { throw common::exception_corrupted_calibration(translate("corrupted calibration"), 1); }

}  // namespace vexlar::baltora_common
