/*
 * Ties a factory calibration to the reference measurements that go with it and hands those
 * references to the measurements being processed. A context starts from a calibration, a
 * measurement or a session file; all three routes end in the same constructor, which needs a
 * calibration and builds the five slots before any reference can be set. A new reference passes a
 * capability check, then its slot, whose validator compares it with a measurement and whose
 * processor runs the calibration's product module on it. Applying then asks the slots which
 * references suit a measurement and links them to it. The slots share one recursive mutex, a
 * change counter and a process-wide unlock flag, while a registry lets references be read from a
 * session file that is already open.
 */
#include "processing_context_pimpl.hpp"

#include "vexlar/baltora_common/processing_thread_pool.hpp"
#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/file_type.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/oath.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/ReferenceData.h"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/data/session_file.hpp"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/factory/calibration_cache.hpp"
#include "vexlar/mods/product.hpp"
#include "vexlar/threads/immortal.hpp"

#include <cstdio>
#include <map>

namespace vexlar::processing {

namespace fs = std::filesystem;
namespace caps = data::OperatingModeCapabilities;
using RefType = data::SessionFile::RefType;
using measurement_ptr = ProcessingContext::measurement_ptr;

namespace {

// Paths of open session files, for reuse by reference loaders; it never keeps a file open itself.
struct session_file_registry {
    threads::mutex mutex;
    // An entry stays in the map after its file is closed, so a hit may be an expired pointer that
    // the caller has to lock and test.
    std::map<fs::path, std::weak_ptr<data::SessionFile>> files;

    static session_file_registry& instance() {
        static threads::immortal<session_file_registry> registry;  // lives until the process ends
        return *registry;
    }

    // A file already gone is ignored, so it cannot displace a live entry. A second file registered
    // under the same path replaces the first.
    void add_ptr(fs::path const& path, std::weak_ptr<data::SessionFile> const& file) {
        if (file.expired()) return;
        std::lock_guard lock(mutex);
        files[path] = file;
    }

