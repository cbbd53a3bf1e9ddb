/*
 * Writes the image of a measurement to a TIFF file, with an optional panchromatic page first and
 * then either one page per channel or a single page with all channels. writeTiffExif checks its
 * arguments, writes the pages through libtiff into a temporary file and gives that file its name
 * at the end. One page carries the XMP packet and the EXIF and GPS directories: the panchromatic
 * page if there is one, otherwise the last page. When uncompressed channels get pages of their
 * own, libtiff lays out the file with reserved places, and fill_reserved_pages writes the samples
 * into them before the file is closed. Failures leave as exceptions that carry libtiff's last
 * message and the errno.
 */
#include "vexlar/processing/exif_export.hpp"

#include "channel_split.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/xml_validator.hpp"
#include "vexlar/data/GPSData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/data/StringData.h"
#include "vexlar/data/file_safety.hpp"
#include "vexlar/data/tiff_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tiffio.h>

#if defined(__SSE2__)
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace vexlar::processing {
namespace {

using data::Measurement;

constexpr char const* write_failure = "Failed to write Tiff file";

// ---- texts -----------------------------------------------------------------------------------------------

struct moment {
    std::string date_time;    // "%Y:%m:%d %H:%M:%S", UTC
    std::string sub_seconds;  // milliseconds, three digits
};

moment moment_of(std::int64_t nanoseconds) {
    constexpr std::int64_t per_second = 1'000'000'000;
    std::int64_t seconds = nanoseconds / per_second;
    std::int64_t rest = nanoseconds % per_second;
    // Division truncates towards zero, so times before 1970 need the remainder moved into 0 to
    // 999,999,999. For -1 ns the second becomes -1 and the rest 999,999,999, which gives 23:59:59
    // on the last day of 1969 with "999".
    if (rest < 0) {
        rest += per_second;
        --seconds;
    }
    std::time_t const whole = static_cast<std::time_t>(seconds);
    std::tm calendar{};
    gmtime_r(&whole, &calendar);
    // 64 bits of nanoseconds reach from the year 1677 to 2262, so the text has 19 characters and
    // fits with its terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &calendar);
    // Milliseconds are cut, not rounded: a rest of 234,999,999 ns gives "234", so the fraction
    // cannot spill into the next second.
    return {text, fmt::format("{:03}", rest / 1'000'000)};
}

moment now() {
    return moment_of(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Works through the input once and appends to a separate result, so the '&' of an inserted entity
// is not escaped again. Other bytes, including those of multi-byte UTF-8 characters, pass
// unchanged.
std::string escaped(std::string const& text) {
    std::string result;
    result.reserve(text.size());
    for (char const c : text) {
        switch (c) {
            case '&':
                result += "&amp;";
                break;
            case '<':
                result += "&lt;";
                break;
            case '>':
                result += "&gt;";
                break;
            case '"':
                result += "&quot;";
                break;
            case '\'':
                result += "&apos;";
                break;
            default:
                result += c;
        }
    }
    return result;
}

// Keys become element names. Only the plain ASCII subset of XML names is taken (no ':', which would name a
// prefix), so that every reader accepts them.
bool is_element_name(std::string const& key) {
    // Written as plain ranges, the tests do not depend on the locale, and a negative char fails
    // them. "pan_16" is accepted, "1st" is not.
    auto const letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    auto const digit = [](char c) { return c >= '0' && c <= '9'; };
    return !key.empty() && letter(key.front()) &&
           std::ranges::all_of(key, [&](char c) { return letter(c) || digit(c) || c == '-' || c == '.'; });
}

// Empty without product data. writeTiffMetaData then leaves out the model tag, while the XMP
// packet gets an empty element.
std::string product_name(Measurement const& measurement) {
    auto const* product = measurement.getProductData();
    return product ? product->name : std::string();
}

std::string serial_number(Measurement const& measurement) {
    auto const* product = measurement.getProductData();
    return product ? product->serial_number : std::string();
}

std::string software(Measurement const& measurement) {
    auto const* assembly = measurement.getAssemblyData();
    // The same text that empty architecture, system and version would give, four trailing blanks
    // included.
    if (!assembly) return "Vexlar Utils Core    ";
    return "Vexlar Utils Core " + assembly->architecture + " " + assembly->operating_system + " " + assembly->version +
           " ";
}

// The text after the last slash or backslash.
std::string document_name(std::string const& path) {
    // Both separators count on any platform: "C:\out\a.tif" and "/out/a.tif" both give "a.tif". A
    // path that ends in a separator gives an empty name.
    auto const separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// ---- the XMP packet ----------------------------------------------------------------------------------------

class xmp_builder {
public:
    // Name and value go in as they are. Callers pass free text through escaped() and data keys
    // through is_element_name() first, as a stray '<' would break the whole packet.
    void simple(std::string const& name, std::string const& value) {
        text += "<" + name + ">" + value + "</" + name + ">";
    }
    void sequence(std::string const& name, std::vector<std::string> const& items) {
        text += "<" + name + "><rdf:Seq>";
        for (auto const& item : items) text += "<rdf:li>" + item + "</rdf:li>";
        text += " </rdf:Seq></" + name + ">";
    }
    void raw(std::string const& fixed) { text += fixed; }
    std::string text;
};

// Looks at the first name, and the match with "PAN" is exact: {"PAN"} gives "other", {"PAN",
// "450nm"} gives "other+cube", {"450nm"} gives "cube". The name "pan_full" of the panchromatic
// page therefore counts as "cube", and xmp_packet adds the mode and the data items there too.
std::string data_type(std::vector<std::string> const& page_names) {
    if (page_names.empty() || (page_names.size() == 1 && page_names.front() == "PAN")) return "other";
    return page_names.front() == "PAN" ? "other+cube" : "cube";
}

void add_value_description(xmp_builder& xmp, data::CaptureMode::CaptureMode mode) {
    switch (mode) {
        case data::CaptureMode::Cube_Reflectance:
            xmp.raw("<Vexlar:ValueType>reflectance</Vexlar:ValueType>");
            xmp.raw("<Vexlar:ValueUnit>%</Vexlar:ValueUnit>");
            // Tells readers which sample value stands for 100 %: with 10000, a sample of 2500
            // reads as 25 %.
            xmp.raw("<Vexlar:ReferenceValue100>10000</Vexlar:ReferenceValue100>");
            break;
        case data::CaptureMode::Cube_Raw:
        case data::CaptureMode::Cube_DarkSubtract:
            xmp.raw("<Vexlar:ValueType>raw counts</Vexlar:ValueType>");
            xmp.raw("<Vexlar:ValueUnit>a.u.</Vexlar:ValueUnit>");
            break;
        case data::CaptureMode::Cube_SpectralRadiance:
            xmp.raw("<Vexlar:ValueType>spectral radiance</Vexlar:ValueType>");
            xmp.raw("<Vexlar:ValueUnit>W / m2  / sr / um</Vexlar:ValueUnit>");
            break;
        // Modes without a case add no value type and no unit.
        default:
            break;
    }
}

void add_point_spectrum(xmp_builder& xmp, std::string const& key, data::PointSpectrumData const& spectrum) {
    std::vector<std::string> wavelengths, values;
    for (auto const wavelength : spectrum.get_wavelengths()) wavelengths.push_back(fmt::format("{}nm", wavelength));
    for (auto const value : spectrum.get_values()) values.push_back(fmt::format("{:f}", value));
    // The key alone decides which elements are filled. A key containing "correction" goes to the
    // correction pair, which has no exposure time.
    if (key.find("correction") != std::string::npos) {
        xmp.sequence("Vexlar:AmbientCorrectionWavelength", wavelengths);
        xmp.sequence("Vexlar:AmbientCorrectionValue", values);
    } else {
        xmp.sequence("Vexlar:AmbientWavelength", wavelengths);
        xmp.sequence("Vexlar:AmbientValue", values);
        xmp.simple("Vexlar:AmbientExposureTime", fmt::format("{:f}", spectrum.get_exposure_time()));
    }
}

void add_data_items(xmp_builder& xmp, Measurement const& measurement) {
    for (auto const& [key, items] : measurement.getData()) {
        // Just the first item of a list is exported. Texts and point spectra are written, and
        // items of other types, such as images, are passed over silently.
        if (items.empty() || !items.front()) continue;
        if (auto const* text = dynamic_cast<data::StringData const*>(items.front().get())) {
            if (!is_element_name(key)) {
                log_debug("Data item '" + key + "' is left out of the XMP packet: its name is no XML element name");
                continue;
            }
            xmp.simple("Vexlar:" + key, escaped(text->get_text()));
        } else if (auto const* spectrum = dynamic_cast<data::PointSpectrumData const*>(items.front().get())) {
            add_point_spectrum(xmp, key, *spectrum);
        }
    }
}

// page_names decides the data type and the rig camera index, band_names the wavelength and label
// lists. They differ on the panchromatic page, which has its own page name but still lists the
// bands of the image.
std::string xmp_packet(Measurement const& measurement, std::vector<std::string> const& page_names, bool has_pan,
                       std::vector<std::string> const& band_names, double pan_factor) {
    std::vector<std::string> wavelengths, labels;
    if (!band_names.empty()) {
        // The panchromatic page comes first in the file, so its entry has to lead both lists,
        // which are matched by position.
        if (has_pan) {
            wavelengths.emplace_back("0");
            labels.emplace_back("PAN");
        }
        for (auto const& name : band_names) {
            // The last two characters are taken for the unit: "450nm" gives "450". A name of one
            // character is kept whole, and "PAN" has no wavelength and gives "0".
            wavelengths.push_back(name == "PAN" ? "0"
                                                : escaped(name.size() < 2 ? name : name.substr(0, name.size() - 2)));
            labels.push_back(escaped(name));
        }
    }
    std::string const type = data_type(page_names);
    // The video number fills VideoNo, SessionNo and FlightUUID below, and the sequence number
    // fills SequenceNo and CaptureUUID.
    std::string const video = fmt::format("{}", measurement.get_videoNo());
    std::string const sequence = fmt::format("{}", measurement.get_sequenceNo());

    xmp_builder xmp;
    // The three bytes are the UTF-8 byte order mark, by which a packet scanner recognises the
    // encoding.
    xmp.raw("<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>");
    xmp.raw(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 5.1.2\">    "
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"> ");
    xmp.raw("<rdf:Description xmlns:Vexlar=\"" + common::library_namespace("/xmp/Vexlar/") + "\" xmlns:Camera=\"" +
            common::library_namespace("/xmp/Camera/1.0/") + "\">");
    xmp.simple("Vexlar:ProductName", escaped(product_name(measurement)));
    xmp.simple("Vexlar:SerialNumber", escaped(serial_number(measurement)));
    xmp.simple("Vexlar:CalibrationFile", escaped(measurement.getUniqueFactoryFilename()));
    if (!measurement.getComment().empty()) xmp.simple("Vexlar:Comment", escaped(measurement.getComment()));
    if (!band_names.empty()) {
        xmp.sequence("Vexlar:Wavelength", wavelengths);
        xmp.sequence("Vexlar:Label", labels);
    }
    xmp.simple("Vexlar:Averages", fmt::format("{}", measurement.get_numAvg()));
    xmp.simple("Vexlar:SessionName", escaped(measurement.get_sessionName()));
    xmp.simple("Vexlar:VideoNo", video);
    xmp.simple("Vexlar:SessionNo", video);
    xmp.simple("Vexlar:SequenceNo", sequence);
    xmp.simple("Vexlar:DataType", type);
    // Pages of type "other" get no mode, pan factor, value unit or data items.
    if (type != "other") {
        auto const mode = measurement.get_Mode();
        auto const name = data::CaptureMode::dict2.find(mode);
        // Every capture mode has a name; a value without one is left out rather than invented.
        if (name != data::CaptureMode::dict2.end()) xmp.simple("Vexlar:ProcessingMode", name->second);
        xmp.simple("Vexlar:PanFactor", fmt::format("{:f}", pan_factor));
        add_value_description(xmp, mode);
        add_data_items(xmp, measurement);
    }
    if (!band_names.empty()) {
        xmp.sequence("Camera:CentralWavelength", wavelengths);
        xmp.sequence("Camera:BandName", labels);
    }
    xmp.simple("Camera:RigName", escaped(product_name(measurement)));
    xmp.raw(page_names.empty() ? "<Camera:RigCameraIndex>1</Camera:RigCameraIndex>"
                               : "<Camera:RigCameraIndex>0</Camera:RigCameraIndex>");
    xmp.raw("<Camera:RigRelatives>0, 0, 0</Camera:RigRelatives>");
    xmp.simple("Camera:FlightUUID", video);
    xmp.simple("Camera:CaptureUUID", sequence);
    xmp.raw("</rdf:Description>");
    xmp.raw("   </rdf:RDF></x:xmpmeta>");
    xmp.raw("<?xpacket end=\"r\"?>");
    return xmp.text;
}

// ---- EXIF and GPS ------------------------------------------------------------------------------------------

// The first item of the first entry, in key order, whose first item is a GPS fix.
std::shared_ptr<data::GPSData const> gps_fix(Measurement const& measurement) {
    // A null first item fails the cast like an item of another type, and the search goes on.
    for (auto const& [key, items] : measurement.getData())
        if (!items.empty())
            if (auto fix = std::dynamic_pointer_cast<data::GPSData const>(items.front())) return fix;
    return nullptr;
}

// Degrees, minutes and seconds of the absolute value; the seconds keep their fraction.
std::array<double, 3> degrees_minutes_seconds(double coordinate) {
    // For 48.5125 this gives 48 degrees, 30 minutes and (2910.75 - 2910) * 60 = 45 seconds. The
    // sign is dropped here, and write_gps puts it into the reference letter. The coordinate must
    // be finite, which writeTiffMetaData checks before it uses a fix.
    double const absolute = std::fabs(coordinate);
    auto const degrees = static_cast<std::int32_t>(absolute);
    auto const minutes = static_cast<std::int32_t>((absolute - degrees) * 60);
    return {double(degrees), double(minutes), (absolute * 60 - (degrees * 60.0 + minutes)) * 60};
}

// libtiff keeps rational arrays as float or double, depending on the tag.
void set_rationals(TIFF* tiff, uint32_t tag, std::array<double, 3> const& values) {
    // TIFFSetField is variadic and cannot see the pointer's type, so an array of the wrong width
    // would be read as garbage. The lookup uses the fields of the current directory, hence the GPS
    // directory must already be set up.
    TIFFField const* field = TIFFFieldWithTag(tiff, tag);
    if (field && TIFFFieldSetGetSize(field) == sizeof(float)) {
        std::array<float, 3> const narrow{float(values[0]), float(values[1]), float(values[2])};
        TIFFSetField(tiff, tag, narrow.data());
    } else {
        TIFFSetField(tiff, tag, values.data());
    }
}

// Writes the EXIF or GPS directory set up last and frees the values set on it while its own fields are still
// in place: libtiff keeps them after the write, and a later switch of directory frees them by the fields of
// another directory, leaking what those do not describe.
[[nodiscard]] bool write_custom_directory(TIFF* tiff, std::uint64_t& offset) {
    // `offset` receives the file position of the directory, which the page's pointer tag needs
    // later. The values are freed after a failed write too.
    bool const written = TIFFWriteCustomDirectory(tiff, &offset) != 0;
    TIFFFreeDirectory(tiff);
    return written;
}

[[nodiscard]] bool write_exif(TIFF* tiff, Measurement const& measurement, moment const& export_moment,
                              std::uint64_t& offset) {
    // Two times are involved: the "original" tags tell when the measurement was captured, and the
    // plain sub-second tag completes the page's DateTime, which is the time of export.
    moment const captured = moment_of(measurement.get_capture_timestamp());
    // Unlike most libtiff calls, this one returns 0 for success, as does its GPS counterpart.
    if (TIFFCreateEXIFDirectory(tiff) != 0) return false;
    // Milliseconds to seconds: an integration time of 20 is written as 0.02.
    TIFFSetField(tiff, EXIFTAG_EXPOSURETIME, measurement.get_integrationTime() / 1000.0);
    TIFFSetField(tiff, EXIFTAG_EXIFVERSION, "0232");
    TIFFSetField(tiff, EXIFTAG_DATETIMEORIGINAL, captured.date_time.c_str());
    TIFFSetField(tiff, EXIFTAG_SUBSECTIME, export_moment.sub_seconds.c_str());
    TIFFSetField(tiff, EXIFTAG_SUBSECTIMEORIGINAL, captured.sub_seconds.c_str());
    TIFFSetField(tiff, EXIFTAG_COLORSPACE, 65535);
    return write_custom_directory(tiff, offset);
}

[[nodiscard]] bool write_gps(TIFF* tiff, data::GPSData const& fix, std::uint64_t& offset) {
    if (TIFFCreateGPSDirectory(tiff) != 0) return false;
    std::uint8_t const version[4] = {2, 2, 0, 0};
    TIFFSetField(tiff, GPSTAG_VERSIONID, version);
    // The letter carries the sign that the three numbers lack: -33.5 becomes "S" with 33, 30, 0.
    // Zero counts as north and east.
    TIFFSetField(tiff, GPSTAG_LATITUDEREF, fix.get_latitude() >= 0 ? "N" : "S");
    set_rationals(tiff, GPSTAG_LATITUDE, degrees_minutes_seconds(fix.get_latitude()));
    TIFFSetField(tiff, GPSTAG_LONGITUDEREF, fix.get_longitude() >= 0 ? "E" : "W");
    set_rationals(tiff, GPSTAG_LONGITUDE, degrees_minutes_seconds(fix.get_longitude()));
    TIFFSetField(tiff, GPSTAG_ALTITUDEREF, fix.get_altitude() > 0 ? 0 : 1);
    TIFFSetField(tiff, GPSTAG_ALTITUDE, std::fabs(fix.get_altitude()));
    TIFFSetField(tiff, GPSTAG_MAPDATUM, "WGS-84");
    return write_custom_directory(tiff, offset);
}

// Writes the descriptive tags of the current page; on the metadata page (whose XMP packet was set before its
// samples, as libtiff takes none after them) also its directory with the EXIF and GPS directories it points
// to. False when a directory could not be written.
[[nodiscard]] bool writeTiffMetaData(Measurement const& measurement, TIFF* tiff, std::string const& path,
                                     std::vector<std::string> const& page_names, bool multi_channel,
                                     std::int32_t page_index, bool metadata_page) {
    // Taken once per call, so that the page's DateTime and the sub-seconds in the EXIF directory
    // belong to the same instant.
    moment const exported = now();
    TIFFSetField(tiff, TIFFTAG_DATETIME, exported.date_time.c_str());
    TIFFSetField(tiff, TIFFTAG_MAKE, "Vexlar");
    // The temporary string lives until the call returns, which is enough because libtiff copies
    // the text.
    TIFFSetField(tiff, TIFFTAG_CAMERASERIALNUMBER, serial_number(measurement).c_str());
    if (auto const product = product_name(measurement); !product.empty())
        TIFFSetField(tiff, TIFFTAG_MODEL, product.c_str());
    TIFFSetField(tiff, TIFFTAG_SOFTWARE, software(measurement).c_str());
    TIFFSetField(tiff, TIFFTAG_DOCUMENTNAME, document_name(path).c_str());
    if (!multi_channel) {
        // The index counts the entries of page_names, not the pages of the file: behind a
        // panchromatic page the first band is still 0. A page without a matching name, as with an
        // empty list, simply gets no name.
        if (page_index >= 0 && static_cast<std::size_t>(page_index) < page_names.size())
            TIFFSetField(tiff, TIFFTAG_PAGENAME, page_names[static_cast<std::size_t>(page_index)].c_str());
    } else if (!page_names.empty()) {
        // The tag takes the names back to back, each closed by a NUL that counts towards the size:
        // "450nm" and "460nm" make 12 bytes. The number of inks must match the number of names.
        std::string inks;
        for (auto const& name : page_names) inks.append(name).push_back('\0');
        TIFFSetField(tiff, TIFFTAG_NUMBEROFINKS, static_cast<int>(page_names.size()));
        TIFFSetField(tiff, TIFFTAG_INKNAMES, static_cast<int>(inks.size()), inks.data());
    }
    if (!measurement.getComment().empty())
        TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, measurement.getComment().c_str());
    // For an ordinary page the caller writes the directory. For the metadata page this function
    // does it, and a further write by the caller would add a directory too many.
    if (!metadata_page) return true;

    // Placeholders reserve the directory entries, so that the rewrite with the real offsets keeps its size.
    auto fix = gps_fix(measurement);
    // Degrees of a coordinate that is no number would be an undefined integer conversion.
    if (fix && !(std::isfinite(fix->get_latitude()) && std::isfinite(fix->get_longitude()) &&
                 std::isfinite(fix->get_altitude())))
        fix = nullptr;
    // The explicit 64-bit type matters: the call is variadic and libtiff reads these offsets as
    // 64-bit values, so a plain 0 would pass an int.
    TIFFSetField(tiff, TIFFTAG_EXIFIFD, std::uint64_t{0});
    if (fix) TIFFSetField(tiff, TIFFTAG_GPSIFD, std::uint64_t{0});
    // The page's directory has to be in the file before the EXIF directory is created, because
    // that replaces the current directory in the handle and the tags set so far would be lost.
    if (!TIFFWriteDirectory(tiff)) return false;
    std::uint64_t exif_offset = 0, gps_offset = 0;
    if (!write_exif(tiff, measurement, exported, exif_offset)) return false;
    if (fix && !write_gps(tiff, *fix, gps_offset)) return false;
    // Returns to the page by its position among the main directories, to which EXIF and GPS
    // directories do not belong. page_index fits in both cases: the panchromatic page is 0, and
    // without it bands and directories count alike.
    if (!TIFFSetDirectory(tiff, static_cast<tdir_t>(page_index))) return false;
    TIFFSetField(tiff, TIFFTAG_EXIFIFD, exif_offset);
    if (fix) TIFFSetField(tiff, TIFFTAG_GPSIFD, gps_offset);
    return TIFFWriteDirectory(tiff) != 0;
}

// ---- the file ----------------------------------------------------------------------------------------------

// libtiff's I/O on the temporary file. A page whose samples are spread over the interleaved image is not
// written by libtiff: its strip is reserved (the file grows by its size) and filled later in one pass over
// the image, so that the image is read once for all pages.
struct file_io {
    // Owned by this object once opened; -1 means there is nothing to close.
    int descriptor = -1;
    // The errno of the latest failed call, for the exception text. It stays 0 when libtiff fails
    // for a reason of its own.
    int last_errno = 0;
    void const* reserved_source = nullptr;  // the next write of these bytes only reserves their place
    tmsize_t reserved_size = 0;
    // Set by the write that used up the mark above. The caller has to take it before it marks the
    // next page.
    toff_t reserved_offset = 0;

    ~file_io() {
        if (descriptor >= 0) ::close(descriptor);
    }

    static file_io& of(thandle_t handle) { return *static_cast<file_io*>(handle); }

    // Reading is needed although the file is being written, since libtiff reads a directory back
    // when the metadata page is revisited. Short reads are continued, and at the end of the file
    // the smaller count is returned.
    static tmsize_t read(thandle_t handle, void* buffer, tmsize_t size) {
        auto& io = of(handle);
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
        // Address and size must both match, so directory and tag data are written normally. The
        // mark is cleared at once and serves a single write; writeTiffExif sets it again for each
        // page, as the pages share one source address.
        if (io.reserved_source != nullptr && buffer == io.reserved_source && size == io.reserved_size) {
            io.reserved_source = nullptr;
            off_t const at = ::lseek(io.descriptor, 0, SEEK_CUR);
            struct stat status {};
            if (at < 0 || ::fstat(io.descriptor, &status) != 0) return io.failed(errno);
            // The file grows just when the strip reaches beyond its end. The new range reads as
            // zeros until fill_reserved_pages writes the samples.
            if (at + size > status.st_size && ::ftruncate(io.descriptor, at + size) != 0) return io.failed(errno);
            // Position and return value are those of a real write, so libtiff records the strip as
            // complete and goes on behind it.
            if (::lseek(io.descriptor, at + size, SEEK_SET) < 0) return io.failed(errno);
            io.reserved_offset = static_cast<toff_t>(at);
            return size;
        }
        tmsize_t done = 0;
        while (done < size) {
            auto const put =
                ::write(io.descriptor, static_cast<char const*>(buffer) + done, static_cast<std::size_t>(size - done));
            if (put < 0 && errno == EINTR) continue;
            // A write that takes nothing is treated as an I/O error, as repeating it could loop
            // forever.
            if (put <= 0) return io.failed(put < 0 ? errno : EIO);
            done += put;
        }
        return done;
    }

    static toff_t seek(thandle_t handle, toff_t offset, int whence) {
        auto& io = of(handle);
        off_t const at = ::lseek(io.descriptor, static_cast<off_t>(offset), whence);
        // A failed seek returns -1 converted to the unsigned offset type, the value by which
        // libtiff recognises the failure.
        if (at < 0) io.last_errno = errno;
        return static_cast<toff_t>(at);
    }

    // Does nothing on purpose: tiff_writing::finish closes the descriptor itself, so that it can
    // check the result.
    static int close(thandle_t) { return 0; }

    static toff_t size(thandle_t handle) {
        struct stat status {};
        return ::fstat(of(handle).descriptor, &status) == 0 ? static_cast<toff_t>(status.st_size) : 0;
    }

    // 0 tells libtiff that the file cannot be mapped, so it uses the read callback.
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}

    tmsize_t failed(int error) {
        last_errno = error;
        return -1;
    }
};

// Writes all of `bytes` at `offset`; 0 or the errno of the failure.
int write_at(int descriptor, std::uint8_t const* bytes, std::size_t size, off_t offset) {
    // pwrite leaves the descriptor's own position alone, so filling the reserved places does not
    // disturb where libtiff continues.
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

// A view of samples owned by the caller, with the channels of a pixel side by side. `bytes` is the
// size of one sample.
struct image {
    std::uint8_t const* data;
    std::uint32_t width;
    std::uint32_t height;
    std::uint64_t channels;
    std::uint8_t bytes;
    std::uint8_t sample_format;

    // Widened before the product: 70,000 x 70,000 pixels are 4.9 billion, more than 32 bits hold.
    std::uint64_t pixels() const { return std::uint64_t{width} * height; }
    std::uint64_t page_bytes() const { return pixels() * bytes; }
};

// The codes 1 to 3 pass through, and others are declared as untyped data.
std::uint16_t sample_format_code(std::uint8_t given) { return given >= 1 && given <= 3 ? given : SAMPLEFORMAT_VOID; }

// LZW is applied to one-byte samples alone; wider ones stay uncompressed even when it is asked
// for. The compression tag and the choice to reserve pages both rely on this answer and must
// agree.
bool compressed(image const& picture, bool lzw) { return lzw && picture.bytes == 1; }

// The rows per strip are left unset, so libtiff puts the whole image into one strip. The callers
// depend on that when they write a page as strip 0.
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
    // Samples beyond those of the colour model must be declared as extra: 10 channels shown as RGB
    // leave 7, and 2 channels shown as gray leave 1.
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

void check_arguments(image const& picture, std::vector<std::string> const& band_names, bool multi_channel, bool has_pan,
                     image const& pan) {
    auto const check_image = [](image const& checked) {
        if (checked.data == nullptr || checked.width == 0 || checked.height == 0 || checked.bytes == 0)
            refuse("A TIFF page needs samples, a size and a sample size.");
    };
    check_image(picture);
    if (has_pan) check_image(pan);
    // The samples per pixel and the page numbers are 16-bit tags, and larger counts would be cut.
    // 65535 single-channel pages pass, but with a panchromatic page they make 65536 and are
    // refused.
    if (picture.channels == 0 || picture.channels > std::numeric_limits<std::uint16_t>::max())
        refuse("A TIFF image holds 1 to 65535 channels.");
    std::uint64_t const pages = (multi_channel ? 1 : picture.channels) + (has_pan ? 1 : 0);
    if (pages > std::numeric_limits<std::uint16_t>::max()) refuse("A TIFF file holds at most 65535 pages.");
    // No names at all are allowed, and so are more names than channels.
    if (!band_names.empty() && band_names.size() < picture.channels)
        refuse("The band names are fewer than the channels of the image.");
}

// One file being written: the temporary file, libtiff's handle on it and the failure reporting.
class tiff_writing {
public:
    // The temporary file is opened again for reading and writing, as libtiff must read back its
    // directories. The target path serves libtiff as a label here; the bytes go through `io`.
    explicit tiff_writing(std::string const& target) : target(target), temporary(target, write_failure) {
        temporary.close_descriptor();
        io.descriptor = ::open(temporary.path().c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
        if (io.descriptor < 0) raise(errno);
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
        log_error(format_t(translate("Failed to write Tiff file '{1}'.")) % to_wstr(target), "hspex_libs");
        raise(io.last_errno);
    }
    // `page` is the index of the band, from 0; a panchromatic page in front is not counted.
    [[noreturn]] void fail_page(std::string const& detail, std::uint64_t page) {
        log_debug(detail);
        log_error(format_t(translate("Failed to write Tiff file '{1}' at page number {2}.")) % to_wstr(target) % page,
                  "hspex_libs");
        raise(io.last_errno);
    }

    // Closes libtiff's handle and gives the file its name.
    void finish() {
        // The order matters: the flush comes while a failure can still be reported, libtiff's
        // handle goes while the descriptor is open, and the file gets its name after a successful
        // close, which may itself report a delayed write error.
        if (!TIFFFlush(handle.get())) fail("failed to flush tiff");
        handle.reset();
        if (::close(io.descriptor) != 0) {
            // Cleared before the exception leaves, so that the destructor does not close the same
            // number again.
            io.descriptor = -1;
            raise(errno);
        }
        io.descriptor = -1;
        temporary.publish(true, write_failure);
    }

private:
    [[noreturn]] void raise(int error) {
        // Joins libtiff's message and the errno text with ": ", or uses the one that exists. With
        // neither, the text for errno 0 fills the gap.
        std::string reason = messages.last_error;
        if (error != 0) reason += (reason.empty() ? "" : ": ") + data::file_safety::errno_reason(error);
        if (reason.empty()) reason = data::file_safety::errno_reason(0);
        throw common::exception_filesystem(data::file_safety::with_reason(write_failure, target, reason), 1);
    }

    // A reference, so the path must outlive this object.
    std::string const& target;
    data::file_safety::temporary_file temporary;
    data::tiff_file::messages messages;
    file_io io;
    // Declared last and so destroyed first: closing the handle may still call into `io` and
    // `messages`. The descriptor in `io` is in turn closed before the temporary file goes.
    data::tiff_file::handle handle;
};

// Writes the reserved pages' samples: the image is read once, in blocks of rows, each block split into its
// channels (in cache-sized tiles) and written to every page's strip. A block holds enough rows for writes of
// about 256 kB per page (smaller writes into the reserved places cost the file system far more than the split),
// and at most 32 MB.
void fill_reserved_pages(tiff_writing& writing, image const& picture, std::vector<toff_t> const& offsets) {
    constexpr std::size_t write_size = std::size_t{256} << 10;
    std::size_t const block_budget =
        std::clamp<std::size_t>(picture.channels * write_size, std::size_t{2} << 20, std::size_t{32} << 20);
    // One cache line more per run, so that runs a power of two apart do not compete for the same cache sets.
    constexpr std::size_t run_padding = 64;
    std::size_t const row_bytes = std::size_t{picture.width} * picture.channels * picture.bytes;
    // At least one row, even when a row exceeds the budget. With 1000 columns, 100 channels and 2
    // bytes, a row has 200,000 bytes and the budget is 26,214,400, so a block holds 131 rows and
    // each page gets writes of 262,000 bytes.
    std::size_t const rows_per_block =
        std::min<std::size_t>(std::max<std::size_t>(1, block_budget / row_bytes), picture.height);
    std::size_t const page_row_bytes = std::size_t{picture.width} * picture.bytes;
    // Counted in samples, not bytes: 131 rows of 1000 columns give 131,064. The padding is skipped
    // when the pages are written.
    std::size_t const stride = rows_per_block * picture.width + run_padding;
    // Every byte is written by the split before it is read.
    auto const block = std::make_unique_for_overwrite<std::uint8_t[]>(stride * picture.channels * picture.bytes);
    for (std::size_t row = 0; row < picture.height; row += rows_per_block) {
        // The last block may be shorter. The stride stays the same, so the runs keep their places
        // in the buffer.
        std::size_t const rows = std::min<std::size_t>(rows_per_block, picture.height - row);
        split_interleaved(picture.data + row * row_bytes, rows * picture.width, picture.channels, picture.bytes,
                          block.get(), stride);
        for (std::size_t page = 0; page < offsets.size(); ++page) {
            int const error = write_at(writing.file().descriptor, block.get() + page * stride * picture.bytes,
                                       rows * page_row_bytes, static_cast<off_t>(offsets[page] + row * page_row_bytes));
            if (error != 0) {
                // write_at returns its errno without recording it, so it is stored here for the
                // exception text.
                writing.file().last_errno = error;
                writing.fail_page("failed to write scanline : -1", page);
            }
        }
    }
}

}  // namespace

// `data` holds the channels interleaved by pixel, and neither buffer is kept after the return. The
// result counts sample bytes before compression, without tags and directories: 10 channels of 100
// x 50 pixels at 2 bytes give 100,000.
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
    // Runs before the temporary file is made, so refused arguments leave the disk untouched.
    check_arguments(picture, band_names, multi_channel, has_pan, pan);

    tiff_writing writing(path);
    TIFF* const tiff = writing.tiff();
    std::uint32_t const band_pages = multi_channel ? 1 : static_cast<std::uint32_t>(channels);
    std::uint32_t const pages = band_pages + (has_pan ? 1 : 0);
    std::uint64_t written = 0;

    if (has_pan) {
        // Used for the page name and the data type of this page; the band names go to the packet
        // separately.
        std::vector<std::string> const pan_names{"pan_full"};
        set_image_tags(tiff, pan, 1, lzw, PHOTOMETRIC_MINISBLACK, 0, pages);
        set_xmp(tiff, xmp_packet(*measurement, pan_names, true, band_names, pan_factor));
        auto const size = static_cast<tmsize_t>(pan.page_bytes());
        tmsize_t const put = TIFFWriteEncodedStrip(tiff, 0, const_cast<std::uint8_t*>(pan.data), size);
        if (put != size)
            writing.fail(fmt::format("failed to write tiff (pan): {}bytes, actually wrote: {}", size,
                                     static_cast<std::uint64_t>(put)));
        written += pan.page_bytes();
        if (!writeTiffMetaData(*measurement, tiff, path, pan_names, false, 0, true))
            writing.fail("failed to write tiff directory");
    }

    // Reserving pays when samples must be gathered from the interleaved image. A multi-channel
    // page or a single channel already lies in file order, and a compressed strip needs its real
    // samples at once.
    bool const reserve = !multi_channel && !compressed(picture, lzw) && channels > 1;
    std::vector<toff_t> reserved_offsets;
    std::vector<std::uint8_t> page_samples;
    for (std::uint32_t band = 0; band < band_pages; ++band) {
        // Without a panchromatic page the last page takes the metadata, so the directories written
        // after it do not come between pages.
        bool const metadata_page = !has_pan && band + 1 == band_pages;
        // `page` is the number in the file, `band` the index into the channels and names. They
        // differ by one behind a panchromatic page.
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
        void const* samples = picture.data;
        if (reserve) {
            // The image's address is merely a mark for the write callback. libtiff is told the
            // size of one page, but the bytes at that address are not the page's samples.
            writing.file().reserved_source = picture.data;
            writing.file().reserved_size = size;
        } else if (!multi_channel && channels > 1) {
            // Reached for LZW pages, so the samples have one byte. Pixel 2 of band 1 in a
            // 3-channel image comes from sample 2 * 3 + 1 = 7. The buffer is used again for the
            // next band.
            page_samples.resize(bytes);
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
                throw common::exception_implementation_error(std::string("libtiff did not write a page's strip at once."), 1);
            // Offsets are kept in band order, because fill_reserved_pages takes the position in
            // this list as the channel.
            reserved_offsets.push_back(writing.file().reserved_offset);
        } else {
            written += bytes;
        }

        // The metadata page has written its directory inside this call, so TIFFWriteDirectory runs
        // just for the other pages.
        if (!writeTiffMetaData(*measurement, tiff, path, band_names, multi_channel, static_cast<std::int32_t>(band),
                               metadata_page) ||
            (!metadata_page && !TIFFWriteDirectory(tiff)))
            writing.fail("failed to write tiff directory");
    }
    if (reserve) {
        // By now each strip has its final place. The samples must be in before finish(), which
        // closes the descriptor and publishes the file.
        fill_reserved_pages(writing, picture, reserved_offsets);
        written += picture.page_bytes() * channels;
    }
    writing.finish();
    return written;
}

}  // namespace vexlar::processing
