#pragma once
// The pan-ratio image: a measurement's panchromatic image divided, element by element, by its white
// reference's, stored as the float item "pan_ratio". Inputs that do not allow it are only logged.
#include "vexlar/common/data_enums.hpp"

#include <memory>

namespace vexlar::data {
class Measurement;
template <class T>
class GenericData;
}  // namespace vexlar::data

namespace vexlar::processing {

// The constructor does the whole job. Runs on the caller's thread and takes no lock.
class add_pan_ratio {
public:
    add_pan_ratio(std::shared_ptr<data::Measurement> const& measurement, data::Measurement const* white,
                  data::CaptureMode::CaptureMode mode);

    // output = (measurement × m_scale) / (white × w_scale) × ratio, in single precision, for 8- or 16-bit
    // inputs of equal size.
    template <class Tm, class Tw>
    static void size_specific_calc(std::shared_ptr<data::GenericData<Tm const> const> const& measurement_pan,
                                   std::shared_ptr<data::GenericData<Tw const> const> const& white_pan,
                                   float measurement_scale, float white_scale,
                                   std::shared_ptr<data::Measurement> const& measurement, float ratio,
                                   data::CaptureMode::CaptureMode mode);
};

}  // namespace vexlar::processing
