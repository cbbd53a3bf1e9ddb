// Where the session file's records become measurements and calibrations and back: the record layer
// (session_file_pimpl.hpp) handles payloads only as bytes.
#include "session_file_pimpl.hpp"

#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/ReferenceData.h"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/callbacks.hpp"

#include <fmt/format.h>

namespace vexlar::data {

namespace {

// A session record holds the measurement's serialised form in one piece (never fragmented); a compressed one is
// compressed by the writer as it writes it.
SessionFile::pimpl::serialise_t record_payload(std::shared_ptr<Measurement> measurement) {
    // The lambda shares ownership, so the measurement lives until its record is made. It is
    // serialised only when the lambda is called, not when it is queued: a change made to the
    // measurement in between would reach the file.
    return [measurement = std::move(measurement)](SessionFile::pimpl::record_buffer& buffer) {
        buffer.payload = measurement->dump_deferred(false, buffer.memory);
    };
}

std::shared_ptr<Measurement> measurement_from_record(std::string const& payload, std::filesystem::path const& folder,
                                                     std::string const& name) {
    // The callers pass the session file's own path as the folder. Frames get their number as the
    // name, references an empty one.
    return std::make_shared<Measurement>(reinterpret_cast<std::uint8_t const*>(payload.data()), payload.size(),
                                         folder.string(), name, true);
}

char const* reference_item_name(SessionFile::RefType type) {
    namespace names = literals;
    switch (type) {
    case SessionFile::RefType::Dark: return names::dark_ref_name;
    case SessionFile::RefType::White: return names::white_ref_name;
    case SessionFile::RefType::WhiteDark: return names::white_dark_ref_name;
    case SessionFile::RefType::SpectralRadiance: return names::spectralradiance_calib_ref_name;
    case SessionFile::RefType::Distance: return names::distance_calib_reference_name;
    case SessionFile::RefType::DontCare: break;
    }
    // DontCare and values outside the enumeration end here. The switch has no default, so a
    // compiler can warn when a new type is not handled.
    throw common::exception_enum_conversion_failure(translate("Unknown reference type in SessionFile."), 1);
}

// The file lock is held by the caller.
std::shared_ptr<calibfile::CalibFile> calib_file_locked(SessionFile::pimpl& impl) {
    // The calibration is read on the first request and then kept, so the measurements read from
    // this file share one CalibFile object.
    if (!impl.calib_file) {
        auto [stored, delta] = impl.read_calibration_locked();
        impl.calib_file = std::make_shared<calibfile::CalibFile>(
            calibfile::CalibFile{std::move(stored), std::string(), std::move(delta)});
    }
    return impl.calib_file;
}

// The i-th reference of a type with the type found; null when there is none. The file lock is held.
std::pair<std::shared_ptr<Measurement>, SessionFile::RefType> read_ref_locked(SessionFile::pimpl& impl, unsigned long i,
                                                                              SessionFile::RefType type) {
    // `place` is the index in the list of all references, while `i` counts within the type asked
    // for.
    auto const found = impl.find_ref_locked(i, type);
    if (!found) return {nullptr, type};
    auto const [place, found_type] = *found;
    {
        // The block ends the read access before the mutable access below is requested. The cache
        // is keyed by place, so a reference reached through its type and through DontCare is the
        // same object and is read from the file once.
        auto cache = impl.reference_cache.get_accessor();
        if (auto const cached = cache->find(place); cached != cache->end()) return {cached->second, found_type};
    }
    auto measurement = measurement_from_record(impl.read_payload_locked(impl.references[place]), impl.path, "");
    impl.reference_cache.get_mutable_accessor()->emplace(place, measurement);
    return {measurement, found_type};
}

}  // namespace

std::shared_ptr<Measurement> SessionFile::read(unsigned long i, ReadType type, RefType ref_type) const {
    // Leaves before the lock is taken, because read_ref takes it itself. `ref_type` matters only
    // on this path.
    if (type == ReadType::References) return read_ref(i, ref_type);
    threads::callback_safe_lock<threads::mutex> lock(impl->file_mutex);
    auto const payload = impl->read_frame_payload_locked(i, type);
    // A frame that is not there gives null, not an exception.
    if (!payload) return nullptr;
    // The number is padded to four digits: 7 becomes "0007", while 12345 keeps its five.
    auto measurement = measurement_from_record(*payload, impl->path, fmt::format("{:04}", i));
    if (impl->calibration_entry) measurement->setCalibFile(calib_file_locked(*impl));
    // The frame gets a link to each reference found, not the reference itself. Building a link
    // needs the name and time of the reference, so the first frame read loads them all and later
    // frames take them from the cache.
    for (std::size_t j = 0; j < impl->references.size(); ++j) {
        auto const [reference, reference_type] = read_ref_locked(*impl, j, RefType::DontCare);
        if (!reference) continue;
        // `j` is the place among all references, so read_ref(j, RefType::DontCare) leads back from
        // the link to the reference.
        auto const link = std::make_shared<SessionRefData const>(
            reference->getName(), impl->path.string(),
            time_point(std::chrono::nanoseconds(reference->get_capture_timestamp())), static_cast<int64_t>(j));
        measurement->addDataElement(reference_item_name(reference_type), {link});
    }
    return measurement;
}

std::shared_ptr<Measurement> SessionFile::read_ref(unsigned long i, RefType type) const {
    return read_ref_typed(i, type).first;
}

// Tells a caller who asks with DontCare which type was found. When there is none, the measurement
// is null and the type is the one asked for.
std::pair<std::shared_ptr<Measurement>, SessionFile::RefType> SessionFile::read_ref_typed(unsigned long i,
                                                                                          RefType type) const {
    threads::callback_safe_lock<threads::mutex> lock(impl->file_mutex);
    return read_ref_locked(*impl, i, type);
}

std::shared_ptr<calibfile::CalibFile> SessionFile::read_calib_file() const {
    threads::callback_safe_lock<threads::mutex> lock(impl->file_mutex);
    return calib_file_locked(*impl);
}

bool SessionFile::write(std::shared_ptr<Measurement> const& measurement) {
    if (!measurement) throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    {
        // The lock covers only this block, so queue_measurement below runs without it. The mode is
        // checked first, so a file opened for reading throws before its calibration is touched.
        threads::callback_safe_lock<threads::mutex> lock(impl->file_mutex);
        impl->check_write_mode_throws();
        auto const calibration = measurement->getCalibFile();
        // Only the first calibration is stored: once the file has one, those of later measurements
        // are passed over, even if they differ.
        if (calibration && !impl->calibration_entry) {
            if (calibration->data.empty()) log_error("calib file not encrypted, will not be saved");
            // Not refused: the file holds no calibration yet.
            static_cast<void>(impl->write_calibration_locked(calibration->data, calibration->annotation));
        }
    }
    return impl->queue_measurement(measurement->get_sequenceNo(), record_payload(measurement));
}

int SessionFile::save_ref(std::shared_ptr<Measurement> measurement, RefType const& type) {
    if (!measurement) throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    // The measurement is needed in both arguments and is therefore copied, not moved: the order in
    // which arguments are evaluated is not fixed, and a move could leave the other one null.
    return impl->queue_reference(measurement, type, record_payload(measurement));
}

bool SessionFile::write(std::shared_ptr<calibfile::CalibFile> const& calibration) {
    threads::callback_safe_lock<threads::mutex> lock(impl->file_mutex);
    // The mode comes before the null check: a null calibration throws on a file opened for reading
    // and returns false on one being written.
    impl->check_write_mode_throws();
    if (!calibration) return false;
    return impl->write_calibration_locked(calibration->data, calibration->annotation);
}

}  // namespace vexlar::data
