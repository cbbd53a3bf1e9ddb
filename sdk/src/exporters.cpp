// Exporters through the C interface: the settings structs turned into the exporters' settings, and the
// exporter store. Exporters are built, called and destroyed with no store lock held: a cube exporter's
// destruction waits until its session files are written.
#include "call_frame.hpp"
#include "stores.hpp"
#include "text_field.hpp"

#include "vexlar/common/tiff_export_enums.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/session_file.hpp"
#include "vexlar/export/cube_exporter.hpp"
#include "vexlar/export/envi_exporter.hpp"
#include "vexlar/export/general_export_settings.hpp"
#include "vexlar/export/single_exporter.hpp"
#include "vexlar/export/tiff_exporter.hpp"
#include "vexlar/export/view_exporter.hpp"

#include "hspex.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

using namespace vexlar;
using processing::GeneralExportSettings;
using processing::SingleExporter;

namespace {

std::shared_ptr<SingleExporter> look_up(int handle) { return sdk::vault_get(sdk::_exporterVault, handle); }

// The general settings of every exporter. Enumeration values the header does not list are refused instead of
// being cut to a byte, as is a multiplier that does not fit one.
std::shared_ptr<GeneralExportSettings const> get_general_settings(hspex_export_general_settings_t const& settings,
                                                                  char const* function) {
    if (settings.spectra_multiplier < 0 || settings.spectra_multiplier > 255)
        throw sdk::argument_out_of_range("spectra_multiplier", function);
    auto const interpolation = sdk::checked_enum<GeneralExportSettings::InterpolationType>(
        sdk::raw_enum(settings.pan_interpolation_type), pan_interpolation_nearest, pan_interpolation_lanczos,
        "pan_interpolation_type", function);
    auto const algorithm = sdk::checked_enum<GeneralExportSettings::Algorithm>(
        sdk::raw_enum(settings.pan_algorithm), Noop, Alphablend, "pan_algorithm", function);
    return std::make_shared<GeneralExportSettings const>(
        sdk::field_text(settings.export_dir), sdk::field_text(settings.channel_selection),
        static_cast<std::uint8_t>(settings.spectra_multiplier), settings.pan_scale, interpolation, algorithm,
        settings.pre_pan_sharpen_cube != 0, settings.add_pan != 0, settings.add_fullres_pan != 0,
        settings.permissive != 0, settings.blend_opacity);
}

// A count where -1 stands for no limit: sign-extended, so -1 becomes the largest count.
std::uint64_t widened(std::int32_t value) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)); }

// The mode and rate of the session header are read only when session files are written.
std::shared_ptr<processing::CubeExportSettings const> cube_settings_of(hspex_export_cube_settings_t const& settings,
                                                                       char const* function) {
    std::optional<data::SessionFileHeader> header;
    if (settings.allow_session_file != 0) {
        int const mode =
            sdk::checked_enum<hspex_operation_mode_t>(sdk::raw_enum(settings.operation_mode), operation_mode_software,
                                                      operation_mode_changing, "operation_mode", function);
        // A negative rate means none; one that is not finite has no place in the header.
        if (!std::isfinite(settings.fps)) throw sdk::argument_out_of_range("fps", function);
        header = data::SessionFileHeader{static_cast<std::uint8_t>(mode), std::nullopt};
        if (settings.fps >= 0) header->fps = settings.fps;
    }
    return std::make_shared<processing::CubeExportSettings const>(
        settings.allow_fragmentation != 0, settings.allow_overwrite != 0, settings.allow_session_file != 0, header,
        settings.write_info_file != 0, settings.allow_drop != 0, widened(settings.soft_limit),
        widened(settings.hard_limit), std::chrono::milliseconds(settings.max_queue_time), settings.full_export != 0);
}

