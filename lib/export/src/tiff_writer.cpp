/*
 * Exports an image cube, and optionally a pan image, as a TIFF file with one page per channel or
 * one page for all channels. writeTiffExif checks the arguments, then writes the pan page and the
 * band pages through libtiff, whose I/O runs through file_io onto a temporary file. For several
 * uncompressed single-channel pages the strips are merely reserved while the directories are
 * written; fill_reserved_pages then fills them from the interleaved image. finish has to come
 * last, because it closes the file and publishes it under the target name. Failures leave as
 * exceptions built from libtiff's message and the saved errno.
 */
#include "vexlar/export/tiff_writer.hpp"

#include "channel_split.hpp"
#include "tiff_metadata.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/common/file_safety.hpp"
#include "vexlar/data/tiff_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace vexlar::processing {
namespace {

using data::Measurement;

constexpr char const* write_failure = "Failed to write Tiff file";

// ---- the file ----------------------------------------------------------------------------------------------

// libtiff's I/O on the temporary file. A page whose samples are spread over the interleaved image is not
// written by libtiff: its strip is reserved (the file grows by its size) and filled later in one pass over
// the image, so that the image is read once for all pages.
struct file_io {
    // Owned by this struct while it is not -1. tiff_writing::finish closes it itself and resets
    // it, so that the destructor does not close it twice.
    int descriptor = -1;
    // libtiff passes on just a failure result, so the callbacks keep the cause here for the
    // exception text.
    int last_errno = 0;
    void const* reserved_source = nullptr;  // the next write of these bytes only reserves their place
    tmsize_t reserved_size = 0;
    toff_t reserved_offset = 0;

    ~file_io() {
        if (descriptor >= 0) ::close(descriptor);
    }

    static file_io& of(thandle_t handle) { return *static_cast<file_io*>(handle); }

    static tmsize_t read(thandle_t handle, void* buffer, tmsize_t size) {
        auto& io = of(handle);
        // read() may return less than asked, so the loop goes on until the buffer is full or the
        // file ends. At the end of the file the shorter count is returned, which is not an error.
        tmsize_t done = 0;
        while (done < size) {
            auto const got =
                ::read(io.descriptor, static_cast<char*>(buffer) + done, static_cast<std::size_t>(size - done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                io.last_errno = errno;
                return -1;
            }
            if (got == 0) break;
            done += got;
        }
        return done;
    }

    static tmsize_t write(thandle_t handle, void* buffer, tmsize_t size) {
        auto& io = of(handle);
        // The reservation is recognised by both the address and the size of the buffer, so
        // directory data that libtiff writes in between goes out normally.
        if (io.reserved_source != nullptr && buffer == io.reserved_source && size == io.reserved_size) {
            // Disarms the reservation, so it serves one write. writeTiffExif also reads the null
            // as proof that the strip came through here.
            io.reserved_source = nullptr;
            off_t const at = ::lseek(io.descriptor, 0, SEEK_CUR);
            struct stat status {};
            if (at < 0 || ::fstat(io.descriptor, &status) != 0) return io.failed(errno);
            // Grows the file without writing samples, and leaves it alone if it already reaches
            // that far. With the position at 8, a strip of 1000 bytes and a file of 8 bytes, the
            // new length is 1008.
            if (at + size > status.st_size && ::ftruncate(io.descriptor, at + size) != 0) return io.failed(errno);
            // Moves the position as a real write would have done, since libtiff takes the strip as
            // written.
            if (::lseek(io.descriptor, at + size, SEEK_SET) < 0) return io.failed(errno);
            io.reserved_offset = static_cast<toff_t>(at);
            return size;
        }
        tmsize_t done = 0;
        while (done < size) {
            auto const put =
                ::write(io.descriptor, static_cast<char const*>(buffer) + done, static_cast<std::size_t>(size - done));
            if (put < 0 && errno == EINTR) continue;
            // A write that makes no progress counts as an I/O error; otherwise the loop could run
            // forever.
            if (put <= 0) return io.failed(put < 0 ? errno : EIO);
            done += put;
        }
        return done;
    }

    static toff_t seek(thandle_t handle, toff_t offset, int whence) {
        auto& io = of(handle);
        off_t const at = ::lseek(io.descriptor, static_cast<off_t>(offset), whence);
        if (at < 0) io.last_errno = errno;
        return static_cast<toff_t>(at);
    }

    // Leaves the descriptor open when libtiff closes its handle, so that finish can close it and
    // check the result.
    static int close(thandle_t) { return 0; }

    static toff_t size(thandle_t handle) {
        struct stat status {};
        return ::fstat(of(handle).descriptor, &status) == 0 ? static_cast<toff_t>(status.st_size) : 0;
    }

    // Returning 0 says that the file is not mapped, and libtiff falls back on the read callback.
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}

