/*
 * Writes a processed measurement as TIFF files in one of three layouts: a file per band, one
 * multi-channel file, or one multi-page file. do_export gets the cube and pan from prepare_export;
 * write_tiff and write_tiff_semi then turn their run-time sample kinds into the types T and P.
 * From there on the data travels as tiff_samples, untyped views that own nothing, and ends in
 * write_tiff_file. For a file per band, write_single first splits the interleaved cube into
 * separate planes.
 */
#include "vexlar/export/tiff_exporter.hpp"

#include "channel_split.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/export/tiff_writer.hpp"
#include "vexlar/export/export_preparation.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <limits>
#include <new>

namespace vexlar::processing {

using data::IGenericData;
using data::Measurement;
using names_t = std::vector<std::string>;

namespace {

// Memory from aligned_alloc has to go back through free; the delete[] of a plain unique_ptr would
// not match it.
struct free_deleter {
    void operator()(std::uint8_t* memory) const { std::free(memory); }
};

// Room for a whole split cube, in huge pages where the system gives them: the split touches every page once,
// and a fault per small page costs more than the split itself. Every byte of a band is written by the split
// before it is read.
std::unique_ptr<std::uint8_t[], free_deleter> split_buffer(std::size_t bytes) {
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    // Rounded up because aligned_alloc expects a size that is a multiple of the alignment. With
    // pages of 2'097'152 bytes, 5'000'000 bytes become 3 pages, 6'291'456 bytes.
    std::size_t const rounded = (bytes + huge_page - 1) / huge_page * huge_page;
    auto* memory = static_cast<std::uint8_t*>(std::aligned_alloc(huge_page, rounded));
    if (!memory) throw std::bad_alloc();
    (void)::madvise(memory, rounded, MADV_HUGEPAGE);  // only advice: small pages work as well
    return std::unique_ptr<std::uint8_t[], free_deleter>(memory);
}

// Being noreturn, it tells the compiler that write_tiff_semi does not go on to read an empty kind
// after the call.
[[noreturn]] void refuse_pan() {
    throw common::exception_invalid_argument(translate("Panchromatic image format not supported."), 1);
}

}  // namespace

// Describes the array without copying it, so the array must outlive the result. The sample format
// comes from the caller, since the untyped view can no longer tell a float from an integer of the
// same width.
tiff_samples tiff_samples_of(IGenericData const& array, std::uint8_t sample_format) {
    constexpr auto largest = std::numeric_limits<std::uint32_t>::max();
    // TIFF stores width and height in 32 bits. Without this test the casts below would cut a
    // larger size down silently: 4'294'967'297 columns would become 1.
    if (array.getColumns() > largest || array.getRows() > largest)
        throw common::exception_invalid_argument(translate("The image is too large for a TIFF page."), 1);
    return {array.get_const_anonymous(),
            static_cast<std::uint32_t>(array.getColumns()),
            static_cast<std::uint32_t>(array.getRows()),
            array.getChannels(),
            static_cast<std::uint8_t>(array.bytes()),
            sample_format};
}

// The ending is appended to the text and not set as an extension, so a dot within the name stays.
// Without a pan, the writer gets a null pointer and zeros for its sizes.
void write_tiff_file(std::shared_ptr<Measurement> const& measurement, std::string const& path, tiff_samples const& data,
                     names_t const& band_names, bool multi_channel, bool lzw, double pan_factor,
                     tiff_samples const* pan) {
    (void)writeTiffExif(measurement, path + ".tiff", data.data, data.width, data.height, data.channels, data.bytes,
                        data.sample_format, band_names, multi_channel, lzw, pan_factor, pan ? pan->data : nullptr,
                        pan ? pan->width : 0, pan ? pan->height : 0, pan ? pan->bytes : 0,
                        pan ? pan->sample_format : 0);
}

// The layouts work on untyped samples; the element types only choose the sample formats.
struct TiffExporter::pimpl {
    std::shared_ptr<TiffExportSettings const> settings;

    bool lzw() const { return settings->get_compression() == CompressionAlgorithm::LZW; }

    bool do_export(std::shared_ptr<Measurement> const& measurement, GeneralExportSettings const& general,
                   std::filesystem::path const& directory) const {
        auto const prepared = prepare_export(measurement, general, directory, "Measurement is not processed");
        // Comes before the first file, so an export that is not permissive writes nothing when the
        // requested pan is missing.
        if (prepared.full_pan_missing) report_missing_pan(general);
        write_tiff(measurement, prepared.base_path, prepared.result.cube, prepared.result.channel_names,
                   prepared.result.cube_scale, prepared.full_pan.get());
        return true;
    }

