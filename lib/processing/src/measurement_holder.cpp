/*
 * Finds the reference that applies to a measurement. A reference set explicitly wins, and get()
 * returns it without asking the validator. Otherwise the link stored in the measurement under
 * `link_name` is announced to the holder's cache, loaded through it and returned only if the
 * validator accepts it. The explicit reference has its own mutex, which is not held while the
 * processor, the validator or the on_set callback runs.
 */
#include "vexlar/processing/measurement_holder.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/file_type.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/ReferenceData.h"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/processing/measurement_cache.hpp"

#include <mutex>

namespace vexlar::processing {

struct MeasurementHolder::pimpl {
    processor_t processor;
    on_set_t on_set;
    validator_t validator;
    std::string link_name;
    measurement_ptr explicit_reference;
    std::shared_ptr<MeasurementCache> cache;
    data::SessionFile::RefType type;
    std::shared_ptr<factory::Calibration> calibration;
    mutable threads::mutex explicit_mutex;  // guards `explicit_reference` only

    // Returns a shared pointer of its own, so the reference outlives a clear_explicit() that
    // happens while the caller still uses it.
    measurement_ptr explicit_copy() const {
        std::lock_guard lock(explicit_mutex);
        return explicit_reference;
    }

    // The linked reference the validator accepts for the measurement.
    measurement_ptr get_internal(measurement_ptr const& measurement) {
        // get() comes here only after it found no explicit reference, so this one was set in
        // between; unlike in get(), the validator has to accept it.
        if (auto const given = explicit_copy(); given && validator(measurement, given)) return given;
        // A measurement in a session file is expected to carry session links, any other one file
        // links. A link of the other kind fails the cast and leaves no candidate.
        bool const in_session = common::is_session_file(measurement->getContainingFolderPath());
        measurement_ptr candidate;
        auto const& items = measurement->getData();
        if (auto const found = items.find(link_name); found != items.end() && !found->second.empty()) {
            auto const& link = found->second.front();
            if (in_session) {
                if (auto const session_link = std::dynamic_pointer_cast<data::SessionRefData const>(link)) {
                    // The result is ignored because false also means that the link is already
                    // known; get() shows whether there is an entry.
                    cache->announce(session_link);
                    candidate = cache->get(session_link);
                }
            } else if (auto const file_link = std::dynamic_pointer_cast<data::MeasurementRefData const>(link)) {
                // A file that is missing from its linked folder is looked for by name beside the
                // calibration file.
                cache->announce(file_link, calibration->path().parent_path());
                candidate = cache->get(file_link);
            }
        }
        // The validator is also called when no candidate was found, so it has to cope with a null
        // reference.
        return validator(measurement, candidate) ? candidate : nullptr;
    }
};

// Each holder creates a cache of its own, so the cache limit counts per holder and not for all
// references together.
MeasurementHolder::MeasurementHolder(processor_t processor, on_set_t on_set, validator_t validator,
                                     std::string link_name, data::SessionFile::RefType const& type,
                                     std::shared_ptr<factory::Calibration> calibration)
    : impl(new pimpl{std::move(processor),
                     std::move(on_set),
                     std::move(validator),
                     std::move(link_name),
                     nullptr,
                     std::make_shared<MeasurementCache>(type),
                     type,
                     std::move(calibration),
                     {}}) {}

MeasurementHolder::MeasurementHolder(processor_t processor, validator_t validator, std::string link_name,
                                     data::SessionFile::RefType const& type,
                                     std::shared_ptr<factory::Calibration> calibration)
    : MeasurementHolder(
          std::move(processor), [](measurement_ptr const&) { return true; }, std::move(validator), std::move(link_name),
          type, std::move(calibration)) {}

MeasurementHolder::~MeasurementHolder() = default;

MeasurementHolder::measurement_ptr MeasurementHolder::get(measurement_ptr const& measurement) {
    if (auto given = impl->explicit_copy(); given || !measurement) return given;
    try {
        return impl->get_internal(measurement);
    } catch (...) {
        // A failed load is reported as a warning and then looks like a missing reference to the
        // caller.
        common::exception_handler(translate("Could not load reference."), common::level::warning, false, "hspex_libs");
        return nullptr;
    }
}

MeasurementHolder::measurement_ptr MeasurementHolder::get_explicit() const { return impl->explicit_copy(); }

bool MeasurementHolder::has_explicit() const { return impl->explicit_copy() != nullptr; }

bool MeasurementHolder::has_explicit(measurement_ptr const& measurement) const {
    auto const given = impl->explicit_copy();
    return given && impl->validator(measurement, given);
}

bool MeasurementHolder::set_explicit(measurement_ptr const& reference, bool process) {
    if (!reference) return false;
    auto copy = reference->makeFlatCopy(true);
    log_debug("measurement holder: set explicit. call processing callback");
    // A refusal by the processor leaves the previous explicit reference in place. With `process`
    // false the copy is stored as it is.
    bool result = process ? impl->processor(copy) : true;
    log_debug("ok");
    if (!result) return false;
    {
        std::lock_guard lock(impl->explicit_mutex);
        impl->explicit_reference = copy;
    }
    // Runs after the lock is released, so the callback may call back into this holder. If it
    // returns false the caller gets false, yet the new reference stays set.
    result = impl->on_set(copy);
    if (!result) log_debug("ok");
    return result;
}

void MeasurementHolder::clear_explicit() {
    std::lock_guard lock(impl->explicit_mutex);
    impl->explicit_reference.reset();
}

}  // namespace vexlar::processing