    tmsize_t failed(int error) {
        last_errno = error;
        return -1;
    }
};

// Writes all of `bytes` at `offset`; 0 or the errno of the failure.
int write_at(int descriptor, std::uint8_t const* bytes, std::size_t size, off_t offset) {
    // pwrite takes its own offset and does not move the file position, so libtiff's position stays
    // valid. A partial write continues with the remaining bytes.
    while (size > 0) {
        auto const put = ::pwrite(descriptor, bytes, size, offset);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return put < 0 ? errno : EIO;
        bytes += put;
        size -= static_cast<std::size_t>(put);
        offset += put;
    }
    return 0;
}

// A view of samples that the caller owns and must keep alive during the export. `bytes` is the
// size of one sample, and the channels of a pixel lie next to each other.
struct image {
    std::uint8_t const* data;
    std::uint32_t width;
    std::uint32_t height;
    std::uint64_t channels;
    std::uint8_t bytes;
    std::uint8_t sample_format;

    // Widened before the multiplication: 70000 x 70000 is 4.9 billion pixels, more than 32 bits
    // hold.
    std::uint64_t pixels() const { return std::uint64_t{width} * height; }
    std::uint64_t page_bytes() const { return pixels() * bytes; }
};

// The codes 1 to 3 are TIFF's unsigned, signed and floating-point samples; other values, 0
// included, are marked as undefined.
std::uint16_t sample_format_code(std::uint8_t given) { return given >= 1 && given <= 3 ? given : SAMPLEFORMAT_VOID; }

// LZW is applied to one-byte samples alone; wider ones are stored uncompressed even when it was
// asked for. The choice to reserve strips rests on this same answer.
bool compressed(image const& picture, bool lzw) { return lzw && picture.bytes == 1; }

// Sets no rows per strip, so libtiff's default puts the whole image into one strip. The writes to
// strip 0 and the single reserved offset per page depend on that.
void set_image_tags(TIFF* tiff, image const& picture, std::uint16_t samples, bool lzw, std::uint16_t photometric,
                    std::uint32_t page, std::uint32_t pages) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, picture.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, picture.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8 * picture.bytes);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compressed(picture, lzw) ? COMPRESSION_LZW : COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PAGENUMBER, page, pages);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, sample_format_code(picture.sample_format));
    // Samples beyond those the colour model explains must be declared as extra. Ten channels
    // written as RGB leave 7 extra samples, two as greyscale leave 1.
    std::uint16_t const colour_samples = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (samples > colour_samples) {
        std::vector<std::uint16_t> const extra(samples - colour_samples, EXTRASAMPLE_UNSPECIFIED);
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()), extra.data());
    }
}

void set_xmp(TIFF* tiff, std::string const& packet) {
    TIFFSetField(tiff, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(packet.size()), packet.data());
}

[[noreturn]] void refuse(std::string const& why) { throw common::exception_invalid_argument(why, 1); }

// Runs before the temporary file is made, so bad arguments leave nothing behind. The later casts
// to 16 and 32 bits and the divisions by the row size rely on these limits.
void check_arguments(image const& picture, std::vector<std::string> const& band_names, bool multi_channel, bool has_pan,
                     image const& pan) {
    auto const check_image = [](image const& checked) {
        if (checked.data == nullptr || checked.width == 0 || checked.height == 0 || checked.bytes == 0)
            refuse("A TIFF page needs samples, a size and a sample size.");
    };
    check_image(picture);
    // An absent pan image has null data and would fail the check, so it is tested just when it is
    // used.
    if (has_pan) check_image(pan);
    if (picture.channels == 0 || picture.channels > std::numeric_limits<std::uint16_t>::max())
        refuse("A TIFF image holds 1 to 65535 channels.");
    // The pan page counts too: 65535 single-channel pages are accepted, but with a pan page they
    // make 65536 and are refused.
    std::uint64_t const pages = (multi_channel ? 1 : picture.channels) + (has_pan ? 1 : 0);
    if (pages > std::numeric_limits<std::uint16_t>::max()) refuse("A TIFF file holds at most 65535 pages.");
    // Band names are optional, but a list that is given must cover the channels, since pages look
    // up their names by channel number.
    if (!band_names.empty() && band_names.size() < picture.channels)
        refuse("The band names are fewer than the channels of the image.");
}

