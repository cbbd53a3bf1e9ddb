/*
 * Lets a test state only what matters to it: shot() turns an array and shot_fields into a
 * measurement, and export_settings() turns settings_fields into the settings an exporter takes.
 * After the export, files_below() lists what was left and band_bytes() cuts a single band out of
 * an array for comparison.
 */
#pragma once
// Processed measurements for the exporters' tests: a cube of index-valued samples (every band differs), an optional
// panchromatic image, and general settings built field by field.
#include "hspex_test/processing_setup.hpp"

#include "vexlar/data/Cube.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/export/general_export_settings.hpp"

#include "hspex_test/arrays.hpp"

#include <cstring>

namespace vexlar::processing::test {

using data::CaptureMode::CaptureMode;

// columns × rows × channels samples, sample i holding i (wrapped into the type's range).
template <class T>
std::shared_ptr<data::IGenericData const> ramp(std::uint64_t columns, std::uint64_t rows, std::uint64_t channels) {
    std::vector<T> values(columns * rows * channels);
    // The remainder keeps values within 16 bits, so sample 60000 holds 0 again. An 8-bit type
    // wraps at 256 as well: sample 300 holds 44.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(i % 60000);
    // Only rows and channels are passed; the columns follow from the number of values.
    return hspex_test::array_of<T>(values, rows, channels)->freeze();
}

// The defaults give files named "m1_ref", from the name and the reflectance mode; tests that look
// for this name depend on both.
struct shot_fields {
    std::string name = "m1";
    std::string folder = "/tmp";
    CaptureMode mode = data::CaptureMode::Cube_Reflectance;
    std::string comment;
    std::string product = "P";
    std::string serial = "S1";
    // Nanoseconds since the epoch: 2023-11-14 22:13:20.123456789 UTC.
    std::int64_t captured = 1'700'000'000'123'456'789;
    double integration_ms = 12.5;
};

// A measurement whose "cube" holds `cube` at wavelengths 450, 460, ... (or those given).
inline measurement_ptr shot(std::shared_ptr<data::IGenericData const> cube, shot_fields const& fields = {},
                            std::vector<std::uint32_t> wavelengths = {}) {
    auto made = std::make_shared<data::Measurement>(
        fields.folder, fields.name, fields.integration_ms, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(data::ProductData{fields.product, fields.serial}),
        data::time_point(std::chrono::nanoseconds(fields.captured)), data::time_point(), "init_factory.xml", nullptr,
        nullptr, nullptr, nullptr, "", fields.comment, "", 0u, 0u, 1, 0, data::Measurement::capability_set{}, false,
        data::OperatingMode::Internal, std::nullopt);
    // Wavelengths are taken by value so that they can be filled in here. Given ones are not
    // checked against the number of channels, and a null cube without wavelengths leaves the list
    // empty.
    if (wavelengths.empty() && cube)
        for (std::uint32_t channel = 0; channel < cube->getChannels(); ++channel)
            wavelengths.push_back(450 + 10 * channel);
    made->addDataElement("cube", {std::make_shared<data::ProcDataGen>(std::make_shared<data::Cube>(
                                     std::make_shared<std::vector<std::uint32_t>>(wavelengths), cube, fields.mode))});
    return made;
}

// Makes changed fields within a single expression, so a call to shot() needs no variable of its
// own.
inline shot_fields named(std::string name, CaptureMode mode = data::CaptureMode::Cube_Reflectance,
                         std::string folder = "/tmp") {
    shot_fields fields;
    fields.name = std::move(name);
    fields.mode = mode;
    fields.folder = std::move(folder);
    return fields;
}

// By default nothing is sharpened and no pan is asked for. Tests use designated initialisers,
// which must follow the order of declaration, so moving a field can break their build.
struct settings_fields {
    std::string selection = "all";
    double pan_scale = 0.0;
    GeneralExportSettings::Algorithm algorithm = GeneralExportSettings::Algorithm::Noop;
    bool add_pan = false;
    bool add_fullres_pan = false;
    bool permissive = false;
    bool pre_pan_sharpen_cube = false;
};

inline std::shared_ptr<GeneralExportSettings const> export_settings(fs::path const& folder,
                                                                    settings_fields const& fields = {}) {
    // The four flags stand side by side as plain bools, so a swapped pair would compile and
    // quietly change what is exported. The order is pre-sharpen, add pan, add full pan,
    // permissive.
    return std::make_shared<GeneralExportSettings const>(
        folder, fields.selection, 1, fields.pan_scale, GeneralExportSettings::InterpolationType::Nearest,
        fields.algorithm, fields.pre_pan_sharpen_cube, fields.add_pan, fields.add_fullres_pan, fields.permissive, 0.0);
}

// The files below a folder, relative to it, sorted.
inline std::vector<std::string> files_below(fs::path const& folder) {
    std::vector<std::string> found;
    // The iterator would throw on a missing folder; an empty list lets a test state that a failed
    // export created nothing.
    if (!fs::exists(folder)) return found;
    for (auto const& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory()) found.push_back(fs::relative(entry.path(), folder).string());
    // Directory iteration has no fixed order, so without sorting a comparison with a literal list
    // could fail at random.
    std::ranges::sort(found);
    return found;
}

// The bytes of one band of an array, as a band file holds it.
inline std::string band_bytes(data::IGenericData const& array, std::uint64_t band) {
    std::string bytes;
    auto const* first = static_cast<char const*>(array.get_const_anonymous());
    std::size_t const size = array.bytes();
    // Samples are interleaved by pixel. With 3 channels of 2 bytes, band 1 of pixel 2 starts at
    // byte (2 * 3 + 1) * 2 = 14. The band counts from 0 and must be below the number of channels.
    for (std::size_t pixel = 0; pixel < array.getColumns() * array.getRows(); ++pixel)
        bytes.append(first + (pixel * array.getChannels() + band) * size, size);
    return bytes;
}

}  // namespace vexlar::processing::test