    // Finds the cube's sample type. With neither cube nor pan it returns without writing.
    void write_tiff(std::shared_ptr<Measurement> const& measurement, std::filesystem::path const& base_path,
                    IGenericData const* cube, names_t const& names, double scale, IGenericData const* full_pan) const {
        if (cube) {
            auto const kind = sample_kind_of(*cube);
            if (!kind) throw common::exception_invalid_argument(translate("Spectral image format not supported."), 1);
            // More names than channels are accepted, but fewer would make write_single read past
            // the end of the list.
            if (names.size() < cube->getChannels())
                throw common::exception_invalid_argument(translate("Fewer band names than channels."), 1);
            switch (*kind) {
            case sample_kind::u8:
                return write_tiff_semi<std::uint8_t const>(measurement, base_path, cube, names, scale, full_pan);
            case sample_kind::u16:
                return write_tiff_semi<std::uint16_t const>(measurement, base_path, cube, names, scale, full_pan);
            case sample_kind::u32:
                return write_tiff_semi<std::uint32_t const>(measurement, base_path, cube, names, scale, full_pan);
            case sample_kind::f32:
                return write_tiff_semi<float const>(measurement, base_path, cube, names, scale, full_pan);
            }
        }
        if (!full_pan) return;
        if (!sample_kind_of(*full_pan)) refuse_pan();
        // Without a cube the layouts hold the pan alone (the cube's type is then of
        // no account).
        write_tiff_semi<std::uint8_t>(measurement, base_path, nullptr, names, scale, full_pan);
    }

    // Finds the pan's sample type, as write_tiff did for the cube, so that write_tiff_full knows
    // both.
    template <class T>
    void write_tiff_semi(std::shared_ptr<Measurement> const& measurement, std::filesystem::path const& path,
                         IGenericData const* cube, names_t const& names, double scale, IGenericData const* pan) const {
        // Without a pan, T fills the place of P; the null pointer keeps it from being used.
        if (!pan) return write_tiff_full<T, T>(measurement, path, cube, names, scale, nullptr);
        auto const kind = sample_kind_of(*pan);
        if (!kind) refuse_pan();
        switch (*kind) {
        case sample_kind::u8: return write_tiff_full<T, std::uint8_t const>(measurement, path, cube, names, scale, pan);
        case sample_kind::u16:
            return write_tiff_full<T, std::uint16_t const>(measurement, path, cube, names, scale, pan);
        case sample_kind::u32:
            return write_tiff_full<T, std::uint32_t const>(measurement, path, cube, names, scale, pan);
        case sample_kind::f32: return write_tiff_full<T, float const>(measurement, path, cube, names, scale, pan);
        }
    }

    template <class T, class P>
    void write_tiff_full(std::shared_ptr<Measurement> const& measurement, std::filesystem::path const& path,
                         IGenericData const* cube, names_t const& names, double scale, IGenericData const* pan) const {
        // The layout with a file per band has its own path, since it alone splits the cube.
        if (settings->get_format() == TiffFormat::Single)
            return write_tiff_singlepage<T, P>(measurement, path, cube, names, scale, pan);
        // The views live in this function and are passed on by address, which is enough because
        // the files are written before it returns. A null address, not an empty view, says that
        // there is no cube or pan.
        auto const cube_samples = cube ? tiff_samples_of(*cube, tiff_sample_format<T>()) : tiff_samples{};
        auto const pan_samples = pan ? tiff_samples_of(*pan, tiff_sample_format<P>()) : tiff_samples{};
        write_layout(measurement, path.string(), cube ? &cube_samples : nullptr, names, scale,
                     pan ? &pan_samples : nullptr);
    }

    template <class T, class P>
    void write_tiff_singlepage(std::shared_ptr<Measurement> const& measurement, std::filesystem::path const& path,
                               IGenericData const* cube, names_t const& names, double scale,
                               IGenericData const* pan) const {
        auto const cube_samples = cube ? tiff_samples_of(*cube, tiff_sample_format<T>()) : tiff_samples{};
        auto const pan_samples = pan ? tiff_samples_of(*pan, tiff_sample_format<P>()) : tiff_samples{};
        write_single(measurement, path.string(), cube ? &cube_samples : nullptr, names, scale,
                     pan ? &pan_samples : nullptr);
    }

