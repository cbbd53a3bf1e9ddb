/*
 * Does the work that exporters share before they write: it names the export, makes the folder,
 * picks cube and pan from the measurement and runs pan-sharpening with channel selection.
 * prepare_export takes the items, the mode and the name under the read lock and does the slow part
 * without it. Where a pan is wanted but missing, refuse_or_log lets the settings decide between an
 * exception and a log entry. What comes back holds the arrays together with the path to write to.
 */
#include "vexlar/export/export_preparation.hpp"

#include "vexlar/processing/first_item.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/file_type.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/user_path.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/IProcData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/common/file_safety.hpp"
#include "vexlar/pansharpening/factory.hpp"

#include <algorithm>
#include <system_error>

namespace vexlar::processing {

namespace fs = std::filesystem;
using data::GenericData;
using data::IGenericData;

namespace {

// Arrays of T and of T const are separate, unrelated types, so both are tried. The casts work on
// pointers and give null for a mismatch instead of raising.
template <class T>
bool holds(IGenericData const& array) {
    return dynamic_cast<GenericData<T const> const*>(&array) || dynamic_cast<GenericData<T> const*>(&array);
}

// Keeps exports of one measurement in different modes apart, as in scan_raw and scan_ref. Other
// modes add nothing.
std::string mode_suffix(data::CaptureMode::CaptureMode mode) {
    switch (mode) {
    case data::CaptureMode::Cube_Raw: return "_raw";
    case data::CaptureMode::Cube_DarkSubtract: return "_ds";
    case data::CaptureMode::Cube_Reflectance: return "_ref";
    case data::CaptureMode::Cube_SpectralRadiance: return "_sprad";
    default: return "";
    }
}

}  // namespace

// Empty for other element types, such as double; callers have to check before they use the kind.
std::optional<sample_kind> sample_kind_of(IGenericData const& array) {
    if (holds<std::uint8_t>(array)) return sample_kind::u8;
    if (holds<std::uint16_t>(array)) return sample_kind::u16;
    if (holds<std::uint32_t>(array)) return sample_kind::u32;
    if (holds<float>(array)) return sample_kind::f32;
    return std::nullopt;
}

std::string export_measurement_name(data::Measurement const& measurement) {
    std::string const& folder = measurement.getContainingFolderPath();
    std::string name = common::is_session_file(folder)
                           ? common::produce_clean_measurement_name(folder, measurement.getName())
                           : measurement.getName();
    // Checked for both sources of the name, because it is later joined to the export folder and
    // must not lead out of it.
    if (!common::file_safety::is_plain_file_name(name)) {
        // A NUL would end the message's text early.
        std::string shown = name;
        std::ranges::replace(shown, '\0', '?');
        throw common::exception_invalid_argument(
            to_wmsg(get_msgid(format_t(translate("The export name '{1}' is not a plain file name.")) %
                              to_valid_wstr(shown))),
            1);
    }
    return name;
}

// Takes no lock itself; prepare_export calls it under its read lock. The suffixes are letters and
// an underscore, so a plain name stays plain.
std::string export_base_name(data::Measurement const& measurement) {
    return export_measurement_name(measurement) + mode_suffix(measurement.get_Mode());
}

void create_export_folder(fs::path const& directory) {
    std::error_code error;
    auto const status = common::file_safety::status_of(directory, error);
    if (!error && fs::is_directory(status)) return;
    if (!error) fs::create_directories(directory, error);
    // Asks again, since the path must really be a directory now. The last test of error runs after
    // status_of has set it, so a failed query keeps its own reason and is not overwritten with
    // not_a_directory.
    if (!error && !fs::is_directory(common::file_safety::status_of(directory, error)) && !error)
        error = std::make_error_code(std::errc::not_a_directory);
    if (error)
        throw common::exception_filesystem(
            common::file_safety::with_reason("The export folder could not be created.", directory, error.message()), 1);
}

// Returns in the permissive case, so the caller must be able to go on without what is missing.
void refuse_or_log(GeneralExportSettings const& settings, char const* text) {
    if (!settings.is_permissive()) throw common::exception_invalid_state(translate(text), 1);
    log_error(translate(text), "hspex_libs");
}

void report_missing_pan(GeneralExportSettings const& settings) {
    refuse_or_log(settings, "Adding panchromatic image requested but it is missing.");
}

prepared_export prepare_export(std::shared_ptr<data::Measurement> const& measurement,
                               GeneralExportSettings const& settings, fs::path const& directory,
                               std::string const& not_processed) {
    if (!measurement) throw common::exception_invalid_argument(std::string("An export needs a measurement."), 1);
    data::Measurement::data_map items;
    std::string base_name;
    data::CaptureMode::CaptureMode mode;
    {
        auto const lock = measurement->lock_for_reading();
        // The local map serves the rest of the function, so sharpening runs after the lock is
        // released.
        items = measurement->getData();
        mode = measurement->get_Mode();
        // Named before the folder is made: a name that would leave it writes nothing anywhere.
        base_name = export_base_name(*measurement);
    }
    create_export_folder(directory);

    auto const cube_item = first_item(items, "cube");
    if (!cube_item) throw common::exception_invalid_argument(translate(not_processed), 1);
    // An item of another type and an item without a cube both end in the same error below.
    auto const* processed = dynamic_cast<data::IProcData const*>(cube_item.get());
    auto cube = processed ? processed->get_const_cube() : nullptr;
    if (!cube) throw common::exception_cast_error_dynamic(translate("Unkown data type."), 1);

    // A first "pan" item that is no array means no pan: "pan_16" is a fallback for a missing entry only.
    auto pan_item = first_item(items, "pan");
    if (!pan_item) pan_item = first_item(items, "pan_16");
    auto pan = std::dynamic_pointer_cast<IGenericData const>(pan_item);

    // A scale up to 0.0001 counts as no sharpening. Without a pan, a scale of 0.5 with an
    // algorithm other than Noop is refused or logged, while 0.0 or Noop passes silently.
    if (!pan && settings.get_pan_scale() > 0.0001 &&
        settings.get_pan_sharpening_algorithm() != GeneralExportSettings::Algorithm::Noop)
        refuse_or_log(settings, "Pan-sharpening failed.");
    // Null when the item is missing or is not a float const array.
    auto const pan_ratio = std::dynamic_pointer_cast<GenericData<float const> const>(first_item(items, "pan_ratio"));
    auto const algorithm = pansharpening::PanSharpeningAlgorithmFactory::generate(
        settings.get_pan_sharpening_algorithm(), settings.get_pan_sharpening_interpolation_type());
    bool add_pan = settings.get_add_pan();
    if (add_pan && !pan) {
        report_missing_pan(settings);
        // Reached in the permissive case only: the selection must not be asked to add a pan that
        // is not there.
        add_pan = false;
    }
    std::shared_ptr<IGenericData const> full_pan;
    if (settings.get_add_fullres_pan() && pan) {
        // Checked ahead of the sharpening, so an unusable pan fails before the costly step.
        if (!sample_kind_of(*pan))
            throw common::exception_invalid_argument(translate("Panchromatic image format not supported."), 1);
        full_pan = pan;
    }

    std::vector<std::uint32_t> const no_wavelengths;
    auto result = algorithm->sharp_and_select(
        cube->wavelengths ? *cube->wavelengths : no_wavelengths, settings.get_channel_selection()->string(),
        cube->data.get(), pan.get(), pan_ratio.get(), settings.get_pan_scale(),
        static_cast<float>(settings.get_spectra_multiplier()), add_pan, 0.0, mode);
    // Must be worked out before pan is moved from below. It is returned and not reported here, so
    // that each exporter chooses the moment: ENVI after the cube's files, TIFF before writing.
    bool const full_pan_missing = settings.get_add_fullres_pan() && !pan;
    return prepared_export{std::move(cube),       std::move(pan),      std::move(result),
                           directory / base_name, std::move(full_pan), full_pan_missing};
}

}  // namespace vexlar::processing
