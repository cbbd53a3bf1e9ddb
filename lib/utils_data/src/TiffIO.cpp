/*
 * Writes raw pixel buffers to strip-based TIFF files and reads such files back into one contiguous
 * buffer. Writing reports failure through its return value and an optional reason, while reading
 * throws. A written file first gets a staged name and reaches its final one when the staging in
 * charge commits. Both directions expect samples interleaved per pixel and rows without padding.
 */
#include "vexlar/data/TiffIO.h"

#include "vexlar/common/file_safety.hpp"
#include "vexlar/data/tiff_file.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"

#include <tiffio.h>

#include <cerrno>
#include <filesystem>
#include <optional>

namespace vexlar::data {
namespace {

// libtiff's own text went to the debug log as it came.
void log_write_failure(std::string const& path) {
    log_error(format_t(translate("Could not write TIFF file '{1}'.")) % to_valid_wstr(path), "hspex_libs");
}

// Must not return: callers go straight on to use the handle or the data they have just found
// unusable.
[[noreturn]] void unsupported(std::string const& path) {
    log_error(format_t(translate("Failed to load data from '{1}', unsupported format")) % to_valid_wstr(path),
              "hspex_libs");
    throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
}

}  // namespace

bool writeTiff(std::string const& path, void const* data, uint32_t width, uint32_t height, uint16_t samples,
               std::size_t element_bytes, uint16_t sample_format, bool compress, std::string* reason) {
    // The file is written under a temporary name and takes its own only when complete: within a save, the
    // save's staging moves it with the other files; alone, it is moved at the end of this call.
    std::optional<common::file_safety::side_file_staging> own_staging;
    auto* staging = common::file_safety::side_file_staging::active();
    // Our own staging exists only when no outer one is active; its presence later decides whether
    // this call commits.
    if (staging == nullptr) staging = &own_staging.emplace();
    // Declared before the handle, so it is destroyed after it and stays valid while libtiff can
    // still report messages.
    tiff_file::messages errors;
    auto const fail = [&](int error) {
        // A system error is preferred over libtiff's last message, and with neither the generic
        // text for 0 is used.
        if (reason)
            *reason = error != 0                  ? common::file_safety::errno_reason(error)
                      : errors.last_error.empty() ? common::file_safety::errno_reason(0)
                                                  : errors.last_error;
        log_write_failure(path);
        return false;
    };
    std::string written_path;
    try {
        written_path = staging->stage(path).string();
    } catch (common::exception_filesystem const&) {
        return fail(staging->last_error());
    }
    // Library calls leave errno alone on success, so it is cleared before the steps whose failure
    // reads it; a stale value would give a false reason.
    errno = 0;
    tiff_file::handle tiff = tiff_file::open(written_path, "w", errors);
    if (!tiff) return fail(errno);
    uint16_t const photometric = samples > 2 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(8 * element_bytes));
    TIFFSetField(tiff.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, compress ? COMPRESSION_LZW : COMPRESSION_NONE);
    TIFFSetField(tiff.get(), TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLEFORMAT, sample_format);
    // Samples beyond the colour channels must be declared as extra: 4 samples are RGB plus one
    // extra, 2 are grey plus one, and 1 or 3 need none.
    uint16_t const colour_samples = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (samples > colour_samples) {
        std::vector<uint16_t> const extra(samples - colour_samples, EXTRASAMPLE_UNSPECIFIED);
        TIFFSetField(tiff.get(), TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
    }
    // The source rows must be packed: 640 pixels of 3 samples at 2 bytes take 3840 bytes.
    tmsize_t const row_bytes = static_cast<tmsize_t>(width) * samples * static_cast<tmsize_t>(element_bytes);
    // libtiff derives the default from the row size, so width, samples and bit depth must be set
    // by now.
    uint32_t const rows_per_strip = TIFFDefaultStripSize(tiff.get(), 0);
    TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    auto const* bytes = static_cast<uint8_t const*>(data);
    for (uint32_t row = 0, strip = 0; row < height; row += rows_per_strip, ++strip) {
        // The last strip may be shorter: 10 rows at 4 per strip are written as 4, 4 and 2.
        uint32_t const rows = std::min(rows_per_strip, height - row);
        tmsize_t const size = row_bytes * rows;
        errno = 0;
        if (TIFFWriteEncodedStrip(tiff.get(), strip, const_cast<uint8_t*>(bytes + row_bytes * row), size) != size)
            return fail(errno);
    }
    errno = 0;
    // Closing a TIFF returns no status, so flushing here is what brings late write errors to
    // light.
    if (TIFFFlush(tiff.get()) != 1) return fail(errno);
    // The file has to be closed before the commit moves it to its final name.
    tiff.reset();
    if (own_staging) {
        try {
            own_staging->commit();
        } catch (common::exception_filesystem const&) {
            return fail(own_staging->last_error());
        }
    }
    // Under an outer staging, success means the data is written but the file still has its staged
    // name.
    return true;
}

tiff_image readTiff(std::string const& path) {
    if (auto const reason = common::file_safety::not_a_file_reason(path); !reason.empty())
        throw common::exception_file_not_found(
            common::file_safety::with_reason("file not found exception", path, reason), 1);
    tiff_file::messages errors;
    tiff_file::handle tiff = tiff_file::open(path, "r", errors);
    if (!tiff) unsupported(path);

    tiff_image image;
    // These match the TIFF defaults; a file without a bit depth tag counts as 1 bit and is
    // rejected below.
    uint16_t bits = 1, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &image.width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &image.height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &image.samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &image.sample_format);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    if (bits != 8 && bits != 16 && bits != 32 && bits != 64) {
        log_debug("Unsupported bit depth");
        throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    }
    // The loop below reads strips in order into one buffer, which fits neither tiles nor separate
    // sample planes.
    if (planar != PLANARCONFIG_CONTIG || TIFFIsTiled(tiff.get()) || image.sample_format < 1 || image.sample_format > 4)
        unsupported(path);
    image.element_bytes = bits / 8;

    std::size_t expected = image.element_bytes;
    // The size comes from header fields, so each multiplication is checked. A 640 x 480 image with
    // 3 samples of 2 bytes needs 1,843,200 bytes.
    for (std::size_t const extent : {std::size_t{image.width}, std::size_t{image.height}, std::size_t{image.samples}})
        if (__builtin_mul_overflow(expected, extent, &expected))
            throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    image.data.resize(expected);
    std::size_t filled = 0;
    for (tstrip_t strip = 0; strip < TIFFNumberOfStrips(tiff.get()) && filled < expected; ++strip) {
        // Passing the space that is left keeps libtiff from writing past the buffer, even if a
        // strip decodes to more than the header implies.
        tmsize_t const read = TIFFReadEncodedStrip(tiff.get(), strip, image.data.data() + filled,
                                                   static_cast<tmsize_t>(expected - filled));
        if (read < 0) unsupported(path);
        filled += static_cast<std::size_t>(read);
    }
    // Strips that ran out early leave a gap at the end, which is treated as corruption instead of
    // being returned as zeros.
    if (filled != expected) throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    return image;
}

}  // namespace vexlar::data
