/*
 * Tests the pan image model, which corrects a frame with a lens and a homography calibration and
 * finds how far it is shifted against a reference picture. Calibrations are read from a generated
 * document or built by hand as an identity geometry, so expected results can be written down pixel
 * by pixel. The offset tests open their settings before the search runs and check part of the
 * outcome in captured log entries.
 */
#include "hspex_test/baltora_document.hpp"

#include "vexlar/baltora_common/pan_image.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <algorithm>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

namespace vexlar::baltora_common {
namespace {

namespace gen = hspex_test::baltora;
using hspex_test::baltora::chunk_node;

struct pan_chunks {
    lensCalib::data lens;
    homography::data homo;
};

// Both pan parts of the geometry are dereferenced, so it must have them, as b4_with_pan does. The
// XML documents have to live while their nodes are parsed.
pan_chunks read_pan(gen::geometry const& g) {
    pugi::xml_document lens_document, homo_document;
    return {lensCalib::data(chunk_node(lens_document, gen::lens_chunk(*g.pan_lens))),
            homography::data(chunk_node(homo_document, gen::homography_chunk(*g.pan_homography)))};
}

TEST(PanImage, CorrectsTheFrameAndMarksSaturation) {
    pan_chunks const pan = read_pan(gen::b4_with_pan());
    pan_image const image(pan.lens, pan.homo, 1.0);
    cv::Mat frame(6, 8, CV_16UC1, cv::Scalar(100));
    // 255 counts as saturated although the pixels have 16 bits; the info layer gets a 1 there, and
    // the picture keeps its value.
    frame.at<std::uint16_t>(2, 3) = 255;
    auto const [corrected, info] = image.calc_pan(frame, std::nullopt, 1.0);
    EXPECT_EQ(cv::norm(corrected, frame, cv::NORM_INF), 0);
    EXPECT_EQ(info.type(), CV_16UC1);
    cv::Mat expected(6, 8, CV_16UC1, cv::Scalar(0));
    expected.at<std::uint16_t>(2, 3) = 1;
    EXPECT_EQ(cv::norm(info, expected, cv::NORM_INF), 0);
    EXPECT_EQ(image.get_min_img_size(), cv::Size2d(8, 6));
}

TEST(PanImage, RefusesAScaleThatIsNoPositiveNumber) {
    gen::geometry g = gen::b4_with_pan();
    pan_chunks const pan = read_pan(g);
    // NaN is listed because a plain check for <= 0 would let it through.
    for (double const spectral : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_THROW(pan_image(pan.lens, pan.homo, spectral), common::exception_invalid_value) << spectral;
    }
    // square_size stays 0 when the version is changed further down, so both versions are tried
    // with it.
    g.pan_homography->square_size = 0;
    pan_chunks const flat = read_pan(g);
    EXPECT_THROW(pan_image(flat.lens, flat.homo, 1.0), common::exception_invalid_value);
    g.pan_homography->version = "0.2.0";
    pan_chunks const legacy = read_pan(g);
    EXPECT_THROW(pan_image(legacy.lens, legacy.homo, 1.0), common::exception_invalid_value);
}

// A 64 × 64 pan sensor over an identity geometry, and a textured frame.
struct textured_pan {
    lensCalib::data lens;
    homography::data homo;
    cv::Mat frame = cv::Mat(64, 64, CV_16UC1);

    explicit textured_pan(double displacement_fact = 0.001) {
        lens.u = {0};
        lens.v = {0};
        lens.roi = {{0, 0, 64, 64}};
        homo.homographies = {cv::Mat::eye(3, 3, CV_64F)};
        homo.target_roi = {0, 0, 64, 64};
        homo.square_size = 2.0;
        homo.displacement_fact = displacement_fact;
        // The fixed seed gives the same frame on every run. Each of the 16 × 16 random values
        // becomes a 4 × 4 block, an irregular pattern that ties the match to one shift.
        cv::RNG random(11);
        cv::Mat coarse(16, 16, CV_16UC1);
        random.fill(coarse, cv::RNG::UNIFORM, 200, 3800);
        cv::resize(coarse, frame, frame.size(), 0, 0, cv::INTER_NEAREST);
    }
};

bool logged(hspex_test::scoped_capture const& capture, common::level level, std::string const& part) {
    auto const entries = capture.entries();
    return std::ranges::any_of(
        entries, [&](auto const& e) { return e.level == level && e.text.find(part) != std::string::npos; });
}

TEST(PanImage, FindsTheWholePixelShiftOfTheReference) {
    hspex_test::settings_directory const settings(
        "pan_offset", {{"OstrelCalibDistPanZoomFromDistance", "false"}, {"search_pan_zoom", "false"}});
    // A 59 × 61 piece is what remains of 64 × 64 after moving by (5, 3). The info layer holds 64
    // in the five columns and three rows that the moved pan does not reach. The log level is not
    // put back, so the body needs its own process.
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance(settings.path.string());
        set_global_loglevel(common::level::debug);
        textured_pan const pan;
        pan_image const image(pan.lens, pan.homo, 1.0);
        // The reference shows the pan content moved right by 5 and down by 3.
        cv::Mat reference(64, 64, CV_16UC1, cv::Scalar(0));
        pan.frame(cv::Rect(0, 0, 59, 61)).copyTo(reference(cv::Rect(5, 3, 59, 61)));
        hspex_test::scoped_capture capture;
        pan_offset_result const result = image.calculateOffset(pan.frame, reference, 1.0, 1.0, 1000.0);
        EXPECT_EQ(result.pan_offset, cv::Point2f(5, 3));
        EXPECT_EQ(result.pan_dist_zoom, 1.0);
        cv::Mat expected(64, 64, CV_16UC1, cv::Scalar(0));
        expected.colRange(0, 5).setTo(64);
        expected.rowRange(0, 3).setTo(64);
        EXPECT_EQ(result.pan_info.type(), CV_16UC1);
        EXPECT_EQ(cv::norm(result.pan_info, expected, cv::NORM_INF), 0);
        EXPECT_TRUE(logged(capture, common::level::info, "at pan scale: 2 "));
    });
}

TEST(PanImage, AZoomThatIsNoPositiveNumberFallsBackToOne) {
    hspex_test::settings_directory const settings("pan_zoom", {{"search_pan_zoom", "false"}});
    // With a distance of -1000 the exponent is 1, and e is about 2.72. Pan and reference are the
    // same frame, so after the fallback the shift has to be (0, 0).
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance(settings.path.string());
        // exp(0.001 × 1000) > 1: the zoom from the distance would be negative.
        textured_pan const pan(0.001);
        pan_image const image(pan.lens, pan.homo, 1.0);
        hspex_test::scoped_capture capture;
        pan_offset_result const result = image.calculateOffset(pan.frame, pan.frame, 1.0, 1.0, -1000.0);
        EXPECT_EQ(result.pan_dist_zoom, 1.0);
        EXPECT_EQ(result.pan_offset, cv::Point2f(0, 0));
        EXPECT_TRUE(logged(capture, common::level::warning, "is no positive number"));
    });
}

}  // namespace
}  // namespace vexlar::baltora_common
