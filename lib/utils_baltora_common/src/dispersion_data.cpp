/*
 * Reads the dispersion calibration and the bad pixel list into a data object and writes them back.
 * Both constructors take the same path: open an OpenCV storage, from XML chunks or from a folder,
 * hand it to load_disp and, where bad pixels are supplied, to load_bad_pix. Both loaders check the
 * version before reading any content and throw on one they do not know. The map mode decides which
 * fields matter: mode 1 carries a sensitivity map, mode 2 the parameters of a filter model. save
 * writes layouts that these loaders accept.
 */
#include "dispersion_pimpl.hpp"

namespace vexlar::baltora_common {

// --- calibration content: the dispersion table and the bad pixels, read from a chunk or a folder and saved ---

void dispersion::pimpl::load_disp(cv::FileStorage const& fs, data& d) {
    // A factor of 1 leaves the values as they are, which suits 0.2.0 and 0.3.0, where no factor is
    // read.
    d.sensitivityFixCommaValue = 1;
    std::string const version = read_version(fs);
    if (version == "0.2.0") {
        log_debug("opencv file version valid (supported legacy version) " + version);
        fs["sensitivityData"] >> d.sensitivityData;
        // No mode is read from a 0.2.0 storage: its content is a sensitivity map, so it is handled
        // as mode 1.
        d.mapMode = 1;
    } else if (version == "0.3.0" || version == "0.3.1") {
        log_debug("opencv file version valid " + version);
        // A storage without mapMode keeps 0, which matches neither mode below and is refused as
        // corrupted.
        int mode = 0;
        if (!fs["mapMode"].empty()) fs["mapMode"] >> mode;
        d.mapMode = static_cast<std::uint8_t>(mode & 0xFF);
        if (d.mapMode == 1) {
            if (version == "0.3.1") {
                d.sensitivityFixCommaValue = 0;
                if (!fs["sensitivityFixCommaValue"].empty())
                    fs["sensitivityFixCommaValue"] >> d.sensitivityFixCommaValue;
            }
            cv::Mat stored;
            fs["sensitivityData"] >> stored;
            // Each stored number is multiplied by the factor on its way to float: 2500 with a
            // factor of 0.01 becomes 25. An empty matrix leaves sensitivityData untouched.
            if (!stored.empty()) stored.convertTo(d.sensitivityData, CV_32F, d.sensitivityFixCommaValue);
        } else if (d.mapMode == 2) {
            fs["mid"] >> d.mid;
            fs["filter_wavelength"] >> d.filter_wavelength;
            fs["filter_index_of_refraction"] >> d.filter_index_of_refraction;
            d.focal_length = static_cast<double>(fs["focal_length"]);
            d.sensor_res = static_cast<double>(fs["sensor_res"]);
            std::vector<int> size;
            fs["sensor_size"] >> size;
            // Width comes first, as save writes it. A list of another length gives a 0 x 0 size
            // instead of an access past its end.
            d.sensor_size = size.size() == 2 ? cv::Size(size[0], size[1]) : cv::Size();
        } else {
            log_debug("Dispersion map mode invalid");
            throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
        }
    } else {
        log_debug("incompatible calibration data chunk (disp). Expected: '0.3.1' got: '" + version + "'");
        throw common::exception_incompatible_version(translate("version incompatible"), 1);
    }
    // Brings the map to 32-bit float whatever depth was stored. This matters for 0.2.0, whose
    // matrix was read without conversion.
    if (!d.sensitivityData.empty()) d.sensitivityData.convertTo(d.sensitivityData, CV_32F);
}

void dispersion::pimpl::load_bad_pix(cv::FileStorage const& fs, data& d) {
    std::string const version = read_version(fs);
    if (version != "0.1.0") {
        log_debug("incompatible calibration data chunk (goodPx). Expected: '0.1.0' got: '" + version + "'");
        throw common::exception_incompatible_version(translate("version incompatible"), 1);
    }
    log_debug("opencv file version valid " + version);
    // The list is flat, three numbers to a point: six numbers give two entries.
    fs["bad_px_pos"] >> d.bad_px_pos;
}

// Without a bad pixel chunk, bad_px_pos keeps its initial value. An exception from either loader
// leaves the constructor, so no half-read object comes into being.
dispersion::data::data(pugi::xml_node const& chunk, std::optional<pugi::xml_node> const& badPixelChunk) {
    log_debug("load disp data");
    auto const storage = load_encoded_via_file(chunk);
    log_debug("opencv file storage loaded (disp). Copy variables...");
    pimpl::load_disp(*storage, *this);
    if (badPixelChunk) {
        auto const bad = load_encoded_via_file(*badPixelChunk);
        log_debug("opencv file storage loaded (goodPx). Copy variables...");
        pimpl::load_bad_pix(*bad, *this);
    }
}

dispersion::data::data(std::string const& directory) {
    std::filesystem::path const folder(directory);
    cv::FileStorage storage;
    if (std::filesystem::exists(folder / "dispersion.xml.gz"))
        storage.open((folder / "dispersion.xml.gz").string(), cv::FileStorage::READ);
    pimpl::load_disp(storage, *this);
    if (std::filesystem::exists(folder / "bad_px_pos.xml.gz")) {
        cv::FileStorage const bad((folder / "bad_px_pos.xml.gz").string(), cv::FileStorage::READ);
        pimpl::load_bad_pix(bad, *this);
    }
}

// Writes both files, then a Base64 copy of the bad pixel file without line breaks, a form
// load_encoded_via_file can decode. The folder itself is not created here.
void dispersion::data::save(std::string const& directory) const {
    std::filesystem::path const folder(directory);
    std::cout << "write dispersion file" << std::endl;
    {
        cv::FileStorage fs((folder / "dispersion.xml.gz").string(), cv::FileStorage::WRITE);
        // The factor counts as 1 within 0.0001: 1.00005 is written as 0.3.0 without the field and
        // reads back as exactly 1. Mode 2 has no use for the factor and takes 0.3.0 too.
        bool const plain = mapMode == 2 || std::abs(sensitivityFixCommaValue - 1.0f) < 0.0001f;
        fs << "version" << (plain ? "0.3.0" : "0.3.1") << "mapMode" << static_cast<int>(mapMode);
        if (mapMode == 1) {
            fs << "sensitivityData" << sensitivityData;
            if (!plain) fs << "sensitivityFixCommaValue" << sensitivityFixCommaValue;
        } else if (mapMode == 2) {
            // Points are flattened into x, y pairs: (1, 2) and (3, 4) become 1 2 3 4.
            fs << "mid"
               << "[:";
            for (cv::Point2f const& point : mid) fs << point.x << point.y;
            fs << "]"
               << "filter_wavelength"
               << "[:";
            for (double const value : filter_wavelength) fs << value;
            fs << "]"
               << "filter_index_of_refraction"
               << "[:";
            for (double const value : filter_index_of_refraction) fs << value;
            fs << "]"
               << "focal_length" << focal_length << "sensor_res" << sensor_res;
            fs << "sensor_size"
               << "[:" << sensor_size.width << sensor_size.height << "]";
        } else {
            log_debug("dispersion map mode invalid (cannot save)");
            throw common::exception_implementation_error(translate("implementation error exception"), 1);
        }
    }
    std::cout << "write goodPx file" << std::endl;
    {
        // The enclosing block matters: fs completes the file when it is destroyed at the closing
        // brace, and the Base64 step after it reads that file from disk.
        cv::FileStorage fs((folder / "bad_px_pos.xml.gz").string(), cv::FileStorage::WRITE);
        fs << "version"
           << "0.1.0"
           << "bad_px_pos"
           << "[:";
        for (cv::Point3d const& pixel : bad_px_pos) fs << pixel.x << pixel.y << pixel.z;
        fs << "]";
    }
    // The form in which a product carries the chunk.
    CryptoPP::FileSource((folder / "bad_px_pos.xml.gz").string().c_str(), true,
                         new CryptoPP::Base64Encoder(
                             new CryptoPP::FileSink((folder / "bad_px_pos.xml.gz.b64").string().c_str()), false));
}

}  // namespace vexlar::baltora_common
