#pragma once
// The TIFF exporter: the processed cube of a measurement, pan-sharpened and selected as the general settings say,
// written as one file per band, one file holding all bands as samples, or one file of one page per band, with an
// optional full-resolution panchromatic page or file.
#include "vexlar/common/tiff_export_enums.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/export/export_preparation.hpp"
#include "vexlar/export/single_exporter.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace vexlar::processing {

// An immutable value.
class TiffExportSettings {
public:
    TiffExportSettings(TiffFormat::TiffFormat format, CompressionAlgorithm::CompressionAlgorithm compression)
        : format(format), compression(compression) {}

    TiffFormat::TiffFormat get_format() const { return format; }
    CompressionAlgorithm::CompressionAlgorithm get_compression() const { return compression; }

private:
    TiffFormat::TiffFormat format;
    CompressionAlgorithm::CompressionAlgorithm compression;
};

// apply may run on several threads at once; the exporter changes nothing after construction. Two measurements with the
// same base name write the same files (the last one complete wins).
class TiffExporter : public SingleExporter {
public:
    TiffExporter(std::shared_ptr<GeneralExportSettings const> const& general,
                 std::shared_ptr<TiffExportSettings const> const& tiff_settings);
    ~TiffExporter() override;

    std::shared_ptr<TiffExportSettings> get_format_settings() const;

    // True, or an exception: the measurement's checks and pan-sharpening (see prepare_export), a cube or pan of an
    // element type TIFF files do not take (exception_invalid_argument), a file that cannot be written
    // (exception_filesystem; the files of the layout written before it stay).
    bool apply(std::shared_ptr<data::Measurement> measurement) const override;
    bool apply(std::shared_ptr<data::Measurement> measurement, std::filesystem::path path) const override;

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

// Samples of one TIFF page or file as the writer takes them, whatever their element type.
struct tiff_samples {
    void const* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t channels = 0;
    std::uint8_t bytes = 0;
    std::uint8_t sample_format = 0;  // 1 unsigned, 3 floating point, 4 undefined
};

// The TIFF sample format of an element type: uint32 is written as undefined (4), as readers expect.
constexpr std::uint8_t tiff_sample_format(sample_kind kind) {
    switch (kind) {
    case sample_kind::f32: return 3;
    case sample_kind::u32: return 4;
    default: return 1;
    }
}

template <class T>
constexpr std::uint8_t tiff_sample_format() {
    using V = std::remove_const_t<T>;
    static_assert(std::is_same_v<V, std::uint8_t> || std::is_same_v<V, std::uint16_t> ||
                  std::is_same_v<V, std::uint32_t> || std::is_same_v<V, float>);
    if constexpr (std::is_same_v<V, float>)
        return tiff_sample_format(sample_kind::f32);
    else if constexpr (std::is_same_v<V, std::uint32_t>)
        return tiff_sample_format(sample_kind::u32);
    else
        return tiff_sample_format(sample_kind::u8);
}

// The samples of an array on the host, read in place. exception_invalid_argument for an array wider or higher than a
// TIFF page can be.
tiff_samples tiff_samples_of(data::IGenericData const& array, std::uint8_t sample_format);

// Writes path + ".tiff" (see writeTiffExif); `pan`, when given, becomes the first page.
void write_tiff_file(std::shared_ptr<data::Measurement> const& measurement, std::string const& path,
                     tiff_samples const& data, std::vector<std::string> const& band_names, bool multi_channel, bool lzw,
                     double pan_factor, tiff_samples const* pan);

template <class T, class U>
void exportTiffParser(std::shared_ptr<data::Measurement> const& measurement, std::string const& path,
                      std::string const& suffix, data::GenericData<T> const* data,
                      std::vector<std::string> const& band_names, bool multi_channel, bool lzw, double pan_factor,
                      data::GenericData<U> const* pan) {
    tiff_samples const pan_samples = pan ? tiff_samples_of(*pan, tiff_sample_format<U>()) : tiff_samples{};
    write_tiff_file(measurement, path + suffix, tiff_samples_of(*data, tiff_sample_format<T>()), band_names,
                    multi_channel, lzw, pan_factor, pan ? &pan_samples : nullptr);
}

}  // namespace vexlar::processing
