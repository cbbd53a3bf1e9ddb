/*
 * Loads and saves the homographies that map each channel onto a common target region, and applies
 * them. Data comes from an encoded chunk or a folder, and load_homo fills in whatever older
 * versions lack, so the rest of the code need not know the version. project warps one channel
 * image and cuts out the target region with an offset and a zoom. The getters hand on the region's
 * size, the distance parameters and the square size.
 */
#include "vexlar/baltora_common/homography.hpp"

#include "vexlar/baltora_common/file_storage_wrapper.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"

#include <filesystem>
#include <iostream>

#include <opencv2/imgproc.hpp>

namespace vexlar::baltora_common {

struct homography::pimpl {
    data d;

    static void load_homo(cv::FileStorage const& fs, data& d) {
        std::string const version = read_version(fs);
        if (version != "0.2.0" && version != "0.3.0" && version != "0.4.0" && version != "0.5.0") {
            // Unlike the dispersion loaders, this one does not throw: the data keeps its initial
            // values and the caller gets no signal beyond the log.
            log_incompatible_version("0.5.0", version);
            return;
        }
        log_debug("opencv file version valid " + version);
        fs["homographies"] >> d.homographies;
        std::vector<int> roi;
        fs["target_roi"] >> roi;
        // The four numbers are x, y, width and height. Any other count gives an empty rectangle.
        d.target_roi = roi.size() == 4 ? cv::Rect(roi[0], roi[1], roi[2], roi[3]) : cv::Rect();
        if (version == "0.2.0") {
            // A negative size marks the value as absent; get_squreSize tests for it and throws.
            d.square_size = -1;
            log_debug(
                "homography-square size non-existent field (legacy version) - not possible to utilize "
                "pan-sharpening");
        } else {
            fs["square_size"] >> d.square_size;
        }
        if (version == "0.5.0" || version == "0.4.0") {
            fs["calib_distance"] >> d.calib_distance;
            fs["chn_distance"] >> d.chn_distance;
            fs["displacement_fact"] >> d.displacement_fact;
            fs["displacement_offset"] >> d.displacement_offset;
        }
        if (version == "0.5.0") {
            fs["calib_distanceY"] >> d.calib_distanceY;
            fs["chn_distanceY"] >> d.chn_distanceY;
            fs["displacement_factY"] >> d.displacement_factY;
            fs["displacement_offsetY"] >> d.displacement_offsetY;
        } else if (version == "0.4.0") {
            // The vertical model equals the horizontal one.
            d.calib_distanceY = d.calib_distance;
            // Copying the values here lets readers use the Y fields without asking which version
            // was loaded. It must follow the reads above, which fill the horizontal fields.
            d.chn_distanceY = d.chn_distance;
            d.displacement_factY = d.displacement_fact;
            d.displacement_offsetY = d.displacement_offset;
        } else {
            log_debug("distanceCalib fields missing (legacy version) - using Ostrel Q7 / Ostrel Q7X defaults");
            // Reached by 0.2.0 and 0.3.0, from which no distance fields are read. Both axes get
            // the same constants.
            d.calib_distance = d.calib_distanceY = 6450.0;
            d.chn_distance = d.chn_distanceY = 0.295;
            d.displacement_fact = d.displacement_factY = 0.00142;
            d.displacement_offset = d.displacement_offsetY = 1570.0;
        }
    }
};

homography::data::data(pugi::xml_node const& node) {
    log_debug("load homography data");
    auto const storage = load_encoded_via_file(node);
    log_debug("opencv file storage loaded (homo). Copy variables...");
    pimpl::load_homo(*storage, *this);
}

homography::data::data(std::string const& dir) {
    cv::FileStorage const storage((std::filesystem::path(dir) / "homography.xml.gz").string(), cv::FileStorage::READ,
                                  std::string());
    pimpl::load_homo(storage, *this);
}

// Older data is written in a newer layout. Data loaded from 0.2.0 has positive vertical defaults,
// so it is saved as 0.5.0; its square size of -1 is saved too and still counts as absent when read
// back.
void homography::data::save(std::string const& dir) const {
    std::cout << "write homography file" << std::endl;
    cv::FileStorage fs((std::filesystem::path(dir) / "homography.xml.gz").string(), cv::FileStorage::WRITE);
    // A negative vertical factor or offset means there is no separate vertical model. The Y fields
    // are then left out, and load_homo copies the horizontal ones for 0.4.0.
    bool const legacy = displacement_factY < 0 || displacement_offsetY < 0;
    if (legacy) log_warning(translate("Writing 2.8.1 legacy format, displacement is x/y symmetric."), "hspex_libs");
    fs << "version" << (legacy ? "0.4.0" : "0.5.0");
    fs << "homographies" << homographies;
    fs << "target_roi"
       << "[:" << target_roi.x << target_roi.y << target_roi.width << target_roi.height << "]";
    fs << "square_size" << square_size;
    fs << "calib_distance" << calib_distance << "chn_distance" << chn_distance << "displacement_fact"
       << displacement_fact << "displacement_offset" << displacement_offset;
    if (!legacy) {
        fs << "calib_distanceY" << calib_distanceY << "chn_distanceY" << chn_distanceY << "displacement_factY"
           << displacement_factY << "displacement_offsetY" << displacement_offsetY;
    }
}

// The data is copied into the pimpl, so later assignments to the caller's members do not reach
// this object.
homography::homography(data const& d) : impl(std::make_unique<pimpl>(pimpl{d})) {}

// Defaulted here because pimpl is a complete type at this point, which a unique_ptr needs in order
// to delete it.
homography::~homography() = default;

// Warps twice: first by the channel's homography into a plane as large as the source image, then
// by a shift and zoom into an image the size of the target region. What the first step maps
// outside the source size is lost to the second. Pixels without a source become 0 in both.
projected_channel homography::project(distortion_corrected_channel const& channel, cv::Point_<double> const& offset,
                                      double zoom) const {
    auto const& d = impl->d;
    // The index comes with the channel and operator[] does not check it, so this test must stay
    // ahead of the access below.
    if (channel.index >= d.homographies.size()) {
        throw common::exception_invalid_argument(
            to_wmsg("channel " + std::to_string(channel.index) + " has no homography"), 1);
    }
    cv::Mat plane;
    cv::warpPerspective(channel.image, plane, d.homographies[channel.index], channel.image.size(), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Rect_<double> const roi(d.target_roi);
    // Maps plane to output coordinates, zooming about the region's centre. With roi.x 100, width
    // 200, zoom 2 and no offset, the x shift is -200 - 100 = -300, so the centre at plane x 200
    // lands on 400 - 300 = 100, the output's centre. The offset is in unzoomed pixels: 3 moves the
    // image by 6 at zoom 2. At zoom 1 only the shift by offset minus region origin remains.
    cv::Matx23d const shift(zoom, 0, (offset.x - roi.x) * zoom + roi.width * 0.5 * (1 - zoom),  //
                            0, zoom, (offset.y - roi.y) * zoom + roi.height * 0.5 * (1 - zoom));
    projected_channel result;
    cv::warpAffine(plane, result.image, shift, d.target_roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar(0));
    result.index = channel.index;
    return result;
}

// Width and height equal those of the images project returns; the third value is the number of
// homographies, and so the bound for channel.index.
std::array<std::uint64_t, 3> homography::get_projected_size() const {
    auto const& d = impl->d;
    return {static_cast<std::uint64_t>(d.target_roi.width), static_cast<std::uint64_t>(d.target_roi.height),
            d.homographies.size()};
}

distance_params homography::getDistanceParams() const {
    auto const& d = impl->d;
    // Filled by position: the four horizontal values, then the vertical ones in the same order.
    // Reordering either side would swap values without a compiler error.
    return {d.calib_distance,  d.chn_distance,  d.displacement_fact,  d.displacement_offset,
            d.calib_distanceY, d.chn_distanceY, d.displacement_factY, d.displacement_offsetY};
}

double homography::get_squreSize() const {
    // Negative means the loaded version had no square size. Zero passes, so a caller that divides
    // by the result must check for it.
    if (impl->d.square_size < 0) {
        log_debug(
            "homography::get_squareSize cannot be utilized, because the property was not set by homography "
            "data (legacy format)");
        throw common::exception_invalid_value(translate("invalid value exception"), 1);
    }
    return impl->d.square_size;
}

}  // namespace vexlar::baltora_common