// One file being written: the temporary file, libtiff's handle on it and the failure reporting.
class tiff_writing {
public:
    explicit tiff_writing(std::string const& target) : target(target), temporary(target, write_failure) {
        // The descriptor the file was made with, read and write for libtiff: a reopen with O_TRUNC would have
        // ext4 write the whole file back inside close().
        io.descriptor = temporary.take_descriptor();
        // libtiff uses the target path just as a name here; the data goes through the callbacks to
        // the temporary file. It keeps the address of `io`, so this object must stay in place
        // while the handle is open.
        handle.reset(TIFFClientOpenExt(target.c_str(), "w", &io, &file_io::read, &file_io::write, &file_io::seek,
                                       &file_io::close, &file_io::size, &file_io::map, &file_io::unmap,
                                       data::tiff_file::collecting_options(messages).get()));
        if (!handle) raise(io.last_errno);
    }

    TIFF* tiff() const { return handle.get(); }
    file_io& file() { return io; }

    // The log lines of a failed write, then the exception with libtiff's reason.
    [[noreturn]] void fail(std::string const& detail) {
        log_debug(detail);
        log_error(format_t(translate("Failed to write Tiff file '{1}'.")) % to_valid_wstr(target), "hspex_libs");
        raise(io.last_errno);
    }
    [[noreturn]] void fail_page(std::string const& detail, std::uint64_t page) {
        log_debug(detail);
        log_error(
            format_t(translate("Failed to write Tiff file '{1}' at page number {2}.")) % to_valid_wstr(target) % page,
            "hspex_libs");
        raise(io.last_errno);
    }

    // Closes libtiff's handle and gives the file its name.
    void finish() {
        // Flushed explicitly because closing a TIFF handle returns no result, and an error at that
        // point would go unnoticed.
        if (!TIFFFlush(handle.get())) fail("failed to flush tiff");
        handle.reset();
        // Some file systems report a delayed write error first at close, so the result is checked
        // before the file gets its name.
        if (::close(io.descriptor) != 0) {
            io.descriptor = -1;
            raise(errno);
        }
        io.descriptor = -1;
        temporary.publish(true, write_failure);
    }

private:
    [[noreturn]] void raise(int error) {
        // Joins libtiff's message and the system's reason with a colon when both exist. With
        // neither, the text for error 0 stands in, so the message has some reason.
        std::string reason = messages.last_error;
        if (error != 0) reason += (reason.empty() ? "" : ": ") + common::file_safety::errno_reason(error);
        if (reason.empty()) reason = common::file_safety::errno_reason(0);
        throw common::exception_filesystem(common::file_safety::with_reason(write_failure, target, reason), 1);
    }

    // A reference, so the path given to the constructor has to outlive this object.
    std::string const& target;
    common::file_safety::temporary_file temporary;
    data::tiff_file::messages messages;
    file_io io;
    // Declared last and so destroyed first: closing libtiff's handle may still call into `io`,
    // which has to exist until then.
    data::tiff_file::handle handle;
};