    // Serves the two layouts that keep the bands together. MultiChannel puts the pan into a
    // separate file ending in _full_pan; MultiPage hands it to the writer along with the cube, for
    // the same file.
    void write_layout(std::shared_ptr<Measurement> const& measurement, std::string const& path,
                      tiff_samples const* cube, names_t const& names, double scale, tiff_samples const* pan) const {
        switch (settings->get_format()) {
        case TiffFormat::MultiChannel:
            if (pan) write_tiff_file(measurement, path + "_full_pan", *pan, {}, false, lzw(), scale, nullptr);
            if (cube) write_tiff_file(measurement, path, *cube, names, true, lzw(), scale, nullptr);
            return;
        case TiffFormat::MultiPage:
            if (cube)
                write_tiff_file(measurement, path, *cube, names, false, lzw(), scale, pan);
            else if (pan)
                write_tiff_file(measurement, path, *pan, {}, false, lzw(), scale, nullptr);
            return;
        default: return;  // a format of a newer caller: nothing to write
        }
    }

    // One file per band. The bands are split out of the interleaved cube once, in
    // cache-sized tiles.
    void write_single(std::shared_ptr<Measurement> const& measurement, std::string const& path,
                      tiff_samples const* cube, names_t const& names, double scale, tiff_samples const* pan) const {
        if (pan) write_tiff_file(measurement, path + "_full_pan", *pan, {}, false, lzw(), scale, nullptr);
        if (!cube) return;
        // A single channel is one plane already, so it is written straight from the cube without a
        // split buffer. For scan_ref and the band 450nm the file is scan_ref_450nm.tiff.
        if (cube->channels == 1) {
            write_tiff_file(measurement, path + "_" + names.front(), *cube, {names.front()}, false, lzw(), scale,
                            nullptr);
            return;
        }
        // Widened before multiplying: 70'000 by 70'000 pixels are 4'900'000'000, more than 32 bits
        // hold.
        std::size_t const pixels = std::size_t{cube->width} * cube->height;
        // One cache line more per band, so that bands a power of two apart do not compete for the same cache sets.
        std::size_t const stride = pixels + 64;
        // Needs about as much memory again as the cube. The 64 samples between two bands are
        // padding and are not part of an image.
        auto const bands = split_buffer(stride * cube->channels * cube->bytes);
        split_interleaved(cube->data, pixels, cube->channels, cube->bytes, bands.get(), stride);
        for (std::size_t band = 0; band < cube->channels; ++band) {
            // A one-channel view into the split buffer, so bands has to stay alive until the last
            // file is written.
            tiff_samples const one{bands.get() + band * stride * cube->bytes,
                                   cube->width,
                                   cube->height,
                                   1,
                                   cube->bytes,
                                   cube->sample_format};
            write_tiff_file(measurement, path + "_" + names[band], one, {names[band]}, false, lzw(), scale, nullptr);
        }
    }
};

TiffExporter::TiffExporter(std::shared_ptr<GeneralExportSettings const> const& general,
                           std::shared_ptr<TiffExportSettings const> const& tiff_settings)
    : SingleExporter(general) {
    // Runs after the base class has checked the general settings, so with both missing the error
    // is about those.
    if (!tiff_settings)
        throw common::exception_invalid_argument(std::string("The TIFF exporter needs its TIFF settings."), 1);
    // A copy, so the layout and compression do not depend on the caller's object.
    impl = std::make_unique<pimpl>(pimpl{std::make_shared<TiffExportSettings const>(*tiff_settings)});
}

TiffExporter::~TiffExporter() = default;

// Also a copy: changing the returned settings leaves this exporter as it is.
std::shared_ptr<TiffExportSettings> TiffExporter::get_format_settings() const {
    return std::make_shared<TiffExportSettings>(*impl->settings);
}

bool TiffExporter::apply(std::shared_ptr<Measurement> measurement) const {
    return impl->do_export(measurement, *get_general_settings(), target_directory());
}

// path chooses a folder below the export folder; its last component is not used as the file name.
bool TiffExporter::apply(std::shared_ptr<Measurement> measurement, std::filesystem::path path) const {
    return impl->do_export(measurement, *get_general_settings(), target_directory(path));
}

}  // namespace vexlar::processing
