#pragma once
// What the TIFF and ENVI exporters do before they write: the checks of the measurement, the panchromatic and pan-ratio
// images it carries, the pan-sharpening and channel selection, and the base name of its files.
#include "vexlar/common/data_enums.hpp"
#include "vexlar/pansharpening/algorithm.hpp"
#include "vexlar/export/general_export_settings.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vexlar::data {
class Cube;
class IGenericData;
class Measurement;
}  // namespace vexlar::data

namespace vexlar::processing {

// The element types that export files hold.
enum class sample_kind { u8, u16, u32, f32 };
// Of an array of uint8, uint16, uint32 or float elements, read-only or not; nothing for any other.
std::optional<sample_kind> sample_kind_of(data::IGenericData const& array);

// The name export files start with: the measurement's name, or for a measurement read from a session file the session
// file's name up to its first "." joined by "_" with it (unless already there). Raises exception_invalid_argument
// naming it when it is no plain file name, so that no file lands outside the export folder.
std::string export_measurement_name(data::Measurement const& measurement);

// The TIFF and ENVI files' base name: export_measurement_name followed by the capture mode's suffix ("_raw", "_ds",
// "_ref", "_sprad"; none for the others).
std::string export_base_name(data::Measurement const& measurement);

// Creates `directory` with its parents unless it is a directory already; exception_filesystem naming it otherwise
// (also when a file stands in its place).
void create_export_folder(std::filesystem::path const& directory);

// One measurement made ready for writing. `result.cube` may point into `cube`, which is kept for it.
struct prepared_export {
    std::shared_ptr<data::Cube const> cube;
    std::shared_ptr<data::IGenericData const> pan;  // as the measurement holds it
    pansharpening::IPanSharpeningAlgorithm::return_t result;
    std::filesystem::path base_path;                     // export folder / base name
    std::shared_ptr<data::IGenericData const> full_pan;  // asked for and present
    bool full_pan_missing = false;                       // asked for and absent (see report_missing_pan)
};

// Checks the measurement, creates `directory` with its parents, runs the pan-sharpening of `settings` and names the
// files. `not_processed` is the exporter's text for a measurement without cube. A missing panchromatic image that the
// settings ask for raises exception_invalid_state, or is logged when permissive; the full-resolution one is left to the
// caller through report_missing_pan (ENVI writes the cube first). A full-resolution pan of an element type no file can
// hold raises exception_invalid_argument. Nothing is written when it raises; the folder may exist by then.
prepared_export prepare_export(std::shared_ptr<data::Measurement> const& measurement,
                               GeneralExportSettings const& settings, std::filesystem::path const& directory,
                               std::string const& not_processed);

// "Adding panchromatic image requested but it is missing.": raised, or logged when permissive.
void report_missing_pan(GeneralExportSettings const& settings);

// The translated `text` raised as exception_invalid_state, or logged as an error when the settings are permissive.
void refuse_or_log(GeneralExportSettings const& settings, char const* text);

}  // namespace vexlar::processing