// Writes the reserved pages' samples: the image is read once, in blocks of rows, each block split into its
// channels (in cache-sized tiles) and written to every page's strip. A block holds enough rows for writes of
// about 256 kB per page (smaller writes into the reserved places cost the file system far more than the split),
// and at most 32 MB.
void fill_reserved_pages(tiff_writing& writing, image const& picture, std::vector<toff_t> const& offsets) {
    constexpr std::size_t write_size = std::size_t{256} << 10;
    // The budget follows the number of channels between two limits: 4 channels would give 1 MiB
    // and are raised to 2, 100 give 25 MiB, and 200 would give 50 MiB and are cut to 32.
    std::size_t const block_budget =
        std::clamp<std::size_t>(picture.channels * write_size, std::size_t{2} << 20, std::size_t{32} << 20);
    // One cache line more per run, so that runs a power of two apart do not compete for the same cache sets.
    constexpr std::size_t run_padding = 64;
    std::size_t const row_bytes = std::size_t{picture.width} * picture.channels * picture.bytes;
    // At least one row, even if that exceeds the budget, and at most the whole image. With 1000
    // pixels per row, 100 channels and 2 bytes per sample, a row has 200,000 bytes and the 25 MiB
    // budget gives 131 rows, or 262,000 bytes per page and write.
    std::size_t const rows_per_block =
        std::min<std::size_t>(std::max<std::size_t>(1, block_budget / row_bytes), picture.height);
    std::size_t const page_row_bytes = std::size_t{picture.width} * picture.bytes;
    // Counted in samples, not bytes: the example above gives 131 * 1000 + 64 = 131,064 samples
    // between the starts of two channels.
    std::size_t const stride = rows_per_block * picture.width + run_padding;
    // Every byte is written by the split before it is read.
    auto const block = std::make_unique_for_overwrite<std::uint8_t[]>(stride * picture.channels * picture.bytes);
    for (std::size_t row = 0; row < picture.height; row += rows_per_block) {
        // The last block may be shorter: a height of 300 with 131 rows per block gives 131, 131
        // and 38. The stride stays the same, so the channel positions in the block do not change.
        std::size_t const rows = std::min<std::size_t>(rows_per_block, picture.height - row);
        split_interleaved(picture.data + row * row_bytes, rows * picture.width, picture.channels, picture.bytes,
                          block.get(), stride);
        for (std::size_t page = 0; page < offsets.size(); ++page) {
            // Reads the channel's run from the block without its padding and writes it behind the
            // rows already stored in that page's strip.
            int const error = write_at(writing.file().descriptor, block.get() + page * stride * picture.bytes,
                                       rows * page_row_bytes, static_cast<off_t>(offsets[page] + row * page_row_bytes));
            if (error != 0) {
                // These writes bypass the libtiff callbacks, so the error has to be stored by hand
                // for the exception to name it.
                writing.file().last_errno = error;
                writing.fail_page("failed to write scanline : -1", page);
            }
        }
    }
}

}  // namespace

