/*
 * Turns a processed measurement into ENVI file pairs: raw samples in one file and a text header
 * beside it, for example scan_ref and scan_ref.hdr. Both forms of apply settle the target folder
 * and hand over to do_export, which has prepare_export build the cube and then calls write_envi
 * for the cube and for the full-resolution pan, where there is one. write_envi completes the
 * header under a temporary name, then the data, and publishes the data before the header. While
 * writing, the measurement is locked only for putting the header text together.
 */
#include "vexlar/export/envi_exporter.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/common/file_safety.hpp"
#include "vexlar/export/export_preparation.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace vexlar::processing {

namespace fs = std::filesystem;
using data::IGenericData;
using data::Measurement;
using names_t = std::vector<std::string>;

namespace {

// ENVI's type codes do not follow the sample width, so each kind is listed. A reader takes the
// size of a sample from this code, which is why it has to come from the same kind that
// sample_kind_of found for the data. A value outside the enumeration gives 0, which is no ENVI
// type.
std::uint8_t envi_data_type(sample_kind kind) {
    switch (kind) {
    case sample_kind::u8: return 1;
    case sample_kind::u16: return 12;
    case sample_kind::u32: return 13;
    case sample_kind::f32: return 4;
    }
    return 0;
}

// Braces end the header's lists and line breaks its entries: texts from outside become blanks there.
std::string header_text(std::string text, std::string_view breaking = "{}\r\n") {
    // One blank per character, so the length stays: "lab {A}" becomes "lab  A ". Band names come
    // with a set that also holds the comma, because it separates the entries of their list.
    std::ranges::replace_if(
        text, [&](char c) { return breaking.find(c) != std::string_view::npos; }, ' ');
    return text;
}

// Integer reflectance holds 1/10000 steps, a float one the fraction itself: only the former is scaled.
std::string z_plot_titles(data::CaptureMode::CaptureMode mode, sample_kind kind) {
    // A u16 reflectance sample of 2500 stands for 2500 / 10000 = 0.25, hence the extra scale
    // factor line; an f32 sample is 0.25 already and gets none. Modes without a case add no line.
    switch (mode) {
    case data::CaptureMode::Cube_Raw: return "z plot titles = {wavelength [nm]!N,  counts [a.u]}\n";
    case data::CaptureMode::Cube_DarkSubtract: return "z plot titles = {wavelength [nm]!N,  counts-dark [a.u]}\n";
    case data::CaptureMode::Cube_Reflectance:
        return std::string("z plot titles = {wavelength [nm]!N, reflectance [%*100]}\n") +
               (kind == sample_kind::f32 ? "" : "reflectance scale factor = 10000\n");
    case data::CaptureMode::Cube_SpectralRadiance:
        return "z plot titles = {wavelength [nm]!N, Sp. Rad. [W / m2  / sr / um]}\n";
    case data::CaptureMode::Cube_FlatFielding:
        // This does not stop the export: the error is logged and the header carries the text below
        // in place of the titles.
        log_error(translate("CaptureMode 'FlatFielding' not support for ENVI export-"), "hspex_libs");
        return "z plot titles = FLAT FIELD NOT SUPPORTED\n";
    default: return "";
    }
}

// A band's wavelength: its name without "nm" for a spectral band, 0 for the pan and any other band.
std::string wavelength_of(std::string const& band) {
    // "450nm" gives "450". The size test keeps a bare "nm" from leaving an empty entry in the
    // wavelength list.
    if (band != "PAN" && band.size() > 2 && band.ends_with("nm")) return band.substr(0, band.size() - 2);
    return "0";
}

// Builds the whole header in memory. The caller must hold the measurement's read lock, as
// envi_write_header does, and names must have one entry per channel, since their count is written
// as the number of bands.
std::string header(Measurement const& measurement, IGenericData const& data, names_t const& names, sample_kind kind,
                   double scale) {
    std::int64_t const captured = measurement.get_capture_timestamp();
    // The timestamp counts nanoseconds: 1'700'000'000'045'000'000 splits into 1'700'000'000
    // seconds for date and time and, further down, 45 milliseconds, padded to "045".
    std::time_t const seconds = static_cast<std::time_t>(captured / 1'000'000'000);
    std::tm day{};
    gmtime_r(&seconds, &day);
    // May be null; the serial number and the product name are then left empty.
    auto const* product = measurement.getProductData();
    std::ostringstream text;
    // setw holds for the next item only, but setfill stays, so the fill is set back to a blank
    // after the milliseconds.
    text << "ENVI\n"
         << "description = {\n"
         << " Date: " << std::put_time(&day, "%F") << ", \n"
         << " Time: " << std::put_time(&day, "%T.") << std::setw(3) << std::setfill('0')
         << captured % 1'000'000'000 / 1'000'000 << std::setfill(' ') << "UTC"
         << ", \n"
         << " Serial: " << header_text(product ? product->serial_number : "") << ", \n"
         << " Comment: exp. " << measurement.get_integrationTime() << " ms (main) "
         << header_text(measurement.getComment()) << "}\n"
         << "\n"
         << "samples =" << data.getColumns() << "\n"
         << "lines   =" << data.getRows() << "\n"
         << "bands   =" << names.size() << "\n"
         << "header offset = 0\n"
         << "file type = ENVI Standard\n"
         << "data type = " << int{envi_data_type(kind)} << "\n"
         << "interleave = BIP\n"
         << "sensor type = Vexlar " << header_text(product ? product->name : "") << "\n";
    // Only the whole part reaches the header: a scale of 2.9 is written as {2,2}.
    auto const average = static_cast<long long>(std::trunc(scale));
    text << "z plot average = {" << average << "," << average << "}\n"
         << "default stretch  = square root\n"
         << z_plot_titles(measurement.get_Mode(), kind) << "byte order = 0\n";
    std::string flags, wavelengths, bands;
    // Three lists grow side by side in channel order. The names 450nm and PAN give the flags 1,0,
    // the wavelengths 450,0 and the band names 450nm,PAN. A flag of 0 in bbl, ENVI's bad band
    // list, tells a reader to leave the band out of spectra.
    for (std::size_t band = 0; band < names.size(); ++band) {
        std::string const separator = band == 0 ? "" : ",";
        flags += separator + (names[band] == "PAN" ? "0" : "1");
        wavelengths += separator + wavelength_of(names[band]);
        bands += separator + header_text(names[band], "{},\r\n");
    }
    text << "bbl= {" << flags << "}\n"
         << "Wavelength = {" << wavelengths << "}\n"
         << "band names = {" << bands << "}\n"
         << "wavelength units = nm\n";
    return text.str();
}

}  // namespace

struct EnviExporter::pimpl {
    std::shared_ptr<EnviExportSettings const> settings = std::make_shared<EnviExportSettings const>();

