/*
 * Holds one recording: descriptive fields, shared references to calibration data, and a map from
 * names to lists of data items. Queries look at the first item under a name and fall back to a
 * neutral result when it is missing or of another type. Arrays are frozen as they enter the map
 * through addDataElement. Copies come in two depths, a flat one that shares items and a clone that
 * duplicates the kinds it knows.
 */
#include "vexlar/data/Measurement.h"

#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/literals.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/version.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/GPSData.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/ProfileData.h"
#include "vexlar/data/ReferenceData.h"
#include "vexlar/data/StringData.h"
#include "vexlar/data/calib_file.hpp"

#include <algorithm>
#include <array>

namespace vexlar::data {
namespace {

namespace names = literals;
constexpr char distance_data_name[] = "DISTANCE_DATA";

// Names of the tags that mark a recording as poor; a single one present is enough for
// getIsPoorMeasurement.
constexpr std::array<char const*, 10> quality_flags = {
    names::overillumination_flag_name,      names::poor_reference_flag_name,
    names::poor_white_balancing_data_name,  names::poor_white_balancing_reference_name,
    names::err_inttime_flag_name_dark,      names::err_inttime_flag_name_white,
    names::err_inttime_flag_name_whitedark, names::err_temp_flag_name_dark,
    names::err_temp_flag_name_white,        names::err_temp_flag_name_whitedark};

// Gives each measurement its own date object, so that changing one through its pointer does not
// alter another; null stays null.
std::shared_ptr<time_point> copy_date(time_point const* date) {
    return date ? std::make_shared<time_point>(*date) : nullptr;
}

// Returns null alike for a missing name, an empty list, a null first item and an item of another
// type, so callers need just one check. Code that must tell these cases apart has to search the
// map itself.
template <class Item>
std::shared_ptr<Item const> first_as(Measurement::data_map const& data, std::string const& name) {
    auto const found = data.find(name);
    if (found == data.end() || found->second.empty()) return nullptr;
    return std::dynamic_pointer_cast<Item const>(found->second.front());
}

// Takes ownership of a freshly allocated item and has it freed through ForeignDelete instead of a
// plain delete in the shared pointer.
template <class Item>
std::shared_ptr<IData const> released_by_own_code(Item* item) {
    return std::shared_ptr<IData const>(item, &ForeignDelete::static_release);
}

// A new item with the same content; null for a null item or a kind this record does not know.
std::shared_ptr<IData const> copy_of(std::shared_ptr<IData const> const& item) {
    // The first matching cast wins, so a kind derived from another one listed here must be tested
    // before its base. A kind without a branch is shared by clone rather than duplicated.
    if (auto const array = std::dynamic_pointer_cast<IGenericData const>(item))
        return array->copy_const(MemoryFactory::host_args());
    if (auto const cube = std::dynamic_pointer_cast<ProcDataGen const>(item)) return cube->copy();
    if (auto const info = std::dynamic_pointer_cast<CamDataInfo const>(item))
        return released_by_own_code(new CamDataInfo(*info));
    // The getter yields a number but the constructor takes a flag, so the comparison translates a
    // persistency of 0 into true.
    if (auto const text = std::dynamic_pointer_cast<StringData const>(item))
        return released_by_own_code(new StringData(text->get_text(), text->getDataPersistancy() == 0));
    if (auto const fix = std::dynamic_pointer_cast<GPSData const>(item)) return fix->clone();
    if (auto const reference = std::dynamic_pointer_cast<MeasurementRefData const>(item))
        return released_by_own_code(
            new MeasurementRefData(reference->get_name(), reference->get_path(), reference->get_capture_time()));
    if (auto const spectrum = std::dynamic_pointer_cast<PointSpectrumData const>(item))
        return released_by_own_code(new PointSpectrumData(spectrum->get_wavelengths(), spectrum->get_values(),
                                                          spectrum->get_exposure_time(), spectrum->get_load_level()));
    if (auto const reference = std::dynamic_pointer_cast<SessionRefData const>(item))
        return released_by_own_code(new SessionRefData(reference->get_name(), reference->get_path(),
                                                       reference->get_capture_time(), reference->get_index()));
    if (auto const profile = std::dynamic_pointer_cast<ProfileData const>(item)) return profile->copy();
    return nullptr;
}

}  // namespace

// Version 1, 2, 3 becomes "measurement_1.2.3".
std::string measurement_version::get_string() {
    return "measurement_" + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Describes the running build, not the one that made a loaded recording; the architecture and
// system names are fixed text.
std::shared_ptr<AssemblyData const> AssemblyData::currentAssemblyData() {
    using namespace common::version;
    return std::make_shared<AssemblyData const>(AssemblyData{
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + " build:" + build, "x64",
        "linux"});
}

// The three optional calibration dates come as pointers and are copied, so the caller keeps
// ownership of its own objects and may pass null for an unknown date. The data map is not filled
// here; items arrive later through addDataElement.
Measurement::Measurement(std::string const& folder, std::string const& name, double integration_time,
                         std::shared_ptr<AssemblyData const> assembly, std::shared_ptr<ProductData const> product,
                         time_point const& capture_time, time_point const& factory_calibration_date,
                         std::string const& unique_factory_filename, std::shared_ptr<calibfile::CalibFile> calib_file,
                         time_point const* radiometric_calibration_date, time_point const* dark_calibration_date,
                         time_point const* reflectance_calibration_date, std::string const& path_ff,
                         std::string const& comment, std::string const& session_name, uint32_t const& sequence_no,
                         uint32_t const& video_no, uint64_t averages, uint64_t frame_id,
                         capability_set const& capabilities, bool recorded_now,
                         OperatingMode::OperatingMode operating_mode, std::optional<double> fps)
    : folder(folder),
      name(name),
      integration_time(integration_time),
      assembly(std::move(assembly)),
      product(std::move(product)),
      capture_time(capture_time),
      factory_calibration_date(factory_calibration_date),
      radiometric_calibration_date(copy_date(radiometric_calibration_date)),
      dark_calibration_date(copy_date(dark_calibration_date)),
      reflectance_calibration_date(copy_date(reflectance_calibration_date)),
      path_ff(path_ff),
      comment(comment),
      session_name(session_name),
      sequence_no(sequence_no),
      video_no(video_no),
      unique_factory_filename(unique_factory_filename),
      averages(averages),
      frame_id(frame_id),
      capabilities(capabilities),
      recorded_now(recorded_now),
      fps(fps),
      operating_mode(operating_mode),
      calib_file(std::move(calib_file)) {}

// Copies member by member into an empty object, so a newly added field must be listed here too or
// it is lost in both flat copies and clones. The dates are duplicated, while the assembly,
// product, calibration file and reference pointers stay shared with the source.
std::shared_ptr<Measurement> Measurement::makeFlatCopy(bool copy_data) const {
    std::shared_ptr<Measurement> copy(new Measurement);
    Measurement& target = *copy;
    target.folder = folder;
    target.name = name;
    target.integration_time = integration_time;
    target.recorded_mode = recorded_mode;
    target.assembly = assembly;
    target.product = product;
    target.capture_time = capture_time;
    target.factory_calibration_date = factory_calibration_date;
    target.radiometric_calibration_date = copy_date(radiometric_calibration_date.get());
    target.dark_calibration_date = copy_date(dark_calibration_date.get());
    target.reflectance_calibration_date = copy_date(reflectance_calibration_date.get());
    target.path_ff = path_ff;
    target.comment = comment;
    target.session_name = session_name;
    target.sequence_no = sequence_no;
    target.video_no = video_no;
    target.unique_factory_filename = unique_factory_filename;
    target.averages = averages;
    target.frame_id = frame_id;
    target.capabilities = capabilities;
    target.recorded_now = recorded_now;
    target.fps = fps;
    target.white = white;
    target.white_dark = white_dark;
    target.dark = dark;
    target.sprad = sprad;
    target.distance = distance;
    target.operating_mode = operating_mode;
    target.calib_file = calib_file;
    // Without copy_data the new measurement has an empty map. With it the lists are new, but items
    // other than arrays are the very same objects as in the source.
    if (copy_data)
        for (auto const& [key, items] : data) target.addDataElement(key, items);
    return copy;
}

// Starts from a flat copy holding every entry and then replaces entries with duplicated items. An
// entry skipped in the loop therefore still exists in the result, with its items shared. The
// references held as members outside the map remain shared as well.
std::shared_ptr<Measurement> Measurement::clone() const {
    auto copy = makeFlatCopy(true);
    for (auto const& [key, items] : data) {
        if (items.empty()) continue;
        // The first item decides for the whole list: if it is null or of an unknown kind, the
        // entry keeps the shared items of the flat copy.
        if (copy_of(items.front()) == nullptr) {
            log_debug("WARNING: Unknown datamap vector data type with literal: " + key);
            continue;
        }
        // Later items of an unexpected kind (or null) stay shared rather than being lost.
        data_list copied;
        copied.reserve(items.size());
        for (auto const& item : items) {
            auto fresh = copy_of(item);
            // The copies keep the positions of their sources: a list of a fix and a null becomes a
            // new fix and a null.
            copied.push_back(fresh ? std::move(fresh) : item);
        }
        copy->addDataElement(key, copied);
    }
    return copy;
}

// Replaces whatever was stored under the name instead of appending to it, which clone relies on to
// swap shared items for copies. Null items fail the cast and are stored as null.
void Measurement::addDataElement(std::string name, data_list const& items) {
    data_list stored;
    stored.reserve(items.size());
    for (auto const& item : items) {
        if (auto const array = std::dynamic_pointer_cast<IGenericData const>(item))
            stored.push_back(array->freeze());
        else
            stored.push_back(item);
    }
    data.insert_or_assign(std::move(name), std::move(stored));
}

bool Measurement::has_cube() const { return has_tag(names::cube_name); }

bool Measurement::hasPreview() const { return has_tag(names::preview_name); }

CaptureMode::CaptureMode Measurement::get_Mode() const {
    auto const item = first_as<ProcDataGen>(data, names::cube_name);
    // Without a usable cube there is no stored mode to report, so the recording counts as a
    // preview.
    if (!item || !item->get_const_cube()) return CaptureMode::Preview;
    return static_cast<CaptureMode::CaptureMode>(item->get_const_cube()->capture_mode);
}

// Tells how many times finer the panchromatic image is than the cube. The image may have 8-bit or
// 16-bit elements, which are distinct types and so are tried in turn. A missing image or cube
// gives 1.0, meaning no gain.
double Measurement::getMaxPanFactor() const {
    std::shared_ptr<IGenericData const> pan = first_as<GenericData<uint8_t const>>(data, names::pan_name);
    if (!pan) pan = first_as<GenericData<uint16_t const>>(data, names::pan_name);
    if (!pan) return 1.0;
    auto const cube_item = first_as<IProcData>(data, names::cube_name);
    auto const cube = cube_item ? cube_item->get_const_cube() : nullptr;
    if (!cube) return 1.0;
    uint64_t const* const cube_size = cube->size();
    // A cube without an array has no extent to compare with.
    if (cube_size[0] == 0 || cube_size[1] == 0) return 1.0;
    // The smaller ratio is taken so that the factor holds along both axes: a 2000 x 2000 image
    // over a 400 x 500 cube gives min(5, 4) = 4.
    return std::min(static_cast<double>(pan->size()[0]) / static_cast<double>(cube_size[0]),
                    static_cast<double>(pan->size()[1]) / static_cast<double>(cube_size[1]));
}

// The distance is the first element of a float array; a missing, empty or differently typed array
// yields no value.
std::optional<double> Measurement::getDistance() const {
    auto const distance_array = first_as<GenericData<float const>>(data, distance_data_name);
    if (!distance_array || distance_array->length() == 0) return std::nullopt;
    return static_cast<double>(distance_array->get_data()[0]);
}

std::shared_ptr<GenericData<float const> const> Measurement::pan_ratio_from_measurement(
    std::shared_ptr<Measurement> const& measurement) {
    if (!measurement) return nullptr;
    // The map is searched directly instead of through first_as, so that an absent entry stays
    // silent while one that is null or of the wrong type is logged. The caller gets null in both
    // cases.
    auto const found = measurement->data.find(names::pan_ratio_name);
    if (found == measurement->data.end() || found->second.empty()) return nullptr;
    auto ratio = std::dynamic_pointer_cast<GenericData<float const> const>(found->second.front());
    if (!ratio) log_warning(translate("Failed to get 'pan_ratio' data due to conversion error."), "hspex_libs");
    return ratio;
}

bool Measurement::getIsPoorMeasurement() const {
    return std::ranges::any_of(quality_flags, [this](char const* flag) { return has_tag(flag); });
}

// The cube's info entry describes the cube, so both go together; other items, such as a preview,
// are kept.
void Measurement::clear_cube() {
    data.erase(names::cube_name);
    data.erase(names::cube_info_name);
}

// Does nothing when the recording carries no profile, so callers need not check whether profiling
// is on. A flat copy made with its data shares the profile object, so a step added through one
// shows up in the other.
void Measurement::addProfilePoint(std::string step_name, time_point time) {
    if (auto const profile = first_as<ProfileData>(data, common::literals::profiling_data_key))
        profile->addProcessingStep(std::move(step_name), time);
}

// Records a step as two points, so "load" appears as "enter_load" and "leave_load".
void Measurement::addProfileStep(std::string const& step_name, time_point enter, time_point leave) {
    if (auto const profile = first_as<ProfileData>(data, common::literals::profiling_data_key)) {
        profile->addProcessingStep("enter_" + step_name, enter);
        profile->addProcessingStep("leave_" + step_name, leave);
    }
}

// The reference exists both as a member and as a map entry; clearing just one would leave the two
// in disagreement. The functions below follow the same rule.
void Measurement::clear_implicit_white() {
    white.reset();
    data.erase(names::white_ref_name);
}

void Measurement::clear_implicit_whitedark() {
    white_dark.reset();
    data.erase(names::white_dark_ref_name);
}

void Measurement::clear_implicit_dark() {
    dark.reset();
    data.erase(names::dark_ref_name);
}

void Measurement::clear_implicit_sprad() {
    sprad.reset();
    data.erase(names::spectralradiance_calib_ref_name);
}

// The distance array is removed as well, because getDistance reads it and would otherwise go on
// reporting the old value.
void Measurement::clear_implicit_distance() {
    distance.reset();
    data.erase(names::distance_calib_reference_name);
    data.erase(distance_data_name);
}

}  // namespace vexlar::data