// Returns the number of sample bytes exported, pan page included, counted before compression and
// without tags. 1000 x 300 pixels with 100 channels of 2 bytes give 60,000,000.
std::uint64_t writeTiffExif(std::shared_ptr<Measurement const> const& measurement, std::string const& path,
                            void const* data, std::uint32_t width, std::uint32_t height, std::uint64_t channels,
                            std::uint8_t bytes_per_sample, std::uint8_t sample_format,
                            std::vector<std::string> const& band_names, bool multi_channel, bool lzw, double pan_factor,
                            void const* pan_data, std::uint32_t pan_width, std::uint32_t pan_height,
                            std::uint8_t pan_bytes_per_sample, std::uint8_t pan_sample_format) {
    if (!measurement) refuse("A TIFF export needs its measurement.");
    image const picture{
        static_cast<std::uint8_t const*>(data), width, height, channels, bytes_per_sample, sample_format};
    image const pan{
        static_cast<std::uint8_t const*>(pan_data), pan_width, pan_height, 1, pan_bytes_per_sample, pan_sample_format};
    bool const has_pan = pan_data != nullptr;
    check_arguments(picture, band_names, multi_channel, has_pan, pan);

    tiff_writing writing(path);
    TIFF* const tiff = writing.tiff();
    std::uint32_t const band_pages = multi_channel ? 1 : static_cast<std::uint32_t>(channels);
    std::uint32_t const pages = band_pages + (has_pan ? 1 : 0);
    std::uint64_t written = 0;

    if (has_pan) {
        std::vector<std::string> const pan_names{"pan_full"};
        set_image_tags(tiff, pan, 1, lzw, PHOTOMETRIC_MINISBLACK, 0, pages);
        set_xmp(tiff, xmp_packet(*measurement, pan_names, true, band_names, pan_factor));
        auto const size = static_cast<tmsize_t>(pan.page_bytes());
        tmsize_t const put = TIFFWriteEncodedStrip(tiff, 0, const_cast<std::uint8_t*>(pan.data), size);
        if (put != size)
            writing.fail(fmt::format("failed to write tiff (pan): {}bytes, actually wrote: {}", size,
                                     static_cast<std::uint64_t>(put)));
        written += pan.page_bytes();
        // The pan page is the metadata page when there is one. This call therefore writes its
        // directory as well, and the next page can start at once.
        if (!writeTiffMetaData(*measurement, tiff, path, pan_names, false, 0, true))
            writing.fail("failed to write tiff directory");
    }

    // Reserving pays off when the samples of a page are scattered over the image. A multi-channel
    // page or a single channel is already contiguous, and LZW strips have to pass through the
    // encoder, so their size is not known beforehand.
    bool const reserve = !multi_channel && !compressed(picture, lzw) && channels > 1;
    std::vector<toff_t> reserved_offsets;
    std::vector<std::uint8_t> page_samples;
    for (std::uint32_t band = 0; band < band_pages; ++band) {
        // Without a pan page the last band page carries the metadata. Its band number then equals
        // its directory number, which writeTiffMetaData needs to return to it.
        bool const metadata_page = !has_pan && band + 1 == band_pages;
        std::uint32_t const page = band + (has_pan ? 1 : 0);
        if (multi_channel) {
            auto const samples = static_cast<std::uint16_t>(channels);
            set_image_tags(tiff, picture, samples, lzw, samples < 3 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB, page,
                           pages);
        } else {
            set_image_tags(tiff, picture, 1, lzw, PHOTOMETRIC_MINISBLACK, page, pages);
        }
        if (metadata_page) set_xmp(tiff, xmp_packet(*measurement, band_names, false, band_names, pan_factor));

        std::uint64_t const bytes = picture.page_bytes() * (multi_channel ? channels : 1);
        auto const size = static_cast<tmsize_t>(bytes);
        // Valid as it stands for a multi-channel page and for a single channel, whose samples
        // already lie in file order.
        void const* samples = picture.data;
        if (reserve) {
            // The image's address serves as a mark for file_io::write, which does not read the
            // bytes behind it. It has to be set again for each page, because the write clears it.
            writing.file().reserved_source = picture.data;
            writing.file().reserved_size = size;
        } else if (!multi_channel && channels > 1) {
            page_samples.resize(bytes);
            // Gathers one channel from the interleaved pixels. With 3 channels of one byte, band 1
            // takes bytes 1, 4, 7 and so on. The buffer is reused for the next page.
            for (std::uint64_t k = 0; k < picture.pixels(); ++k)
                std::memcpy(page_samples.data() + k * picture.bytes,
                            picture.data + (k * channels + band) * picture.bytes, picture.bytes);
            samples = page_samples.data();
        }
        tmsize_t const put = TIFFWriteEncodedStrip(tiff, 0, const_cast<void*>(samples), size);
        if (put != size) {
            if (multi_channel)
                writing.fail(fmt::format("failed to write tiff: {}bytes, actually wrote: {}", size,
                                         static_cast<std::uint64_t>(put)));
            writing.fail_page(fmt::format("failed to write scanline : {}", put), band);
        }
        if (reserve) {
            // The place is known only when libtiff handed the strip over whole, as it does for uncompressed strips.
            if (std::exchange(writing.file().reserved_source, nullptr) != nullptr)
                throw common::exception_implementation_error(
                    std::string("libtiff did not write a page's strip at once."), 1);
            // Collected in band order, so the position in this list is the channel number that
            // fill_reserved_pages uses.
            reserved_offsets.push_back(writing.file().reserved_offset);
        } else {
            written += bytes;
        }

        // Passes the band number, not the page number, because it selects the name in
        // `band_names`. The directory is written here for ordinary pages; the metadata page has
        // already written its own.
        if (!writeTiffMetaData(*measurement, tiff, path, band_names, multi_channel, static_cast<std::int32_t>(band),
                               metadata_page) ||
            (!metadata_page && !TIFFWriteDirectory(tiff)))
            writing.fail("failed to write tiff directory");
    }
    if (reserve) {
        // Comes after the last directory, when the strip positions are known, and before finish,
        // which closes the descriptor it writes to.
        fill_reserved_pages(writing, picture, reserved_offsets);
        written += picture.page_bytes() * channels;
    }
    writing.finish();
    return written;
}

}  // namespace vexlar::processing
