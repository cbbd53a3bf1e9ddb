#pragma once
// One reference slot of a processing context: the explicit reference the application set (a processed flat
// copy), or else the reference a measurement links to, loaded through the slot's own cache and accepted by
// its validator.
#include "vexlar/data/session_file.hpp"

#include <functional>
#include <memory>
#include <string>

namespace vexlar::data {
class Measurement;
}
namespace vexlar::factory {
class Calibration;
}

namespace vexlar::processing {

// Safe from any thread: the explicit reference is read and replaced whole under the holder's own lock; the
// processor runs before the store, outside that lock.
class MeasurementHolder {
public:
    using measurement_ptr = std::shared_ptr<data::Measurement>;
    // Works on the copy in place (and may replace it); false refuses it.
    using processor_t = std::function<bool(measurement_ptr&)>;
    using on_set_t = std::function<bool(measurement_ptr const&)>;
    // (measurement, candidate reference)
    using validator_t = std::function<bool(measurement_ptr const&, measurement_ptr const&)>;

    MeasurementHolder(processor_t processor, on_set_t on_set, validator_t validator, std::string link_name,
                      data::SessionFile::RefType const& type, std::shared_ptr<factory::Calibration> calibration);
    MeasurementHolder(processor_t processor, validator_t validator, std::string link_name,
                      data::SessionFile::RefType const& type, std::shared_ptr<factory::Calibration> calibration);
    ~MeasurementHolder();
    MeasurementHolder(MeasurementHolder const&) = delete;
    MeasurementHolder& operator=(MeasurementHolder const&) = delete;

    // The explicit reference when set (whatever the measurement), else the validated linked one; empty when
    // there is none. Never raises: load errors are logged as "Could not load reference.".
    measurement_ptr get(measurement_ptr const& measurement);
    measurement_ptr get_explicit() const;
    bool has_explicit() const;
    // An explicit reference is set and the validator accepts it for the measurement.
    bool has_explicit(measurement_ptr const& measurement) const;
    // Stores a flat copy, processed first when `process` is set; false when the processor refuses it (nothing
    // stored) or the on-set callback answers false (the copy stays stored). An empty reference is refused.
    [[nodiscard]] bool set_explicit(measurement_ptr const& reference, bool process);
    void clear_explicit();

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::processing