    // The arrays go down as bare pointers, so prepared must live until the last write. The pan
    // gets a pair of its own ending in _full_pan; its band name PAN_FULLSCALE is not PAN, so the
    // header flags it 1, with wavelength 0. The result is true whenever the function returns.
    bool do_export(std::shared_ptr<Measurement> const& measurement, GeneralExportSettings const& general,
                   fs::path const& directory) const {
        auto const prepared = prepare_export(measurement, general, directory, "Measurement is not processed.");
        if (prepared.result.cube)
            write_envi(measurement, prepared.base_path, prepared.result.cube, prepared.result.channel_names,
                       prepared.result.cube_scale);
        if (prepared.full_pan)
            write_envi(measurement, prepared.base_path.string() + "_full_pan", prepared.full_pan.get(),
                       {"PAN_FULLSCALE"}, 1.0);
        // After the cube's pair: that pair stays when this fails.
        if (prepared.full_pan_missing) report_missing_pan(general);
        return true;
    }

    // The header and the data are written under temporary names and take theirs together, once both are complete: a
    // failure leaves neither a partial file nor half a pair.
    void write_envi(std::shared_ptr<Measurement> const& measurement, fs::path const& base_path,
                    IGenericData const* data, names_t const& names, double scale) const {
        // Both checks come before a file is made. With a name count other than the channel count,
        // the header's bands value would not fit the data and a reader would step through the
        // samples wrongly.
        auto const kind = sample_kind_of(*data);
        if (!kind) throw common::exception_invalid_argument(translate("Spectral image format not supported."), 1);
        if (names.size() != data->getChannels())
            throw common::exception_invalid_argument(
                translate("The band names of an ENVI export do not match the channels."), 1);
        std::string const header_path = base_path.string() + ".hdr";
        // Complete but not yet published: if the data fails below, this object goes without the
        // header having taken its final name.
        auto header_file = envi_write_header(measurement, data, names, header_path, *kind, scale);

        std::string const failure = "The ENVI data file could not be written.";
        common::file_safety::temporary_file data_file(base_path, failure);
        // The memory is written as it stands, so it must already have the layout the header
        // states: the bands of a pixel side by side (BIP) and little-endian samples (byte order
        // 0).
        data_file.write_all({static_cast<char const*>(data->get_const_anonymous()), data->length() * data->bytes()},
                            failure);
        data_file.sync_and_close(false, failure);
        // The data goes first, so that a header appearing under its final name already has its
        // data beside it.
        data_file.publish(true, failure);
        header_file->publish(true, "Couldn't write ENVI Header.");
    }

    // The header, complete under its temporary name. A failure is logged with the header's path and raised.
    std::unique_ptr<common::file_safety::temporary_file> envi_write_header(
        std::shared_ptr<Measurement> const& measurement, IGenericData const* data, names_t const& names,
        std::string const& header_path, sample_kind kind, double scale) const {
        std::string const failure = "Couldn't write ENVI Header.";
        try {
            std::string text;
            {
                // Covers the reading of the measurement but not the writing to disk, so slow
                // storage does not prolong the lock.
                auto const lock = measurement->lock_for_reading();
                text = header(*measurement, *data, names, kind, scale);
            }
            // On the heap, because write_envi takes it over and publishes it only after the data
            // file.
            auto file = std::make_unique<common::file_safety::temporary_file>(header_path, failure);
            file->write_all(text, failure);
            file->sync_and_close(false, failure);
            return file;
        } catch (...) {
            log_error(format_t(translate("Couldn't write ENVI Header {1}.")) % to_valid_wstr(header_path),
                      "hspex_libs");
            throw;
        }
    }
};

// The base class refuses null general settings and keeps a copy of its own.
EnviExporter::EnviExporter(std::shared_ptr<GeneralExportSettings const> const& general,
                           std::shared_ptr<EnviExportSettings const> const&)
    : SingleExporter(general), impl(std::make_unique<pimpl>()) {}

// Defined here, where pimpl is a complete type, as unique_ptr needs it to delete impl.
EnviExporter::~EnviExporter() = default;

std::shared_ptr<EnviExportSettings> EnviExporter::get_format_settings() const {
    return std::make_shared<EnviExportSettings>();
}

bool EnviExporter::apply(std::shared_ptr<Measurement> measurement) const {
    return impl->do_export(measurement, *get_general_settings(), target_directory());
}

// Only the folder part of path counts: with the export folder out, day1/scan leads to out/day1.
// The file name comes from the measurement.
bool EnviExporter::apply(std::shared_ptr<Measurement> measurement, fs::path path) const {
    return impl->do_export(measurement, *get_general_settings(), target_directory(path));
}

}  // namespace vexlar::processing
