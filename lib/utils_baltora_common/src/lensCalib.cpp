/*
 * Loads, checks and saves the lens calibration and uses it to cut channel images out of a sensor
 * frame and undistort them. The data constructors fill plain lists through load_lens; the
 * lensCalib constructor copies them, checks their lengths, derives the smallest usable frame size
 * and precomputes one pair of remap tables per channel. After that, correct_lens_errors just looks
 * up the tables for its channel. Nothing shown changes the copied lists or tables once
 * construction is over, and the getters hand out views of that state.
 */
#include "vexlar/baltora_common/lensCalib.hpp"

#include "vexlar/baltora_common/file_storage_wrapper.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace vexlar::baltora_common {
namespace {

// Every per-channel list is indexed by the channel: one of another length would be read past its end.
void check_channel_lists(lensCalib::data const& d) {
    // The length of u sets the channel count. Intrinsics and distortion coefficients may also be
    // empty, because computeMat then fills in neutral ones; a partly filled list is refused.
    std::size_t const channels = d.u.size();
    bool const consistent = d.v.size() == channels && d.roi.size() == channels &&
                            (d.intrinsics.empty() || d.intrinsics.size() == channels) &&
                            (d.distcoeff.empty() || d.distcoeff.size() == channels);
    if (!consistent) {
        log_debug("lens calibration lists of different lengths (u " + std::to_string(channels) + ", v " +
                  std::to_string(d.v.size()) + ", roi " + std::to_string(d.roi.size()) + ", intrinsics " +
                  std::to_string(d.intrinsics.size()) + ", distcoeff " + std::to_string(d.distcoeff.size()) + ")");
        throw common::exception_corrupted_calibration(translate("corrupted calibration"), 1);
    }
}

}  // namespace

// Holds its own copy of the calibration next to the tables derived from it. The entries at
// position c of maps1 and maps2 belong to the ROI at position c.
struct lensCalib::pimpl {
    data d;
    std::vector<cv::Mat> maps1;
    std::vector<cv::Mat> maps2;
    cv::Size2d min_img_size;

    explicit pimpl(data const& given) : d(given) {}

    static void load_lens(cv::FileStorage const& fs, data& d) {
        std::string const version = read_version(fs);
        // An unknown version returns before any list is read, so the data stays empty, and empty
        // lists agree with each other in check_channel_lists.
        if (version != "0.1.0" && version != "0.2.0" && version != "0.3.0") {
            log_incompatible_version("0.3.0", version);
            return;
        }
        log_debug("opencv file version valid " + version);
        fs["u"] >> d.u;
        fs["v"] >> d.v;
        fs["roi"] >> d.roi;
        fs["intrinsics"] >> d.intrinsics;
        fs["distcoeff"] >> d.distcoeff;
        if (version == "0.3.0") {
            fs["intrinsics2"] >> d.intrinsics2;
            fs["distcoeff2"] >> d.distcoeff2;
        }
        // Version 0.1.0 carries no angle, so zero is set first and overwritten just for the newer
        // versions.
        d.angle = 0;
        if (version != "0.1.0") fs["angle"] >> d.angle;
        check_channel_lists(d);
    }

    // Needs lists that passed check_channel_lists, as it indexes them by the length of u. It
    // appends to the maps, so a second call would add duplicates; the constructor calls it once.
    void computeMat() {
        log_debug("lenscalib: find correction matrices... ");
        // Without a lens model the maps reproduce each ROI unchanged.
        if (d.intrinsics.empty()) {
            for (cv::Rect const& roi : d.roi) {
                // The same matrix serves below as source and as target camera, so with zero
                // distortion each pixel maps to itself. An ROI of 640 by 480 gets focal length 1
                // and centre 320, 240.
                d.intrinsics.push_back(
                    (cv::Mat_<double>(3, 3) << 1, 0, roi.width * 0.5, 0, 1, roi.height * 0.5, 0, 0, 1));
            }
        }
        if (d.distcoeff.empty()) {
            for (std::size_t i = 0; i < d.roi.size(); ++i) d.distcoeff.push_back(cv::Mat::zeros(1, 5, CV_64F));
        }
        for (std::size_t i = 0; i < d.u.size(); ++i) {
            cv::Mat map1, map2;
            // The tables have the size of the ROI and count from its corner, so they must be
            // applied to the cropped image and not to the whole frame. CV_16SC2 splits them into
            // integer positions in map1 and interpolation indices in map2, which is why remap
            // needs both.
            cv::initUndistortRectifyMap(d.intrinsics[i], d.distcoeff[i], cv::Mat(), d.intrinsics[i], d.roi[i].size(),
                                        CV_16SC2, map1, map2);
            maps1.push_back(map1);
            maps2.push_back(map2);
        }
    }
};

lensCalib::data::data(pugi::xml_node const& node) {
    log_debug("load lens data");
    auto const storage = load_encoded_via_file(node);
    log_debug("opencv file storage loaded (lens). Copy variables...");
    pimpl::load_lens(*storage, *this);
}

lensCalib::data::data(std::string const& dir) {
    cv::FileStorage const storage((std::filesystem::path(dir) / "lensCalib.xml.gz").string(), cv::FileStorage::READ,
                                  std::string());
    pimpl::load_lens(storage, *this);
}

