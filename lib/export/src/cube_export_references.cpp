/*
 * Finds the calibration and reference measurements that belong to an exported measurement and
 * stores them with it. The legacy layout works on a flat copy: it completes the calibration,
 * checks the names, writes calibration and references into a "Calibration" folder under the
 * exporter's mutex, then trims and saves the copy. A reference is taken from the copy if attached,
 * else loaded through the cache by the link in the source measurement, and written either as a
 * file or into a session file. Apart from that, a fingerprint of camera values and reference
 * identities lets two measurements be compared for using the same setup.
 */
#include "cube_exporter_pimpl.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/string.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/ReferenceData.h"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/common/file_safety.hpp"
#include "vexlar/export/export_preparation.hpp"

#include <cerrno>
#include <cmath>

namespace vexlar::processing {

namespace fs = std::filesystem;
using data::Measurement;

namespace utils {

namespace {

// Null when the name is unknown, its list is empty or its first element is of another type, so a
// caller can probe for one kind of link and then for the other. Elements after the first are not
// looked at.
template <class Link>
std::shared_ptr<Link const> first_link(Measurement const* measurement, std::string const& name) {
    auto const& items = measurement->getData();
    auto const found = items.find(name);
    if (found == items.end() || found->second.empty()) return nullptr;
    return std::dynamic_pointer_cast<Link const>(found->second.front());
}

}  // namespace

std::shared_ptr<data::SessionRefData const> get_session_ref_data(Measurement const* measurement,
                                                                 std::string const& name) {
    return first_link<data::SessionRefData>(measurement, name);
}

std::shared_ptr<data::MeasurementRefData const> get_ref_data(Measurement const* measurement, std::string const& name) {
    return first_link<data::MeasurementRefData>(measurement, name);
}

}  // namespace utils

// Immortal: export threads read it while the process exits.
std::map<RefType, ReferenceDetails> const& reference_kinds() {
    // Each entry ties the name of a linking data element to the getter and setter of the attached
    // measurement, so that code can loop over the kinds instead of naming them.
    static threads::immortal<std::map<RefType, ReferenceDetails> const> const kinds({
        {RefType::Dark,
         {"dark_ref", [](Measurement const* m) { return m->getDarkPtr(); },
          [](Measurement* m, std::shared_ptr<Measurement> ref) { m->setDarkPtr(std::move(ref)); }}},
        {RefType::White,
         {"white_ref", [](Measurement const* m) { return m->getWhitePtr(); },
          [](Measurement* m, std::shared_ptr<Measurement> ref) { m->setWhitePtr(std::move(ref)); }}},
        {RefType::WhiteDark,
         {"white_dark_ref", [](Measurement const* m) { return m->getWhiteDarkPtr(); },
          [](Measurement* m, std::shared_ptr<Measurement> ref) { m->setWhiteDarkPtr(std::move(ref)); }}},
        {RefType::SpectralRadiance,
         {"spradcalib_ref", [](Measurement const* m) { return m->getSpradPtr(); },
          [](Measurement* m, std::shared_ptr<Measurement> ref) { m->setSpradPtr(std::move(ref)); }}},
        {RefType::Distance,
         {"distancecalib_ref", [](Measurement const* m) { return m->getDistPtr(); },
          [](Measurement* m, std::shared_ptr<Measurement> ref) { m->setDistPtr(std::move(ref)); }}},
    });
    return *kinds;
}

// Names taken from a measurement become parts of output paths, so each must pass here before the
// first folder is made; otherwise the message that nothing was exported would not hold. `what`
// only fills in that message.
void require_plain_name(std::string const& name, char const* what) {
    if (!common::file_safety::is_plain_file_name(name))
        throw common::exception_invalid_argument(
            "The " + std::string(what) + " name '" + name + "' is no plain file name; nothing was exported.", 1);
}

// Joins the stem of the session file to the frame's name, so frames of different sessions exported
// to one folder stay apart: session file "scan.dat" and frame "12" give "scan_12".
std::string name_from_session(Measurement const& m, std::string const& frame_name) {
    // The whole name: frame 12345 must not become the name of frame 1234.
    return fs::path(m.getContainingFolderPath()).stem().string() + "_" + frame_name;
}

// Opens the session file that `m` came from, read only, and puts its calibration on the copy. `m`
// supplies the path because the copy may already point to the export folder. An exception from
// opening or reading is not caught here.
void calibration_from_session(Measurement const& m, Measurement& flat) {
    log_warning(translate("Input measurement has no calibration set! Attempting to read from disk..."), "hspex_libs");
    data::SessionFile const source(m.getContainingFolderPath(), data::SessionFile::IOmode::Read,
                                   data::SessionFile::session_file_settings_t{});
    // A session file may hold no calibration: its frames are stored all the same, without one.
    if (source.has_calib_saved())
        flat.setCalibFile(source.read_calib_file());
    else
        report_missing_calibration(m);
}

// Only logs: the export goes on, and the stored data lacks its calibration.
void report_missing_calibration(Measurement const& m) {
    log_error(format_t(translate(
                  "Exporter: Could not locate calibration for file '{1}', exported file will not be reprocessable!")) %
                  to_valid_wstr(m.getContainingFolderPath()),
              "hspex_libs");
}

// --- fingerprint and trim -------------------------------------------------------------------------------

namespace {

// Path, name and capture time joined into one string, from the session link if there is one, else
// from the file link. Without a link the result is empty, so two measurements that both lack the
// link agree.
std::string link_id(Measurement const& m, std::string const& name) {
    if (auto const link = utils::get_session_ref_data(&m, name))
        return link->get_path() + link->get_name() + common::timestamp_to_string(link->get_capture_time());
    if (auto const link = utils::get_ref_data(&m, name))
        return link->get_path() + link->get_name() + common::timestamp_to_string(link->get_capture_time());
    return {};
}

// Compares only the keys found in both maps; a key on one side alone does not count. {A: 10, B: 5}
// and {A: 10, C: 7} agree, and so do two maps with no key in common.
template <class Value, class Differs>
bool shared_keys_agree(std::map<std::string, Value> const& mine, std::map<std::string, Value> const& theirs,
                       Differs differs) {
    for (auto const& [key, value] : mine)
        if (auto const other = theirs.find(key); other != theirs.end() && differs(value, other->second)) return false;
    return true;
}

}  // namespace

reference_state_t _getMesuReferenceFingerprint(Measurement const& m) {
    reference_state_t state;
    for (auto const& [name, items] : m.getData()) {
        // An empty list has no front element to inspect.
        if (items.empty()) continue;
        if (auto const* info = dynamic_cast<data::CamDataInfo const*>(items.front().get())) {
            state.camera_values_1[name] = info->integration_time;
            state.camera_values_2[name] = info->gain;
            state.camera_values_3[name] = info->bit_depth;
        }
    }
    // Every kind gets an entry in both maps, even with an empty id or a null pointer; the
    // comparison relies on this and throws where an entry is absent.
    for (auto const& [kind, details] : reference_kinds()) {
        state.ids[kind] = link_id(m, details.name);
        // The address serves as an identity only and does not keep the reference alive. It tells
        // apart attached references that the links alone would not.
        state.pointers[kind] = details.get(&m).get();
    }
    return state;
}

bool reference_state_t::operator==(reference_state_t const& other) const {
    // The tolerance absorbs rounding in the two floating-point values: 10.0 and 10.000005 count as
    // equal, 10.0 and 10.0001 do not. The third value is compared exactly.
    auto const far_apart = [](double a, double b) { return std::abs(a - b) > 0.00001; };
    if (!shared_keys_agree(camera_values_1, other.camera_values_1, far_apart) ||
        !shared_keys_agree(camera_values_2, other.camera_values_2, far_apart) ||
        !shared_keys_agree(camera_values_3, other.camera_values_3, std::not_equal_to<>{}))
        return false;
    // Stricter than the camera values: a kind absent on the other side is an error rather than
    // ignored, and both link and address must match.
    for (auto const& [kind, id] : ids) {
        auto const other_id = other.ids.find(kind);
        auto const other_pointer = other.pointers.find(kind);
        auto const pointer = pointers.find(kind);
        if (other_id == other.ids.end() || other_pointer == other.pointers.end() || pointer == pointers.end())
            throw common::exception_enum_not_handled(translate("Exporter received invalid reference type!"), 1);
        if (id != other_id->second || pointer->second != other_pointer->second) return false;
    }
    return true;
}

// Persistence 0 is kept in any export, 1 only in a full one, and any other value is dropped. The
// kept elements are gathered in a new map that is set after the loop, because the loop still walks
// the old data.
void applyExportTrim(Measurement& flat, bool full_export) {
    Measurement::data_map kept;
    for (auto const& [name, items] : flat.getData()) {
        Measurement::data_list list;
        for (auto const& item : items) {
            int const persistence = item->getDataPersistancy();
            if (persistence == 0 || (persistence == 1 && full_export))
                list.push_back(item);
            else
                log_debug("Dropping data element of type " + name);
        }
        // A name whose elements were all dropped goes as well, so no empty list remains.
        if (!list.empty()) kept.emplace(name, std::move(list));
    }
    flat.set_Data(kept);
}

// --- references -----------------------------------------------------------------------------------------

void CubeExporter::pimpl::set_and_write_reference_cached(Measurement const& m, Measurement& flat, bool is_session,
                                                         std::string const& path, std::string const& name, RefType kind,
                                                         bool write, data::SessionFile* file) {
    auto const details = references.find(kind);
    if (details == references.end())
        throw common::exception_enum_not_handled(translate("Exporter received unknown reference measurement type!"), 1);
    // An attached reference comes first; the link is followed only without one. It is read from
    // the source measurement, and its type depends on whether that came from a session.
    auto ref = details->second.get(&flat);
    if (!ref) {
        if (is_session) {
            if (auto const link = utils::get_session_ref_data(&m, name)) {
                cache.announce(link);
                ref = cache.get(link);
            }
        } else if (auto const link = utils::get_ref_data(&m, name)) {
            cache.announce(link, ".");
            ref = cache.get(link);
        }
        // Neither attached nor obtained through a link: the measurement has no reference of this
        // kind, which is no error.
        if (!ref) return;
    }
    // The attached reference is shared with the caller and others who may read it now: the copy carries the
    // folder it is stored in.
    if (ref->getContainingFolderPath() != path) {
        ref = ref->makeFlatCopy(true);
        ref->setPath(path);
    }
    // Attached even when nothing is to be written, so the copy refers to the reference in its new
    // folder.
    details->second.set(&flat, ref);
    if (write) add_ref(flat, ref, name, file != nullptr, kind, file);
}

// Stores the reference and puts a link to it into the copy under `name`. The caller must have set
// the reference's folder before, as both the link and the file take their place from it.
void CubeExporter::pimpl::add_ref(Measurement& flat, std::shared_ptr<Measurement> const& ref, std::string const& name,
                                  bool to_session, RefType kind, data::SessionFile* file) {
    Measurement::data_list items;
    if (to_session) {
        if (!file) throw common::exception_invalid_state(translate("Accessor to 'session_info' file is empty."), 1);
        // A session file that already holds a reference of this kind is not given a second one.
        if (!file->has_reference(kind)) {
            log_debug("CubeExporter: Need to write reference (" + name + ") to session file...");
            // The index returned by the file goes into the link; a negative one means that nothing
            // was stored.
            int const index = file->save_ref(ref, kind);
            if (index < 0)
                throw common::exception_filesystem(
                    "The reference '" + name + "' could not be stored in the session file.", 1);
            items.push_back(std::make_shared<data::SessionRefData>(ref->getName(), ref->getContainingFolderPath(),
                                                                   ref->getCaptureTime(), index));
        }
    } else {
        // A reference file already there is kept, and the save does not permit overwriting either,
        // so frames that share a reference write it once.
        if (!fs::exists(ref->getFilePath())) ref->save(settings->get_allow_fragmentation(), false);
        items.push_back(std::make_shared<data::MeasurementRefData>(ref->getName(), ref->getContainingFolderPath(),
                                                                   ref->getCaptureTime()));
    }
    flat.addDataElement(name, items);
}

// --- legacy layout --------------------------------------------------------------------------------------

namespace {

// Written whole under a temporary name and given its name only where none is: a copy that another export
// made meanwhile stays as it is.
void write_once(fs::path const& target, std::string const& bytes) {
    // Spares the work when the copy exists; the decision itself falls at publishing, since another
    // export may create the file in between.
    if (fs::exists(target)) return;
    std::string const failure = "Could not write the calibration copy.";
    common::file_safety::temporary_file file(target, failure);
    file.write_all(bytes, failure);
    file.sync_and_close(true, failure);
    // EEXIST counts as success: another export has published the file first and its copy stands.
    // Any other error is raised with its reason.
    if (int const error = file.try_publish(false); error != 0 && error != EEXIST)
        throw common::exception_filesystem(
            common::file_safety::with_reason(failure, target, common::file_safety::errno_reason(error)), 1);
}

}  // namespace

// Returns true or throws. The order matters: the calibration and the final name must be known
// before the checks, and the checks come before the first write.
bool CubeExporter::pimpl::write_legacy_measurement_format(std::shared_ptr<Measurement> const& m,
                                                          GeneralExportSettings const&, bool is_session,
                                                          fs::path const& target) {
    // The caller's measurement stays as it is; the copy takes the calibration, the new folder and name.
    auto const flat = m->makeFlatCopy(true);
    if (!is_session) {
        try {
            // Only a missing calibration file is tolerated, with a warning; other exceptions end
            // the export before anything is written.
            flat->read_calib_file();
        } catch (common::exception_file_not_found const&) {
            log_warning(translate("The measurement being exported does not have a calibration file associated."),
                        "hspex_libs");
        }
    }
    flat->setPath(target.string());
    // For a frame of a session, the calibration is read from the session file only if the copy
    // does not already carry one.
    if (is_session) {
        flat->setName(name_from_session(*m, flat->getName()));
        if (!flat->getCalibFile()) calibration_from_session(*m, *flat);
    }

    require_plain_name(flat->getName(), "measurement");
    auto const calibration = flat->getCalibFile();
    // A calibration object without data is treated as none: its name is not checked and no file is
    // written.
    bool const has_calibration = calibration && !calibration->data.empty();
    if (has_calibration) require_plain_name(flat->getUniqueFactoryFilename(), "calibration");
    // Follows the same choice as the writing step below, attached reference first and then the
    // link that fits the source, so the names checked are the ones that will be used.
    for (auto const& [kind, details] : references) {
        if (auto const attached = details.get(flat.get())) {
            require_plain_name(attached->getName(), "reference");
        } else if (auto const link = utils::get_session_ref_data(m.get(), details.name); link && is_session) {
            require_plain_name(link->get_name(), "reference");
        } else if (auto const file_link = utils::get_ref_data(m.get(), details.name); file_link && !is_session) {
            require_plain_name(file_link->get_name(), "reference");
        }
    }

    {
        // Calibration and references go to a folder that exports share, and the cache is used too,
        // so this part runs one export at a time. Trimming and saving work on this call's own copy
        // and need no lock.
        lock_t lock(mutex);
        auto const folder = target / "Calibration";
        create_export_folder(target);  // named in a failure, rather than its subfolder
        create_export_folder(folder);
        if (has_calibration) {
            auto const name = flat->getUniqueFactoryFilename();
            write_once(folder / name, calibration->data);
            if (calibration->annotation) {
                // The annotation lies beside the calibration under the same name with the last
                // character replaced: "unit.abx" gives "unit.abc".
                auto delta = name;
                delta.back() = 'c';
                write_once(folder / delta, *calibration->annotation);
            }
        }
        // The null file sends each reference to a file of its own in the calibration folder
        // instead of a session file.
        for (auto const& [kind, details] : references)
            set_and_write_reference_cached(*m, *flat, is_session, folder.string(), details.name, kind, true, nullptr);
    }
    // Comes after the references, so the links just added pass the same filter, and before the
    // save, so that dropped elements do not reach the disk.
    applyExportTrim(*flat, settings->get_full_export());
    // Unlike the calibration and reference files, the measurement itself may replace an existing
    // one if the settings allow it.
    flat->save(settings->get_allow_fragmentation(), settings->get_allow_overwrite());
    return true;
}

}  // namespace vexlar::processing
