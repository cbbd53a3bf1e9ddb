/*
 * Turns a measurement into the descriptive parts of an exported TIFF: an XMP packet built as plain
 * text, page tags, and EXIF and GPS directories. xmp_packet needs no TIFF handle and returns a
 * string, which the caller sets on the page itself. writeTiffMetaData works on the handle's
 * current directory. For an ordinary page it sets tags and leaves writing the directory to the
 * caller. For the metadata page it writes that directory, then EXIF and GPS, then goes back and
 * writes the page again with their offsets, so the caller must not write it once more.
 */
#include "tiff_metadata.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/common/xml_validator.hpp"
#include "vexlar/data/GPSData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/data/StringData.h"

#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>

#include <fmt/format.h>

namespace vexlar::processing {
namespace {

using data::Measurement;

// ---- texts -----------------------------------------------------------------------------------------------

struct moment {
    std::string date_time;    // "%Y:%m:%d %H:%M:%S", UTC
    std::string sub_seconds;  // milliseconds, three digits
};

// Splits nanoseconds since 1970 into the date text and its milliseconds. The milliseconds are cut,
// not rounded: 1,999,999,999 gives second 1 and "999".
moment moment_of(std::int64_t nanoseconds) {
    constexpr std::int64_t per_second = 1'000'000'000;
    std::int64_t seconds = nanoseconds / per_second;
    std::int64_t rest = nanoseconds % per_second;
    // Division truncates towards zero, so a time before 1970 leaves a negative rest. Borrowing one
    // second brings the rest into 0 to 999,999,999: -1 ns becomes second -1 with rest 999,999,999,
    // printed as 1969:12:31 23:59:59 and "999".
    if (rest < 0) {
        rest += per_second;
        --seconds;
    }
    std::time_t const whole = static_cast<std::time_t>(seconds);
    std::tm calendar{};
    // gmtime_r fills the caller's own struct, so exports on several threads do not share a result
    // buffer as they would with gmtime.
    gmtime_r(&whole, &calendar);
    // A signed 64-bit count of nanoseconds spans about 292 years on either side of 1970, so the
    // year has four digits and the text needs 19 characters and its terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &calendar);
    return {text, fmt::format("{:03}", rest / 1'000'000)};
}

moment now() {
    return moment_of(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// One pass over the input, so the ampersand of a replacement is not replaced again. Applying the
// function twice to the same text would do that, so escape a value once, where it is handed to the
// builder.
std::string escaped(std::string const& text) {
    std::string result;
    result.reserve(text.size());
    for (char const c : text) {
        switch (c) {
        case '&': result += "&amp;"; break;
        case '<': result += "&lt;"; break;
        case '>': result += "&gt;"; break;
        case '"': result += "&quot;"; break;
        case '\'': result += "&apos;"; break;
        default: result += c;
        }
    }
    return result;
}

// Keys become element names. Only the plain ASCII subset of XML names is taken (no ':', which would name a
// prefix), so that every reader accepts them.
bool is_element_name(std::string const& key) {
    auto const letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    auto const digit = [](char c) { return c >= '0' && c <= '9'; };
    // The empty test has to come first, as front() on an empty string is undefined. "band_1"
    // passes; "1band" fails on its first character and "my key" on the space.
    return !key.empty() && letter(key.front()) &&
           std::ranges::all_of(key, [&](char c) { return letter(c) || digit(c) || c == '-' || c == '.'; });
}

// An empty string stands for missing product data. writeTiffMetaData then leaves the model tag
// out, while the XMP packet still carries the element with no content.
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
    // The same layout as below with the three fields empty, which is why four spaces follow the
    // name.
    if (!assembly) return "Vexlar Utils Core    ";
    return "Vexlar Utils Core " + assembly->architecture + " " + assembly->operating_system + " " + assembly->version +
           " ";
}

// The text after the last slash or backslash.
std::string document_name(std::string const& path) {
    // Both separators count whatever the platform, so "/data/run\a.tif" gives "a.tif". A path
    // without a separator is returned whole.
    auto const separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// ---- the XMP packet ----------------------------------------------------------------------------------------

class xmp_builder {
public:
    // Nothing in the builder escapes: names and values go into the text as they are. Text that may
    // hold markup characters has to pass through escaped first, and a name taken from data through
    // is_element_name.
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

// Decides by the first name, so a pan band has to lead the list to be noticed: {"PAN", "450nm"}
// gives "other+cube", {"450nm", "550nm"} gives "cube", and an empty list or {"PAN"} alone gives
// "other". For "other", xmp_packet leaves out the processing mode, value description and data
// items.
std::string data_type(std::vector<std::string> const& page_names) {
    if (page_names.empty() || (page_names.size() == 1 && page_names.front() == "PAN")) return "other";
    return page_names.front() == "PAN" ? "other+cube" : "cube";
}

// Modes that are not listed add no element, so a reader finds no unit rather than a wrong one.
void add_value_description(xmp_builder& xmp, data::CaptureMode::CaptureMode mode) {
    switch (mode) {
    case data::CaptureMode::Cube_Reflectance:
        xmp.raw("<Vexlar:ValueType>reflectance</Vexlar:ValueType>");
        xmp.raw("<Vexlar:ValueUnit>%</Vexlar:ValueUnit>");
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
    default: break;
    }
}

// Writes the wavelengths and values as two parallel sequences, matched by position.
void add_point_spectrum(xmp_builder& xmp, std::string const& key, data::PointSpectrumData const& spectrum) {
    std::vector<std::string> wavelengths, values;
    for (auto const wavelength : spectrum.get_wavelengths()) wavelengths.push_back(fmt::format("{}nm", wavelength));
    for (auto const value : spectrum.get_values()) values.push_back(fmt::format("{:f}", value));
    // The key of the data item tells the two kinds of spectrum apart: the lower-case word may
    // stand anywhere in it. A correction gets its own element names and no exposure time.
    if (key.find("correction") != std::string::npos) {
        xmp.sequence("Vexlar:AmbientCorrectionWavelength", wavelengths);
        xmp.sequence("Vexlar:AmbientCorrectionValue", values);
    } else {
        xmp.sequence("Vexlar:AmbientWavelength", wavelengths);
        xmp.sequence("Vexlar:AmbientValue", values);
        xmp.simple("Vexlar:AmbientExposureTime", fmt::format("{:f}", spectrum.get_exposure_time()));
    }
}

// Looks at the first item of each entry and picks the form by its dynamic type. Items of other
// types, such as a GPS fix, are passed over here; gps_fix finds the fix for the GPS directory.
void add_data_items(xmp_builder& xmp, Measurement const& measurement) {
    for (auto const& [key, items] : measurement.getData()) {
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

}  // namespace

// The wavelength and label lists are built in step, so entry n of one belongs to entry n of the
// other. With has_pan and bands {"450nm", "550nm"} they become 0, 450, 550 and PAN, 450nm, 550nm.
// Without band names both stay empty and their elements are left out.
std::string xmp_packet(Measurement const& measurement, std::vector<std::string> const& page_names, bool has_pan,
                       std::vector<std::string> const& band_names, double pan_factor) {
    std::vector<std::string> wavelengths, labels;
    if (!band_names.empty()) {
        if (has_pan) {
            wavelengths.emplace_back("0");
            labels.emplace_back("PAN");
        }
        for (auto const& name : band_names) {
            // Cuts the last two characters as the unit, without checking what they are: "450nm"
            // gives "450". Names shorter than two characters are kept whole, as size() - 2 would
            // wrap around for them.
            wavelengths.push_back(name == "PAN" ? "0"
                                                : escaped(name.size() < 2 ? name : name.substr(0, name.size() - 2)));
            labels.push_back(escaped(name));
        }
    }
    std::string const type = data_type(page_names);
    std::string const video = fmt::format("{}", measurement.get_videoNo());
    std::string const sequence = fmt::format("{}", measurement.get_sequenceNo());

    xmp_builder xmp;
    // The three bytes are the UTF-8 byte order mark, by which an XMP reader recognises the
    // packet's encoding.
    xmp.raw("<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>");
    xmp.raw(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 5.1.2\">    "
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"> ");
    // These two prefixes must match those written into the element names below; an element with an
    // undeclared prefix would make the packet invalid for a namespace-aware parser.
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
    // The video number also serves as session number and flight identifier, and the sequence
    // number as capture identifier further down. Formatting them once keeps these elements equal.
    xmp.simple("Vexlar:VideoNo", video);
    xmp.simple("Vexlar:SessionNo", video);
    xmp.simple("Vexlar:SequenceNo", sequence);
    xmp.simple("Vexlar:DataType", type);
    if (type != "other") {
        auto const mode = measurement.get_Mode();
        auto const name = data::CaptureMode::dict2->find(mode);
        // Every capture mode has a name; a value without one is left out rather than invented.
        if (name != data::CaptureMode::dict2->end()) xmp.simple("Vexlar:ProcessingMode", name->second);
        xmp.simple("Vexlar:PanFactor", fmt::format("{:f}", pan_factor));
        add_value_description(xmp, mode);
        add_data_items(xmp, measurement);
    }
    if (!band_names.empty()) {
        // The same two lists again under the Camera prefix, so both vocabularies describe the
        // bands in the same order.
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
    // In XMP, "r" marks the packet as read-only, so editors should not change it in place.
    xmp.raw("<?xpacket end=\"r\"?>");
    return xmp.text;
}

namespace {

// ---- EXIF and GPS ------------------------------------------------------------------------------------------

// The first item of the first entry, in key order, whose first item is a GPS fix.
std::shared_ptr<data::GPSData const> gps_fix(Measurement const& measurement) {
    // A null first item casts to null and the search goes on. The returned pointer shares
    // ownership with the measurement's item.
    for (auto const& [key, items] : measurement.getData())
        if (!items.empty())
            if (auto fix = std::dynamic_pointer_cast<data::GPSData const>(items.front())) return fix;
    return nullptr;
}

// Degrees, minutes and seconds of the absolute value; the seconds keep their fraction.
std::array<double, 3> degrees_minutes_seconds(double coordinate) {
    // The sign is dropped here; write_gps records it in the hemisphere tags.
    double const absolute = std::fabs(coordinate);
    // The cast needs a finite value in the range of the integer; writeTiffMetaData drops a fix
    // with an infinite or NaN coordinate beforehand.
    auto const degrees = static_cast<std::int32_t>(absolute);
    auto const minutes = static_cast<std::int32_t>((absolute - degrees) * 60);
    // Seconds are what is left of the total minutes after the whole ones. For 47.5125 the parts
    // are 47 degrees, 30 minutes (0.5125 * 60 = 30.75) and (2850.75 - 2850) * 60 = 45 seconds.
    return {double(degrees), double(minutes), (absolute * 60 - (degrees * 60.0 + minutes)) * 60};
}

// libtiff keeps rational arrays as float or double, depending on the tag.
void set_rationals(TIFF* tiff, uint32_t tag, std::array<double, 3> const& values) {
    TIFFField const* field = TIFFFieldWithTag(tiff, tag);
    // TIFFSetField takes the array as an untyped variadic argument, so the element type has to
    // match what libtiff expects. Doubles read as floats would give meaningless coordinates
    // without a compile error.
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
    // On success the call puts the directory's file position into `offset`, which
    // writeTiffMetaData then stores in the page. The result is saved first because the values are
    // freed whether or not the write worked.
    bool const written = TIFFWriteCustomDirectory(tiff, &offset) != 0;
    TIFFFreeDirectory(tiff);
    return written;
}

[[nodiscard]] bool write_exif(TIFF* tiff, Measurement const& measurement, moment const& export_moment,
                              std::uint64_t& offset) {
    moment const captured = moment_of(measurement.get_capture_timestamp());
    // This call returns 0 on success, the reverse of TIFFSetField and TIFFWriteDirectory. It also
    // makes the EXIF directory the current one, so the page must have been written before.
    if (TIFFCreateEXIFDirectory(tiff) != 0) return false;
    // EXIF takes the exposure time in seconds, so an integration time of 20 is stored as 0.02.
    TIFFSetField(tiff, EXIFTAG_EXPOSURETIME, measurement.get_integrationTime() / 1000.0);
    TIFFSetField(tiff, EXIFTAG_EXIFVERSION, "0232");
    TIFFSetField(tiff, EXIFTAG_DATETIMEORIGINAL, captured.date_time.c_str());
    // Belongs to the page's DateTime tag, which holds the export time, and so comes from that same
    // moment; the next line belongs to the capture time.
    TIFFSetField(tiff, EXIFTAG_SUBSECTIME, export_moment.sub_seconds.c_str());
    TIFFSetField(tiff, EXIFTAG_SUBSECTIMEORIGINAL, captured.sub_seconds.c_str());
    // 65535 is EXIF's value for an uncalibrated colour space.
    TIFFSetField(tiff, EXIFTAG_COLORSPACE, 65535);
    return write_custom_directory(tiff, offset);
}

[[nodiscard]] bool write_gps(TIFF* tiff, data::GPSData const& fix, std::uint64_t& offset) {
    if (TIFFCreateGPSDirectory(tiff) != 0) return false;
    std::uint8_t const version[4] = {2, 2, 0, 0};
    TIFFSetField(tiff, GPSTAG_VERSIONID, version);
    // Zero counts as north, and likewise as east for the longitude. The reference letter carries
    // the sign that the unsigned rationals cannot hold.
    TIFFSetField(tiff, GPSTAG_LATITUDEREF, fix.get_latitude() >= 0 ? "N" : "S");
    set_rationals(tiff, GPSTAG_LATITUDE, degrees_minutes_seconds(fix.get_latitude()));
    TIFFSetField(tiff, GPSTAG_LONGITUDEREF, fix.get_longitude() >= 0 ? "E" : "W");
    set_rationals(tiff, GPSTAG_LONGITUDE, degrees_minutes_seconds(fix.get_longitude()));
    TIFFSetField(tiff, GPSTAG_ALTITUDEREF, fix.get_altitude() > 0 ? 0 : 1);
    TIFFSetField(tiff, GPSTAG_ALTITUDE, std::fabs(fix.get_altitude()));
    TIFFSetField(tiff, GPSTAG_MAPDATUM, "WGS-84");
    return write_custom_directory(tiff, offset);
}

}  // namespace

bool writeTiffMetaData(Measurement const& measurement, TIFF* tiff, std::string const& path,
                       std::vector<std::string> const& page_names, bool multi_channel, std::int32_t page_index,
                       bool metadata_page) {
    // The clock is read once, so the seconds in the DateTime tag and the milliseconds in the EXIF
    // directory describe the same instant.
    moment const exported = now();
    TIFFSetField(tiff, TIFFTAG_DATETIME, exported.date_time.c_str());
    TIFFSetField(tiff, TIFFTAG_MAKE, "Vexlar");
    // The temporary string lives until the end of the statement, which is enough because libtiff
    // copies text values.
    TIFFSetField(tiff, TIFFTAG_CAMERASERIALNUMBER, serial_number(measurement).c_str());
    if (auto const product = product_name(measurement); !product.empty())
        TIFFSetField(tiff, TIFFTAG_MODEL, product.c_str());
    TIFFSetField(tiff, TIFFTAG_SOFTWARE, software(measurement).c_str());
    TIFFSetField(tiff, TIFFTAG_DOCUMENTNAME, document_name(path).c_str());
    if (!multi_channel) {
        // The index selects the page's own name from the list; one outside the list leaves the
        // page unnamed.
        if (page_index >= 0 && static_cast<std::size_t>(page_index) < page_names.size())
            TIFFSetField(tiff, TIFFTAG_PAGENAME, page_names[static_cast<std::size_t>(page_index)].c_str());
    } else if (!page_names.empty()) {
        std::string inks;
        // TIFF stores ink names as one block in which each name ends with a null byte. {"450nm",
        // "550nm"} gives 12 bytes, and the explicit length keeps libtiff from stopping at the
        // first null.
        for (auto const& name : page_names) inks.append(name).push_back('\0');
        TIFFSetField(tiff, TIFFTAG_NUMBEROFINKS, static_cast<int>(page_names.size()));
        TIFFSetField(tiff, TIFFTAG_INKNAMES, static_cast<int>(inks.size()), inks.data());
    }
    if (!measurement.getComment().empty())
        TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, measurement.getComment().c_str());
    // An ordinary page is still open here: its tags are set, but the caller has to write the
    // directory.
    if (!metadata_page) return true;

    // Placeholders reserve the directory entries, so that the rewrite with the real offsets keeps its size.
    auto fix = gps_fix(measurement);
    // Degrees of a coordinate that is no number would be an undefined integer conversion.
    if (fix && !(std::isfinite(fix->get_latitude()) && std::isfinite(fix->get_longitude()) &&
                 std::isfinite(fix->get_altitude())))
        fix = nullptr;
    TIFFSetField(tiff, TIFFTAG_EXIFIFD, std::uint64_t{0});
    if (fix) TIFFSetField(tiff, TIFFTAG_GPSIFD, std::uint64_t{0});
    // Writing the page first puts its tags into the file, since creating the EXIF directory
    // replaces the handle's current directory.
    if (!TIFFWriteDirectory(tiff)) return false;
    std::uint64_t exif_offset = 0, gps_offset = 0;
    if (!write_exif(tiff, measurement, exported, exif_offset)) return false;
    if (fix && !write_gps(tiff, *fix, gps_offset)) return false;
    // Goes back to the page by its number in the file, counted from 0. For the metadata page
    // `page_index` therefore has to be the directory's position as well as the index of its name.
    if (!TIFFSetDirectory(tiff, static_cast<tdir_t>(page_index))) return false;
    TIFFSetField(tiff, TIFFTAG_EXIFIFD, exif_offset);
    if (fix) TIFFSetField(tiff, TIFFTAG_GPSIFD, gps_offset);
    // The second write replaces the zero offsets with the real ones; without it readers would not
    // find the EXIF and GPS directories.
    return TIFFWriteDirectory(tiff) != 0;
}

}  // namespace vexlar::processing