std::shared_ptr<processing::TiffExportSettings const> tiff_settings_of(hspex_export_tiff_settings_t const& settings,
                                                                       char const* function) {
    auto const compression = sdk::checked_enum<processing::CompressionAlgorithm::CompressionAlgorithm>(
        sdk::raw_enum(settings.compression_format.value), None, LZW, "compression_format", function);
    auto const format = sdk::checked_enum<processing::TiffFormat::TiffFormat>(sdk::raw_enum(settings.format), Single,
                                                                              MultiPage, "format", function);
    return std::make_shared<processing::TiffExportSettings const>(format, compression);
}

// Stores what `build` makes; nothing is stored, and no handle used, when it raises.
template <class Build>
void create(int* exporter, Build&& build) {
    *exporter = 0;
    std::shared_ptr<SingleExporter> made = build();
    *exporter = sdk::vault_add(sdk::_exporterVault, std::move(made));
    // A cube exporter's writer threads run until it goes.
    sdk::end_threads_at_exit();
}

}  // namespace

extern "C" int hspex_exporter_create_cube(int* exporter, hspex_export_general_settings_t general_settings,
                                          hspex_export_cube_settings_t cube_settings) {
    char const* const function = "hspex_exporter_create_cube";
    return sdk::call(function, {{exporter, "exporter"}}, [&] {
        create(exporter, [&] {
            auto const format = cube_settings_of(cube_settings, function);
            return std::make_shared<processing::CubeExporter>(get_general_settings(general_settings, function), format);
        });
    });
}

extern "C" int hspex_exporter_create_tiff(int* exporter, hspex_export_general_settings_t general_settings,
                                          hspex_export_tiff_settings_t tiff_settings) {
    char const* const function = "hspex_exporter_create_tiff";
    return sdk::call(function, {{exporter, "exporter"}}, [&] {
        create(exporter, [&] {
            auto const format = tiff_settings_of(tiff_settings, function);
            return std::make_shared<processing::TiffExporter>(get_general_settings(general_settings, function), format);
        });
    });
}

extern "C" int hspex_exporter_create_envi(int* exporter, hspex_export_general_settings_t general_settings) {
    char const* const function = "hspex_exporter_create_envi";
    return sdk::call(function, {{exporter, "exporter"}}, [&] {
        create(exporter, [&] {
            auto const format = std::make_shared<processing::EnviExportSettings const>();
            return std::make_shared<processing::EnviExporter>(get_general_settings(general_settings, function), format);
        });
    });
}

extern "C" int hspex_exporter_create_view(int* exporter, hspex_export_general_settings_t general_settings,
                                          hspex_export_view_settings_t view_settings) {
    char const* const function = "hspex_exporter_create_view";
    return sdk::call(function, {{exporter, "exporter"}}, [&] {
        create(exporter, [&] {
            // A missing document is reported as the failed copy of a null text would be, without attempting it.
            if (view_settings.userplugin == nullptr) throw sdk::unhandled_error(function);
            auto const format = std::make_shared<processing::ViewExportSettings const>(view_settings.userplugin);
            return std::make_shared<processing::ViewExporter>(get_general_settings(general_settings, function), format);
        });
    });
}

extern "C" int hspex_exporter_apply(int exporter, int mesu) {
    return sdk::call("hspex_exporter_apply", [&] {
        auto const exporting = look_up(exporter);
        auto const measurement = sdk::vault_get(sdk::_mesuVault, mesu);
        if (exporting->apply(measurement)) return status_ok;
        sdk::ErrorHandler::getInst().set_message(translate("Failed to export file"));
        return status_not_stored;
    });
}

extern "C" int hspex_exporter_get_queue_used(int exporter, int* queue_used) {
    return sdk::call("hspex_exporter_get_queue_used", {{queue_used, "queue_used"}},
                     [&] { *queue_used = sdk::as_int(look_up(exporter)->get_queue_used()); });
}

extern "C" int hspex_exporter_flush(int exporter) {
    return sdk::call("hspex_exporter_flush", [&] { look_up(exporter)->flush(); });
}

extern "C" int hspex_exporter_free(int* exporter) {
    return sdk::call("hspex_exporter_free", {{exporter, "exporter"}},
                     [&] { sdk::vault_free(sdk::_exporterVault, *exporter); });
}
