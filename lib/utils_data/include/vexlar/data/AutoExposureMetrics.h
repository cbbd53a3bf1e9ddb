#pragma once

namespace vexlar::data {

// How far a measurement's exposure is from the product module's target. A negative intensityDeviation says
// that no metric could be computed.
struct AutoExposureMetrics {
    double intensityDeviation = 0.0;    // measured intensity relative to the target (1.0: on target)
    double overExposureFraction = 0.0;  // share of over-exposed pixels
};

}  // namespace vexlar::data