    // An empty result means the path was never registered, while a result that no longer locks
    // means the file has been closed since.
    std::optional<std::weak_ptr<data::SessionFile>> find(fs::path const& path) {
        std::lock_guard lock(mutex);
        auto const found = files.find(path);
        if (found == files.end()) return std::nullopt;
        return found->second;
    }
};

// Used as a name suffix that tells successive references apart: five seconds after the clock's
// epoch gives "5000000000".
std::string now_in_nanoseconds() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// How each slot processes a new explicit reference.
struct slot_kind {
    data::CalibrationType::CalibrationType type;
    char const* prefix;
    // Logged through translate both when the product returns false and when it throws.
    char const* refusal;
    // Whether the product also receives the distance reference in effect for the copy being
    // processed.
    bool with_distance;
};

// The processors built in build_slots keep a reference to their kind, so these objects must have
// static lifetime; a local slot_kind would dangle by the time a reference is set.
constexpr slot_kind white_kind{data::CalibrationType::White, "white__",
                               "This measurement cannot be used for white reference in calibration.", true};
constexpr slot_kind dark_kind{data::CalibrationType::Dark, "dark__",
                              "This measurement cannot be used for dark reference in calibration.", true};
constexpr slot_kind sprad_kind{data::CalibrationType::SpectralRadiance, "sprad__",
                               "This measurement cannot be used for spectral radiance reference in calibration.", true};
// The distance reference is processed without another one beside it, since looking one up would
// ask the very slot that is being set.
constexpr slot_kind distance_kind{data::CalibrationType::Distance, "dist__",
                                  "this measurement cannot be used as distance reference in calibration.", false};

}  // namespace

// Throws instead of returning null, so callers use the result without testing it.
std::shared_ptr<mods::IProduct> product_of(factory::Calibration const& calibration) {
    auto product = calibration.get_product();
    if (!product) throw common::exception_invalid_state(translate("The calibration has no product module."), 1);
    return product;
}

// The file must not be null, as its path is read here to form the key.
void register_session_file(std::shared_ptr<data::SessionFile> const& file) {
    session_file_registry::instance().add_ptr(file->get_path(), file);
}

// Returns null for a missing measurement or an empty id and leaves the error to the constructor,
// which turns a null calibration into exception_invalid_argument.
std::shared_ptr<factory::Calibration> calibration_of(measurement_ptr const& measurement) {
    if (!measurement || measurement->getUniqueFactoryFilename().empty()) return nullptr;
    std::string const folder = measurement->getContainingFolderPath();
    // Outside a session file the calibration is looked up by its id, with the containing folder
    // passed along. For a session file the folder path is the path of that file, and the
    // calibration stored inside it is used.
    if (!common::is_session_file(folder))
        return factory::CalibrationCache::get_instance().get_Calibration(measurement->getUniqueFactoryFilename(),
                                                                         fs::path(folder));
    std::shared_ptr<data::SessionFile> file;
    // Both a path never registered and a registered file that has since closed leave the pointer
    // null and lead to opening the file below.
    if (auto const registered = session_file_registry::instance().find(folder)) file = registered->lock();
    if (!file) {
        // Held only until the calibration is read; the registry keeps a weak share.
        file = std::make_shared<data::SessionFile>(folder, data::SessionFile::IOmode::Read,
                                                   data::SessionFile::session_file_settings_t{});
        register_session_file(file);
    }
    auto const stored = file->read_calib_file();
    return factory::CalibrationCache::get_instance().get_Calibration(stored->data, stored->annotation);
}

ProcessingContext::pimpl::pimpl(std::shared_ptr<factory::Calibration> given, bool load_sprad) {
    log_debug("Creating processing context from calibration");
    // The parameter is empty after this move, so everything below has to use the member.
    calibration = std::move(given);
    // This test must come before product_of, which is given the dereferenced calibration.
    if (!calibration) throw common::exception_invalid_argument(translate("No calibration file saved or found!"), 1);
    preview.store(true);
    auto const product_data = product_of(*calibration)->get_ProductData();
    log_info(format_t(translate("Processing context loaded {1}, serial number is '{2}'.")) %
                 to_valid_wstr(product_data->name) % to_valid_wstr(product_data->serial_number),
             channel);
    // The slots take the calibration and must exist before load_sprad_file, which sets one of
    // them.
    build_slots();
    if (load_sprad) load_sprad_file();
}

// A measurement without a calibration throws in the delegated constructor, so take_references_of
// can rely on a non-null measurement. The false argument means that no "SpRad.vx3" is looked for
// on this route.
ProcessingContext::pimpl::pimpl(measurement_ptr const& measurement, bool for_session)
    : pimpl(calibration_of(measurement), false) {
    if (!for_session) take_references_of(measurement);
}

// A null file becomes a null measurement, then a null calibration, and so throws during
// delegation; the body can therefore use the file untested. The true argument skips the references
// linked to the first measurement, because the body reads them from the session file itself.
ProcessingContext::pimpl::pimpl(std::shared_ptr<data::SessionFile> file)
    : pimpl(file ? file->read(0, data::SessionFile::ReadType::FramesWithoutGaps, RefType::DontCare) : nullptr, true) {
    // Registration has to precede the move on the next line, which empties the parameter.
    register_session_file(file);
    session_file = std::move(file);
    struct stored_reference {
        RefType type;
        char const* message;
        bool (pimpl::*set)(measurement_ptr const&);
    };
    // The table order is the loading order. Distance comes last, and its slot then processes the
    // references set before it again, so they end up matched to the stored distance.
    static stored_reference const stored[] = {
        {RefType::Dark, "Loading 'Dark' reference from sessionfile.", &pimpl::set_dark},
        {RefType::White, "Loading 'White' reference from sessionfile.", &pimpl::set_white},
        {RefType::WhiteDark, "Loading 'WhiteDark' reference from sessionfile.", &pimpl::set_whiteDark},
        {RefType::SpectralRadiance, "Loading 'SpRad' reference from sessionfile.", &pimpl::set_sprad},
        {RefType::Distance, "Loading 'Distance' reference from sessionfile.", &pimpl::set_distance_calib},
    };
    for (auto const& [type, message, set] : stored) {
        // A reference the file does not hold is skipped, and one that its setter refuses does not
        // stop the rest from loading.
        if (auto const reference = session_file->read_ref(0, type)) {
            log_info(translate(message), channel);
            (this->*set)(reference);
        }
    }
}

// The slots go first, the calibration last.
ProcessingContext::pimpl::~pimpl() {
    // The slots' callbacks capture this and use members such as reference_mutex and arguments, so
    // the context gives up its slots while those members still exist.
    distance.reset();
    sprad.reset();
    dark.reset();
    white_dark.reset();
    white.reset();
}

// Creates the slots from three kinds of callback: a processor that prepares a copy of a new
// reference, a validator that decides whether a reference fits a measurement, and, for distance
// alone, one that refreshes the other slots.
void ProcessingContext::pimpl::build_slots() {
    auto const processor = [this](slot_kind const& kind) -> MeasurementHolder::processor_t {
        return [this, &kind](measurement_ptr& copy) {
            // The mutex has to be recursive: reprocess_others holds it while calling set_explicit,
            // whose processor takes it again here.
            reference_lock lock(reference_mutex);
            bool result = false;
            bool failed = false;
            try {
                // The task writes to locals of this function and the result is read right after,
                // so the call has to wait for the task to finish.
                common::runSingleOnThreadPool(
                    [&] {
                        // Looked up inside the try block, so that a calibration without a product
                        // module counts as a refusal and does not throw out of the setter.
                        auto const product = product_of(*calibration);
                        // The distance member is read when the processor runs, not when it is
                        // built; at build time that slot does not exist yet. The shared pointer
                        // also keeps the reference alive during the product call, which gets a raw
                        // pointer.
                        auto const reference = kind.with_distance ? distance->get(copy) : nullptr;
                        result = product->processCalibration(copy, kind.type, reference.get());
                    },
                    baltora_common::getProcessingThreadPool(), true);
            } catch (...) {
                // A product that fails refuses the reference.
                failed = true;
                common::exception_handler(translate(kind.refusal), common::level::error, false, channel);
            }
            // After an exception the refusal has already been logged by the handler, so this
            // covers just the case where the product returned false.
            if (!result && !failed) log_error(translate(kind.refusal), channel);
            // The copy is renamed even when it was refused. A white processed five seconds after
            // the epoch would be called "white__5000000000".
            copy->setName(kind.prefix + now_in_nanoseconds());
            copy->setPath("Calibration");
            return result;
        };
    };

    MeasurementHolder::validator_t validator;
    MeasurementHolder::validator_t sprad_validator;
    // The choice is made once per context. One built while the flag is set keeps the accepting
    // validator for life; one built while it is clear gets validators that read the flag again on
    // every call.
    if (unlocked_.load()) {
        // Accepts even null pointers, unlike the checking validator below.
        validator = [](measurement_ptr const&, measurement_ptr const&) {
            log_debug("noop validation");
            return true;
        };
        sprad_validator = validator;
    } else {
        auto const make = [this](bool check_id) -> MeasurementHolder::validator_t {
            return [this, check_id](measurement_ptr const& measurement, measurement_ptr const& candidate) {
                if (!measurement || !candidate) return false;
                // The flag and the arguments are read on each call, so unlock_force and
                // set_arguments take effect without rebuilding the slots.
                bool const force = unlocked_.load();
                bool const recalib = arguments_copy().get_allow_recalib();
                // With recalibration allowed and no force, the id and date checks are off, the
                // serial number is still checked, and full_serial_number is false. With force
                // alone, the id, serial number and date checks are all off.
                return measurement_verifier::verify(measurement, candidate,
                                                    {.check_calibration_id = check_id && !recalib && !force,
                                                     .check_serial_number = !force,
                                                     .check_calibration_date = !recalib && !force,
                                                     .full_serial_number = !recalib});
            };
        };
        validator = make(true);
        // Spectral radiance references are compared without the calibration id, whatever the
        // arguments say; the serial number and date checks stay as for the other slots.
        sprad_validator = make(false);
    }

    // The distance slot processes the other explicit references again against its new reference.
    auto const reprocess_others = [this](measurement_ptr const&) {
        // Held over the whole loop, so a processor started from another thread waits until all
        // four slots have been handled.
        reference_lock lock(reference_mutex);
        for (auto const& slot : {white, dark, white_dark, sprad})
            // The processor has logged why it refused; the slot keeps the reference processed before.
            if (slot->has_explicit() && !slot->set_explicit(slot->get_explicit(), true))
                log_warning(to_wmsg("Processing Context: a reference keeps its former processing."), channel);
        // Returned even if a slot refused, so a reference that cannot be processed again is logged
        // but does not count against the new distance.
        return true;
    };

    namespace names = data::literals;
    white = std::make_shared<MeasurementHolder>(processor(white_kind), validator, names::white_ref_name, RefType::White,
                                                calibration);
    dark = std::make_shared<MeasurementHolder>(processor(dark_kind), validator, names::dark_ref_name, RefType::Dark,
                                               calibration);
    // A white's dark is processed as a dark.
    white_dark = std::make_shared<MeasurementHolder>(processor(dark_kind), validator, names::white_dark_ref_name,
                                                     RefType::WhiteDark, calibration);
    // The one slot that gets the validator without the id check.
    sprad = std::make_shared<MeasurementHolder>(processor(sprad_kind), sprad_validator,
                                                names::spectralradiance_calib_ref_name, RefType::SpectralRadiance,
                                                calibration);
    distance =
        std::make_shared<MeasurementHolder>(processor(distance_kind), reprocess_others, validator,
                                            names::distance_calib_reference_name, RefType::Distance, calibration);
}

// Sets the slot directly and not through set_slot, so the fingerprint does not change and
// PROCESSING_SET_SPRADCALIB is not consulted; a different capability decides here.
void ProcessingContext::pimpl::load_sprad_file() {
    auto const internal = calibration->get_capabilities().at("Internal");
    if (!internal.contains(caps::PROCESSING_CUBE_SPECTRALRADIANCE)) return;
    fs::path const file = calibration->path().parent_path() / "SpRad.vx3";
    // A missing file is logged and the context is still built, with no spectral radiance reference
    // from this step.
    if (!fs::exists(file)) {
        log_error("Could not load SPrad when creating ProcessingContext. File not found.");
        return;
    }
    // The processor has logged why it refused.
    if (!sprad->set_explicit(std::make_shared<data::Measurement>(file.string(), true), true))
        log_warning(to_wmsg("Processing Context: no SpRad reference is set."), channel);
}

// For each kind, a reference already in memory wins over a link among the measurement's data
// items. A failure concerns one reference and the loop goes on with the next. Spectral radiance is
// not among the kinds taken over.
void ProcessingContext::pimpl::take_references_of(measurement_ptr const& measurement) {
    namespace names = data::literals;
    struct linked_reference {
        measurement_ptr in_memory;
        // Held by reference, so the table may name only strings that outlive it, such as the
        // library's name constants.
        std::string const& link_name;
        char const* kind;
        bool (pimpl::*set)(measurement_ptr const&);
    };
    // Built on every call, unlike the static table for session files, because it holds pointers
    // belonging to this measurement.
    linked_reference const references[] = {
        {measurement->getDarkPtr(), names::dark_ref_name, "dark", &pimpl::set_dark},
        {measurement->getWhitePtr(), names::white_ref_name, "white", &pimpl::set_white},
        {measurement->getWhiteDarkPtr(), names::white_dark_ref_name, "white's dark", &pimpl::set_whiteDark},
        {measurement->getDistPtr(), names::distance_calib_reference_name, "distance", &pimpl::set_distance_calib},
    };
    auto const& items = measurement->getData();
    for (auto const& [in_memory, link_name, kind, set] : references) {
        measurement_ptr reference = in_memory;
        if (auto const found = items.find(link_name); !reference && found != items.end() && !found->second.empty()) {
            // An item of another type under the link name is passed over silently, which leaves
            // the reference null.
            if (auto const link = std::dynamic_pointer_cast<data::MeasurementRefData const>(found->second.front())) {
                auto const file = data::linked_measurement_file(link->get_path(), link->get_name());
                if (!file) {
                    log_error(format_t(translate("The {1} reference link does not name a plain file name; the "
                                                 "reference is not loaded.")) %
                                  to_wstr(kind),
                              channel);
                    continue;
                }
                std::string const path = file->string();
                // If loading throws, the reference stays null after the log entry and the test at
                // the end of the loop skips it.
                try {
                    reference = std::make_shared<data::Measurement>(path, true);
                } catch (std::exception const&) {
                    log_error(format_t(translate("Failed to load {1} reference measurement from path: {2}")) %
                                  to_wstr(kind) % to_valid_wstr(path),
                              channel);
                }
            }
        }
        if (reference) (this->*set)(reference);
    }
}

// The common path of the five setters. False means either that the calibration lacks the
// capability or that the slot refused the reference; the fingerprint moves in the second case but
// not in the first.
bool ProcessingContext::pimpl::set_slot(MeasurementHolder& slot, caps::OperatingModeCapabilities needed,
                                        measurement_ptr const& measurement) {
    if (!calibration->get_capabilities().at("Internal").contains(needed)) return false;
    // Raised before the slot is touched and whatever it answers: from 4, a refused reference
    // leaves 5, while a missing capability leaves 4.
    ++fingerprint;
    return slot.set_explicit(measurement, true);
}

bool ProcessingContext::pimpl::set_white(measurement_ptr const& m) {
    return set_slot(*white, caps::PROCESSING_SET_WHITE, m);
}
bool ProcessingContext::pimpl::set_dark(measurement_ptr const& m) {
    return set_slot(*dark, caps::PROCESSING_SET_DARK, m);
}
bool ProcessingContext::pimpl::set_whiteDark(measurement_ptr const& m) {
    // There is no separate capability for a white's dark; the one for dark covers both.
    return set_slot(*white_dark, caps::PROCESSING_SET_DARK, m);
}
bool ProcessingContext::pimpl::set_sprad(measurement_ptr const& m) {
    return set_slot(*sprad, caps::PROCESSING_SET_SPRADCALIB, m);
}
bool ProcessingContext::pimpl::set_distance_calib(measurement_ptr const& m) {
    return set_slot(*distance, caps::PROCESSING_SET_DISTANCECALIB, m);
}

// Returns a snapshot, so one operation works with the same arguments throughout even if
// set_arguments runs meanwhile.
ProcessingArguments ProcessingContext::pimpl::arguments_copy() const {
    std::lock_guard lock(arguments_mutex);
    return arguments;
}

void ProcessingContext::pimpl::link_references(measurement_ptr const& measurement) const {
    // Each slot is asked for the reference that suits this measurement, and its answer is passed
    // on without a test.
    measurement->setDistPtr(distance->get(measurement));
    measurement->setSpradPtr(sprad->get(measurement));
    measurement->setWhitePtr(white->get(measurement));
    measurement->setWhiteDarkPtr(white_dark->get(measurement));
    measurement->setDarkPtr(dark->get(measurement));
    measurement->setCalibFile(calibration->get_calib_file());
}

void ProcessingContext::pimpl::apply_references(measurement_ptr const& measurement,
                                                ProcessingArguments const& given) const {
    link_references(measurement);
    measurement->setFactoryCalibrationDate(calibration->getFactoryCalibrationDate());
    // The factory date above is overwritten in every case, the id just when recalibration is
    // allowed. From then on the measurement carries the id of this context's calibration.
    if (given.get_allow_recalib()) {
        log_warning(to_wmsg("Processing Context: overwriting ID because new calibration has been registered."),
                    channel);
        measurement->setUniqueFactoryFilename(calibration->getUniqueId());
    }
}

// The facade.

ProcessingContext::ProcessingContext(std::shared_ptr<factory::Calibration> calibration)
    : impl(std::make_unique<pimpl>(std::move(calibration), true)) {
    log_debug("Processing Context created");
}

// The false argument makes the implementation also take over the measurement's own references.
ProcessingContext::ProcessingContext(measurement_ptr measurement) : impl(std::make_unique<pimpl>(measurement, false)) {
    log_debug("Processing Context created");
}

ProcessingContext::ProcessingContext(std::shared_ptr<data::SessionFile> session_file)
    : impl(std::make_unique<pimpl>(std::move(session_file))) {
    log_debug("Processing Context created");
}

// Defaulted here and not in the class, because destroying the unique_ptr needs the complete pimpl
// type.
ProcessingContext::~ProcessingContext() = default;

void ProcessingContext::apply_references(measurement_ptr measurement) const {
    impl->apply_references(measurement, impl->arguments_copy());
}

bool ProcessingContext::is_capable(measurement_ptr measurement) const {
    return impl->is_capable(measurement, impl->arguments_copy());
}

// The given arguments are used in place of the stored ones, which stay as they are.
bool ProcessingContext::is_capable(measurement_ptr measurement, ProcessingArguments arguments) const {
    return impl->is_capable(measurement, arguments);
}

void ProcessingContext::set_arguments(ProcessingArguments const& arguments) {
    std::lock_guard lock(impl->arguments_mutex);
    impl->arguments = arguments;
}

// The caller gets a separate copy; changing it has no effect on the context until it is passed to
// set_arguments.
std::shared_ptr<ProcessingArguments> ProcessingContext::get_arguments() const {
    return std::make_shared<ProcessingArguments>(impl->arguments_copy());
}

bool ProcessingContext::set_white(measurement_ptr measurement) { return impl->set_white(measurement); }
bool ProcessingContext::set_whiteDark(measurement_ptr measurement) { return impl->set_whiteDark(measurement); }
bool ProcessingContext::set_dark(measurement_ptr measurement) { return impl->set_dark(measurement); }
bool ProcessingContext::set_sprad(measurement_ptr measurement) { return impl->set_sprad(measurement); }
bool ProcessingContext::set_distance_calib(measurement_ptr measurement) {
    return impl->set_distance_calib(measurement);
}

measurement_ptr ProcessingContext::get_white(measurement_ptr measurement) const {
    return impl->white->get(measurement);
}
measurement_ptr ProcessingContext::get_whiteDark(measurement_ptr measurement) const {
    return impl->white_dark->get(measurement);
}
measurement_ptr ProcessingContext::get_dark(measurement_ptr measurement) const { return impl->dark->get(measurement); }
measurement_ptr ProcessingContext::get_sprad(measurement_ptr measurement) const {
    return impl->sprad->get(measurement);
}
measurement_ptr ProcessingContext::get_distance_calib(measurement_ptr measurement) const {
    return impl->distance->get(measurement);
}

// These report explicit references, so a false here does not by itself say what the matching
// getter returns for a given measurement.
bool ProcessingContext::has_white() const { return impl->white->has_explicit(); }
bool ProcessingContext::has_whiteDark() const { return impl->white_dark->has_explicit(); }
bool ProcessingContext::has_dark() const { return impl->dark->has_explicit(); }
bool ProcessingContext::has_sprad() const { return impl->sprad->has_explicit(); }
bool ProcessingContext::has_distance_calib() const { return impl->distance->has_explicit(); }

// Clearing needs no capability, unlike setting, and raises the fingerprint even if the slot was
// already empty.
void ProcessingContext::clear_white() {
    ++impl->fingerprint;
    impl->white->clear_explicit();
}
void ProcessingContext::clear_whiteDark() {
    ++impl->fingerprint;
    impl->white_dark->clear_explicit();
}
void ProcessingContext::clear_dark() {
    ++impl->fingerprint;
    impl->dark->clear_explicit();
}
void ProcessingContext::clear_sprad() {
    ++impl->fingerprint;
    impl->sprad->clear_explicit();
}
void ProcessingContext::clear_distance_calib() {
    ++impl->fingerprint;
    impl->distance->clear_explicit();
}

// Computes a distance reference from a number instead of taking a measured one: the product fills
// a blank measurement, which then becomes the explicit distance reference. No capability is
// checked, and the fingerprint rises even if a later step fails.
bool ProcessingContext::calc_distance_calib(double object_distance) {
    ++impl->fingerprint;
    auto const now = std::chrono::system_clock::now();
    log_debug("calc_distance_calib create blank measurement");
    auto const product = product_of(*impl->calibration);
    char comment[64];
    // A distance of 250 gives "calculated distance: 250.000000mm", 33 characters. A very large
    // value is cut to the 63 that fit before the terminator.
    std::snprintf(comment, sizeof comment, "calculated distance: %fmm", object_distance);
    auto measurement = std::make_shared<data::Measurement>(
        "", "tmp", 0.0, data::AssemblyData::currentAssemblyData(), product->get_ProductData(), now,
        impl->calibration->getFactoryCalibrationDate(), impl->calibration->getUniqueId(),
        impl->calibration->get_calib_file(), product->getRadiometricCalib(), nullptr, nullptr, "", comment, "calib", 0,
        0, 1, 0, data::Measurement::capability_set{}, false, data::OperatingMode::Software, std::nullopt);
    log_debug("calc_distance_calib calculate distance calib");
    // On failure the function returns before the distance slot is touched, so a reference set
    // earlier stays in effect.
    if (!product->calcDistanceCalib(object_distance, measurement)) {
        log_debug("calc_distance_calib calculate distance calib returned false (failed).");
        return false;
    }
    log_debug("calc_distance_calib set calculated measurement as explicit distance reference.");
    if (!impl->distance->set_explicit(measurement, false)) {
        log_debug("calc_distance_calib set explicit distance reference returned false (failed).");
        return false;
    }
    log_debug("calc_distance_calib done");
    return true;
}

void ProcessingContext::set_preview(bool preview) { impl->preview.store(preview); }
bool ProcessingContext::get_preview() const { return impl->preview.load(); }
std::string ProcessingContext::get_calib_id() const { return impl->calibration->getUniqueId(); }
// A counter and not a hash of the references: setting the same reference twice gives two different
// values. A caller can compare it with a value read earlier to notice changes.
std::uint64_t ProcessingContext::get_ref_fingerprint() const { return impl->fingerprint.load(); }

bool ProcessingContext::unlock_force(unsigned int code) {
    // Zero is a query that reports the current state and leaves it alone, so it can never be used
    // as a code.
    if (code == 0) return pimpl::unlocked_.load();
    bool const accepted = common::check_configured_code(
        std::string(common::literals_settings_file::processing_force_otp_secret.name), code);
    // The flag is shared by every context in the process. A rejected code also clears it, undoing
    // an earlier acceptance.
    pimpl::unlocked_.store(accepted);
    if (accepted)
        log_warning(to_wmsg("ProcessingContext force option enabled"), channel);
    else
        log_error(to_wmsg("ProcessingContext invalid command"), channel);
    return accepted;
}

bool ProcessingContext::is_unlocked() { return pimpl::unlocked_.load(); }

// The result has two levels: an empty optional for an unknown path, and a weak pointer that the
// caller must still lock, since the file may have closed.
std::optional<std::weak_ptr<data::SessionFile>> ProcessingContext::get_session_file_instance(fs::path const& path) {
    return session_file_registry::instance().find(path);
}

}  // namespace vexlar::processing
