/*
 * Checks generated calibration data from three sides: the library's readers must give back the
 * numbers put in, chosen values must match those written out here, and a rendered frame must agree
 * with the scene worked out again from lens regions, homographies and sensitivity map. Each test
 * builds its own geometry and turns it into a document, XML or a frame, so no test depends on
 * another.
 */
#include "hspex_test/baltora_document.hpp"

#include "vexlar/baltora_common/file_storage_wrapper.hpp"
#include "vexlar/baltora_common/homography.hpp"
#include "vexlar/baltora_common/latticeCalib.hpp"
#include "vexlar/baltora_common/lensCalib.hpp"
#include "vexlar/baltora_common/pan_image.hpp"
#include "vexlar/factory/calibration.hpp"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

namespace vexlar::baltora_common {
namespace {

namespace gen = hspex_test::baltora;
using hspex_test::baltora::product_document;

// Size and type are compared first because cv::norm throws on arrays that differ in them; a
// largest difference of 0 then means the elements match.
bool identical(cv::Mat const& a, cv::Mat const& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Every reader of the models gives back what the generator wrote.
void expect_readable(gen::geometry const& g) {
    product_document const document(g);
    lensCalib const lens{lensCalib::data(document.chunk("lensCalibration"))};
    EXPECT_EQ(lens.get_u(), g.lens.u);
    EXPECT_EQ(lens.get_v(), g.lens.v);
    EXPECT_EQ(lens.get_rois(), g.lens.roi);
    EXPECT_LE(lens.get_min_img_size().width, g.sensor.width);
    EXPECT_LE(lens.get_min_img_size().height, g.sensor.height);

    homography::data const homo_data(document.chunk("homography"));
    EXPECT_EQ(homo_data.target_roi, g.homography.target_roi);
    // The loop below indexes both lists by the same k, so a size mismatch has to stop here. ASSERT
    // leaves only this function: the calling test goes on with its next geometry.
    ASSERT_EQ(homo_data.homographies.size(), g.homography.homographies.size());
    for (std::size_t k = 0; k < homo_data.homographies.size(); ++k) {
        EXPECT_TRUE(identical(homo_data.homographies[k], g.homography.homographies[k])) << k;
    }
    EXPECT_EQ(homo_data.square_size, g.homography.square_size);
    EXPECT_EQ(homo_data.chn_distanceY, g.homography.chn_distanceY);

    auto const dispersion = load_encoded_via_file(document.chunk("dispersion"));
    EXPECT_EQ(read_version(*dispersion), g.dispersion.version);
    EXPECT_EQ(static_cast<int>((*dispersion)["mapMode"]), g.dispersion.map_mode);
    cv::Mat sensitivity;
    (*dispersion)["sensitivityData"] >> sensitivity;
    EXPECT_TRUE(identical(sensitivity, g.dispersion.sensitivity));

    // Lattice and pan parts are optional, and their chunks are asked for only when the geometry
    // has them.
    if (g.lattice) {
        latticeCalib const lattice{latticeCalib::data(document.chunk("latticeCalibration"))};
        EXPECT_EQ(lattice.target_roi, g.lattice->target);
        EXPECT_EQ(lattice.channels.size(), g.lattice->channels.size());
    }
    if (g.pan_lens) {
        pan_image const pan(lensCalib::data(document.chunk("pan_lensCalibration")),
                            homography::data(document.chunk("pan_homography")), homo_data.square_size);
        // The smallest usable image reaches to the bottom right corner of the pan region: one at
        // (2, 3) of size 10 by 8 needs 12 by 11.
        EXPECT_EQ(pan.get_min_img_size(), cv::Size2d(g.pan_lens->roi[0].br()));
    }
}

TEST(CalibrationGenerator, EveryGeometryLoadsThroughEveryReader) {
    for (gen::geometry const& g :
         {gen::b4(), gen::b4_with_pan(), gen::b4_with_lattice(), gen::b4_with_wavelengths("450;460"), gen::realistic(),
          gen::realistic(false), gen::square(64), gen::square(256, 4, 900)}) {
        // Names the geometry in failure messages, which would otherwise all point at the same
        // lines of expect_readable.
        SCOPED_TRACE(g.display_name);
        expect_readable(g);
    }
}

TEST(CalibrationGenerator, B4HoldsTheValuesDerivedByHand) {
    gen::geometry const g = gen::b4();
    product_document const document(g);
    pugi::xml_node const product = document.product();
    EXPECT_STREQ(product.attribute("plugin").value(), "Baltora1");
    EXPECT_STREQ(product.attribute("displayName").value(), "B4");
    EXPECT_STREQ(product.attribute("calibration_date").value(), "2024-01-02");
    EXPECT_STREQ(product.find_child_by_attribute("property", "id", "wl_vec").attribute("value").value(),
                 "500;525;550;650");
    EXPECT_STREQ(product.find_child_by_attribute("property", "id", "MaxMeanDark").attribute("value").value(), "300");
    EXPECT_FALSE(product.find_child_by_attribute("property", "id", "FACTORY_DISTANCE_ZOOM"));
    EXPECT_EQ(g.dispersion.sensitivity.size(), cv::Size(18, 14));
    // at takes row, then column, while cv::Size above is width, then height: the 18 by 14 map ends
    // at (13, 17). Channels count from 0, so channel 3 has the fourth entry of wl_vec, 650.
    EXPECT_EQ(g.dispersion.sensitivity.at<float>(9, 12), 650.0f);  // channel 3
    EXPECT_EQ(g.dispersion.sensitivity.at<float>(7, 9), 0.0f);     // between channels
    cv::Mat const raw = gen::b4_raw_frame();
    EXPECT_EQ(raw.at<std::uint16_t>(0, 0), 1000);
    EXPECT_EQ(raw.at<std::uint16_t>(13, 17), 1357);
    EXPECT_EQ(raw.at<std::uint16_t>(7, 9), 500);
    EXPECT_EQ(gen::square(64, 2, 77).properties.back(), (std::pair<std::string, std::string>{"MaxMeanDark", "77"}));
}

TEST(CalibrationGenerator, IsDeterministic) {
    // Both sides build their geometry separately, so this covers the geometry functions as well as
    // the writing of the XML.
    EXPECT_EQ(gen::init_xml(gen::b4_with_pan()), gen::init_xml(gen::b4_with_pan()));
    EXPECT_EQ(gen::init_xml(gen::realistic()), gen::init_xml(gen::realistic()));
    EXPECT_TRUE(identical(gen::render_realistic(gen::realistic()), gen::render_realistic(gen::realistic())));
}

TEST(CalibrationGenerator, InitXmlKeepsTheDevicesAndModesItIsGiven) {
    std::string const xml =
        gen::init_xml(gen::square(64), R"(<device plugin="SimCam" displayName="cam" link="required"/>)",
                      R"(<mode name="Internal"><capability>ACQUISITION_CAPTURE</capability>
                                             <script><Set name="ExposureTime" value="10"/></script></mode>
                                             <start mode="Internal"/>)");
    factory::Calibration const calibration(xml, xml, "id", "/cal", false, std::nullopt, std::nullopt);
    EXPECT_EQ(calibration.get_capabilities().at("Internal").size(), 1u);
    factory::scripts_t const scripts = calibration.get_scripts();
    // The map must hold an entry before begin() is read below, hence ASSERT.
    ASSERT_EQ(scripts.mode_scripts.size(), 1u);
    auto const& script = scripts.mode_scripts.begin()->second;
    ASSERT_EQ(script.size(), 1u);
    EXPECT_EQ(script[0].command, "Set");
    EXPECT_EQ(script[0].arguments.at("value"), "10");
    EXPECT_TRUE(calibration.extract_node("device[@displayName='cam']"));
}

TEST(CalibrationGenerator, TheRealisticFrameShowsTheSceneThroughItsOwnGeometry) {
    gen::geometry const g = gen::realistic(false);
    cv::Mat const frame = gen::render_realistic(g);
    // Without distortion a sensor pixel maps by the channel's affine homography alone.
    for (int const k : {0, 5, 15}) {
        cv::Rect const& roi = g.lens.roi[k];
        cv::Mat const& h = g.homography.homographies[k];
        for (cv::Point const p : {cv::Point(100, 60), cv::Point(250, 135), cv::Point(400, 200)}) {
            // p counts from the region's corner, so the homography takes it as it is, while the
            // frame and the sensitivity map need roi.x and roi.y added. The third row of h is left
            // out because an affine matrix needs no division.
            double const x = h.at<double>(0, 0) * p.x + h.at<double>(0, 1) * p.y + h.at<double>(0, 2);
            double const y = h.at<double>(1, 0) * p.x + h.at<double>(1, 1) * p.y + h.at<double>(1, 2);
            double const wavelength = g.dispersion.sensitivity.at<float>(roi.y + p.y, roi.x + p.x);
            double const expected =
                gen::realistic_scene(x - g.homography.target_roi.x, y - g.homography.target_roi.y, wavelength);
            // Frame values are whole numbers, so rounding alone can cost 0.5: 1200.5 is stored as
            // 1200 or 1201. The extra 0.01 leaves room for floating-point error.
            EXPECT_NEAR(frame.at<std::uint16_t>(roi.y + p.y, roi.x + p.x), expected, 0.51) << k << " " << p;
        }
    }
    EXPECT_EQ(frame.at<std::uint16_t>(0, 0), 0);  // outside every channel
    // With distortion the picture moves away from the undistorted one towards the corners only.
    cv::Mat const distorted = gen::render_realistic(gen::realistic(true));
    // Channel 5 at (250, 135) is also among the points checked against the scene above, so the
    // undistorted value compared here is itself covered.
    cv::Rect const& centre_roi = g.lens.roi[5];
    cv::Point const centre(centre_roi.x + 250, centre_roi.y + 135);
    EXPECT_NEAR(distorted.at<std::uint16_t>(centre), frame.at<std::uint16_t>(centre), 1);
}

}  // namespace
}  // namespace vexlar::baltora_common