void lensCalib::data::save(std::string const& dir) const {
    std::cout << "write lensCalib file" << std::endl;
    cv::FileStorage fs((std::filesystem::path(dir) / "lensCalib.xml.gz").string(), cv::FileStorage::WRITE);
    // The oldest version that can hold the data is chosen. An angle of 0.02 without secondary
    // intrinsics gives 0.2.0, while 1e-8 counts as zero, gives 0.1.0 and is read back as 0.
    if (intrinsics2.empty() && std::abs(angle) < 1e-7) {
        fs << "version"
           << "0.1.0";
        log_info("save lens data: angle = 0 => writing legacy calib version 0.1");
    } else if (intrinsics2.empty()) {
        log_info("save lens data: angle != 0 => writing 'new' calib version 0.2");
        fs << "version"
           << "0.2.0"
           << "angle" << angle;
    } else {
        fs << "version"
           << "0.3.0"
           << "angle" << angle;
        log_info("save lens data: using secondary calibration > writing legacy calib version 0.3");
    }
    fs << "u"
       << "[:";
    for (int const value : u) fs << value;
    fs << "]"
       << "v"
       << "[:";
    for (int const value : v) fs << value;
    fs << "]"
       << "roi"
       << "[:";
    // Rectangles are flattened to four integers each, so two ROIs become eight numbers in the
    // sequence.
    for (cv::Rect const& r : roi) fs << r.x << r.y << r.width << r.height;
    fs << "]";
    // The secondary lists are written under every version, but load_lens reads them just for
    // 0.3.0.
    fs << "intrinsics" << intrinsics << "distcoeff" << distcoeff << "intrinsics2" << intrinsics2 << "distcoeff2"
       << distcoeff2;
}

lensCalib::lensCalib(data const& d) : impl(std::make_unique<pimpl>(d)) {
    // Data can also be filled by hand without passing load_lens, so the lengths are checked here
    // again, before computeMat indexes by them.
    check_channel_lists(d);
    int width = 0, height = 0;
    for (cv::Rect const& roi : d.roi) {
        // The extent is measured from the frame origin, not from the leftmost ROI: x 100 with
        // width 200 and x 250 with width 100 give 350. Without ROIs the size stays 0 by 0.
        width = std::max(width, roi.x + roi.width);
        height = std::max(height, roi.y + roi.height);
    }
    impl->min_img_size = cv::Size2d(width, height);
    log_debug(
        fmt::format("minimum image frame size: {:f} / {:f}", static_cast<double>(width), static_cast<double>(height)));
    impl->computeMat();
}

lensCalib::~lensCalib() = default;

distortion_corrected_channel lensCalib::correct_lens_errors(cv::Mat const& frame, unsigned long c) const {
    auto const& d = impl->d;
    // computeMat added one map per channel and the list lengths agree, so this one bound also
    // covers the ROI, u and v lookups below.
    if (c >= impl->maps1.size()) {
        throw common::exception_invalid_argument(to_wmsg("lens calibration has no channel " + std::to_string(c)), 1);
    }
    distortion_corrected_channel result;
    try {
        // Cropping makes a view without copying pixels, and OpenCV throws if the ROI reaches
        // outside the frame. A frame smaller than get_min_img_size therefore ends in the handler
        // below and is reported as a corrupted calibration. Target pixels whose source lies
        // outside the ROI turn black.
        cv::remap(frame(d.roi[c]), result.image, impl->maps1[c], impl->maps2[c], cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                  cv::Scalar(0));
    } catch (std::exception const& error) {
        log_debug("distortion correction failed during ROI " + std::to_string(c) + " (" + std::to_string(d.u[c]) + "|" +
                  std::to_string(d.v[c]) + ") " + error.what());
        log_fatal(translate("Corrupted calibration."), "hspex_libs");
        throw common::exception_corrupted_calibration(translate("corrupted calibration"), 1);
    }
    result.index = c;
    return result;
}

vexlar::data::exposure_metric lensCalib::calculateExposureMetrics(cv::Mat const& frame, unsigned int threshold,
                                                                  unsigned int step, bool binned) const {
    return vexlar::data::getMetrics(frame, threshold, step, impl->d.roi, binned);
}

std::array<std::uint64_t, 3> lensCalib::get_distortion_corrected_size() const {
    auto const& rois = impl->d.roi;
    if (rois.empty()) return {0, 0, 0};
    // The first ROI stands for the size of them all: four ROIs, the first 1024 by 512, give {1024,
    // 512, 4}.
    return {static_cast<std::uint64_t>(rois.front().width), static_cast<std::uint64_t>(rois.front().height),
            rois.size()};
}

// The references returned here and below point into the pimpl and end with this object.
std::vector<int> const& lensCalib::get_u() const { return impl->d.u; }
std::vector<int> const& lensCalib::get_v() const { return impl->d.v; }
std::vector<cv::Rect> const& lensCalib::get_rois() const { return impl->d.roi; }
std::uint64_t lensCalib::get_roi_count() const { return impl->d.roi.size(); }
double lensCalib::get_angle() const { return impl->d.angle; }
cv::Size2d lensCalib::get_min_img_size() const { return impl->min_img_size; }

}  // namespace vexlar::baltora_common
