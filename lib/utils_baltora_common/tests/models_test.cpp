/*
 * Exercises three calibration models: per-channel lens correction, projection by homography, and a
 * lattice of triangle meshes. Input is either a generated product document, whose XML chunks the
 * data types parse, or a data struct filled by hand, and some cases go through a scratch directory
 * and back. The data object is built first and then handed to the model; a malformed list can be
 * refused at either step. Exact pixels, sizes and exception types are pinned, so a damaged
 * calibration stays distinct from a wrong argument.
 */
#include "hspex_test/baltora_document.hpp"

#include "vexlar/baltora_common/homography.hpp"
#include "vexlar/baltora_common/latticeCalib.hpp"
#include "vexlar/baltora_common/lensCalib.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

namespace vexlar::baltora_common {
namespace {

namespace fs = std::filesystem;
namespace gen = hspex_test::baltora;
using hspex_test::baltora::chunk_node;
using hspex_test::baltora::product_document;
using hspex_test::baltora::scratch_directory;

// Size and type are compared first because cv::norm raises an error for matrices that differ in
// either; the short circuit turns such a mismatch into false.
bool identical(cv::Mat const& a, cv::Mat const& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(LensCalib, B4CorrectsEachChannelIntoACopyOfItsRoi) {
    product_document const document(gen::b4());
    lensCalib const lens{lensCalib::data(document.chunk("lensCalibration"))};
    // 18 × 14 is the smallest frame that holds the farthest ROI: x 10 + width 8 and y 8 + height
    // 6.
    EXPECT_EQ(lens.get_min_img_size(), cv::Size2d(18.0, 14.0));
    EXPECT_EQ(lens.get_distortion_corrected_size(), (std::array<std::uint64_t, 3>{8, 6, 4}));
    cv::Mat const raw = gen::b4_raw_frame();
    distortion_corrected_channel const corrected = lens.correct_lens_errors(raw, 3);
    EXPECT_EQ(corrected.index, 3u);
    EXPECT_TRUE(identical(corrected.image, raw(cv::Rect(10, 8, 8, 6))));
    EXPECT_EQ(corrected.image.at<std::uint16_t>(0, 0), 1300);
    EXPECT_EQ(corrected.image.at<std::uint16_t>(5, 7), 1357);
}

TEST(LensCalib, AFrameTooSmallForAnRoiIsACorruptedCalibration) {
    product_document const document(gen::b4());
    lensCalib const lens{lensCalib::data(document.chunk("lensCalibration"))};
    auto const previous = get_global_loglevel();
    // The ROI message looked up below is logged at debug level. The level is global, so it is put
    // back before the first ASSERT, which could leave the test early; a failing EXPECT_THROW lets
    // it go on.
    set_global_loglevel(common::level::debug);
    hspex_test::scoped_capture capture;
    EXPECT_THROW(lens.correct_lens_errors(gen::b4_raw_frame()(cv::Rect(0, 0, 17, 14)), 1),
                 common::exception_corrupted_calibration);
    set_global_loglevel(previous);
    auto const entries = capture.entries();
    auto const failed = std::ranges::find_if(entries, [](auto const& e) {
        return e.level == common::level::debug &&
               e.text.starts_with("distortion correction failed during ROI 1 (1|0) ");
    });
    ASSERT_NE(failed, entries.end());
    // Searching from the debug entry onwards also checks the order: ROI detail first, fatal
    // message after it.
    EXPECT_TRUE(std::any_of(failed, entries.end(), [](auto const& e) {
        return e.level == common::level::fatal && e.text == "Corrupted calibration.";
    }));
    // The model stays usable.
    EXPECT_EQ(lens.correct_lens_errors(gen::b4_raw_frame(), 1).image.at<std::uint16_t>(0, 0), 1100);
}

TEST(LensCalib, AChannelBeyondItsListsIsRefused) {
    product_document const document(gen::b4());
    lensCalib const lens{lensCalib::data(document.chunk("lensCalibration"))};
    // Valid indices are 0 to 3, so 4 is the first one past the lists. Default data has empty
    // lists, which puts even 0 out of range.
    EXPECT_THROW(lens.correct_lens_errors(gen::b4_raw_frame(), 4), common::exception_invalid_argument);
    lensCalib const empty{lensCalib::data()};
    EXPECT_THROW(empty.correct_lens_errors(gen::b4_raw_frame(), 0), common::exception_invalid_argument);
}

TEST(LensCalib, ListsOfDifferentLengthsAreACorruptedCalibration) {
    // Each call starts from a fresh b4 lens model, so changes do not add up. Every case puts one
    // list out of step with the others.
    auto const cut = [](auto change) {
        gen::lens_model lens = gen::b4().lens;
        change(lens);
        return lens;
    };
    gen::lens_model const cases[] = {
        cut([](auto& l) { l.u.pop_back(); }),
        cut([](auto& l) { l.v.push_back(2); }),
        cut([](auto& l) { l.roi.pop_back(); }),
        cut([](auto& l) { l.intrinsics.assign(3, cv::Mat::eye(3, 3, CV_64F)); }),
        cut([](auto& l) { l.distcoeff.assign(5, cv::Mat::zeros(1, 5, CV_64F)); }),
    };
    for (auto const& lens : cases) {
        pugi::xml_document document;
        EXPECT_THROW(lensCalib::data(chunk_node(document, gen::lens_chunk(lens))),
                     common::exception_corrupted_calibration);
    }
    // Data filled by hand skips the parser, so here the lensCalib constructor has to notice two u
    // against one v.
    lensCalib::data by_hand;
    by_hand.u = {0, 1};
    by_hand.v = {0};
    by_hand.roi = {{0, 0, 2, 2}, {2, 0, 2, 2}};
    EXPECT_THROW(lensCalib{by_hand}, common::exception_corrupted_calibration);
}

TEST(LensCalib, MinimumSizeAndSavedVersion) {
    lensCalib::data d;
    d.u = {0, 1};
    d.v = {0, 0};
    d.roi = {{0, 0, 100, 50}, {120, 10, 100, 50}};
    // Right edge 120 + 100 = 220, bottom edge 10 + 50 = 60, both from the second ROI.
    EXPECT_EQ(lensCalib(d).get_min_img_size(), cv::Size2d(220, 60));
    scratch_directory const scratch;
    // The angle decides the version written: 1e-8 counts as zero, gives 0.1.0 and reads back as
    // exactly 0, while 0.5 gives 0.2.0 and is kept.
    for (auto const& [angle, version] : {std::pair{1e-8, "0.1.0"}, std::pair{0.5, "0.2.0"}}) {
        d.angle = angle;
        d.save(scratch.path.string());
        cv::FileStorage const saved((scratch.path / "lensCalib.xml.gz").string(), cv::FileStorage::READ);
        EXPECT_EQ(static_cast<std::string>(saved["version"]), version);
        lensCalib::data const back(scratch.path.string());
        EXPECT_EQ(back.roi, d.roi);
        EXPECT_EQ(back.angle, std::string(version) == "0.1.0" ? 0.0 : 0.5);
    }
}

homography identity_homography(cv::Rect target, int channels = 1) {
    homography::data d;
    d.target_roi = target;
    d.homographies.assign(channels, cv::Mat::eye(3, 3, CV_64F));
    return homography(d);
}

TEST(Homography, ProjectsCutsShiftsAndZooms) {
    cv::Mat picture(80, 60, CV_16UC1);
    for (int y = 0; y < 80; ++y) {
        for (int x = 0; x < 60; ++x) picture.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(100 * y + x);
    }
    projected_channel const cut = identity_homography({10, 20, 30, 40}).project({picture, 0}, {0, 0}, 1);
    EXPECT_TRUE(identical(cut.image, picture(cv::Rect(10, 20, 30, 40))));

    // A shift of 5 moves the content right: columns 0 to 4 have no source and stay 0, column 5
    // shows source column 0.
    projected_channel const shifted = identity_homography({0, 0, 30, 40}).project({picture, 0}, {5, 0}, 1);
    EXPECT_EQ(cv::countNonZero(shifted.image.colRange(0, 5)), 0);
    EXPECT_TRUE(identical(shifted.image.col(5), picture(cv::Rect(0, 0, 1, 40))));

    cv::Mat ramp(100, 100, CV_32FC1);
    for (int x = 0; x < 100; ++x) ramp.col(x).setTo(static_cast<float>(x));
    projected_channel const zoomed = identity_homography({0, 0, 100, 100}).project({ramp, 0}, {0, 0}, 2);
    // Zoom 2 works about the centre, x = 50: output x reads from 50 + (x − 50) / 2, which is 25
    // for 0 and 74.5 for 99. The half needs interpolation, hence the floating-point ramp.
    EXPECT_FLOAT_EQ(zoomed.image.at<float>(50, 0), 25.0f);
    EXPECT_FLOAT_EQ(zoomed.image.at<float>(50, 99), 74.5f);
}

TEST(Homography, SizeTargetAndChannelIndex) {
    EXPECT_EQ(identity_homography({0, 0, 400, 300}, 16).get_projected_size(),
              (std::array<std::uint64_t, 3>{400, 300, 16}));
    EXPECT_THROW(identity_homography({0, 0, 4, 4}, 2).project({cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), 2}, {0, 0}, 1),
                 common::exception_invalid_argument);
    // A rectangle needs four numbers; with three or five the target is read as an empty rectangle
    // and no error is raised.
    for (std::vector<int> const& roi : {std::vector<int>{1, 2, 3}, std::vector<int>{1, 2, 3, 4, 5}}) {
        gen::homography_model model = gen::b4().homography;
        scratch_directory const scratch;
        {
            // The inner scope closes the writer, so the file is complete before it is read back.
            cv::FileStorage fs((scratch.path / "homography.xml.gz").string(), cv::FileStorage::WRITE);
            fs << "version"
               << "0.5.0"
               << "homographies" << model.homographies << "target_roi" << roi;
        }
        EXPECT_EQ(homography::data(scratch.path.string()).target_roi, cv::Rect()) << roi.size();
    }
}

latticeCalib::data two_channel_lattice() {
    // The first channel is a single triangle, the second a rectangle split into two along its
    // diagonal. Triangle entries index the vertices of their own channel. Sensor points count from
    // the ROI corner: (29, 39) is the last pixel of a 30 × 40 ROI, although that ROI starts at x =
    // 40.
    latticeCalib::data d;
    d.target_roi = {20, 10};
    d.channels.push_back(
        {{1, 2, 30, 40}, {{{0, 0}, {1.5f, 2.5f}}, {{19, 0}, {30, 1}}, {{0, 9}, {2, 39}}}, {{0, 1, 2}}});
    d.channels.push_back({{40, 2, 30, 40},
                          {{{0, 0}, {0, 0}}, {{19, 0}, {29, 0}}, {{19, 9}, {29, 39}}, {{0, 9}, {0, 39}}},
                          {{0, 1, 2}, {0, 2, 3}}});
    return d;
}

TEST(LatticeCalib, SaveAndReadBackReproduceEverything) {
    scratch_directory const scratch;
    latticeCalib::data const d = two_channel_lattice();
    d.save(scratch.path.string());
    latticeCalib const back{latticeCalib::data(scratch.path.string())};
    EXPECT_EQ(back.target_roi, d.target_roi);
    ASSERT_EQ(back.channels.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(back.channels[c].roi, d.channels[c].roi);
        EXPECT_EQ(back.channels[c].meshTriangles, d.channels[c].meshTriangles);
        ASSERT_EQ(back.channels[c].meshVertices.size(), d.channels[c].meshVertices.size());
        for (std::size_t v = 0; v < d.channels[c].meshVertices.size(); ++v) {
            EXPECT_EQ(back.channels[c].meshVertices[v].cube_point, d.channels[c].meshVertices[v].cube_point);
            EXPECT_EQ(back.channels[c].meshVertices[v].sensor_point, d.channels[c].meshVertices[v].sensor_point);
        }
    }
}

// Writes a lattice document with OpenCV's writer, its parts given by the case.
latticeCalib::data read_lattice(std::vector<int> const& target, std::vector<std::vector<float>> const& vertices,
                                std::vector<int> const& triangles) {
    scratch_directory const scratch;
    {
        cv::FileStorage fs((scratch.path / "latticeCalib.xml.gz").string(), cv::FileStorage::WRITE);
        fs << "version"
           << "0.1.0"
           << "target_roi" << target << "channels"
           << "["
           << "{";
        fs << "roi" << std::vector<int>{0, 0, 4, 4} << "meshVertices"
           << "[";
        for (auto const& vertex : vertices) fs << vertex;
        fs << "]"
           << "meshTriangles" << triangles << "}"
           << "]";
    }
    return latticeCalib::data(scratch.path.string());
}

TEST(LatticeCalib, HostileChunks) {
    std::vector<std::vector<float>> const square{{0, 0, 0, 0}, {1, 0, 1, 0}, {1, 1, 1, 1}};
    EXPECT_EQ(read_lattice({4, 5, 6}, square, {0, 1, 2}).target_roi, cv::Size());
    EXPECT_EQ(read_lattice({4, 5}, square, {0, 1, 2}).target_roi, cv::Size(4, 5));
    // The fifth value is dropped: two values for the cube point, two for the sensor point.
    latticeCalib::data const five = read_lattice({4, 5}, {{1, 2, 3, 4, 5}, {0, 0, 0, 0}, {1, 1, 1, 1}}, {0, 1, 2});
    EXPECT_EQ(five.channels.at(0).meshVertices.at(0).cube_point, cv::Point2f(1, 2));
    EXPECT_EQ(five.channels.at(0).meshVertices.at(0).sensor_point, cv::Point2f(3, 4));
    try {
        // Indices are read in threes, and four leave a remainder of 1. OpenCV itself raises this
        // error, so the type differs from the corrupted-calibration cases below.
        read_lattice({4, 5}, square, {0, 1, 2, 0});
        ADD_FAILURE() << "four triangle indices accepted";
    } catch (cv::Exception const& error) {
        EXPECT_NE(std::string(error.what()).find("(remaining % cn) == 0"), std::string::npos);
    }
    // In turn: a vertex with three values instead of four, index 3 where three vertices allow 0 to
    // 2, and a negative index.
    for (auto const& [vertices, triangles] :
         {std::pair{std::vector<std::vector<float>>{{0, 0, 0}, {1, 0, 1, 0}, {1, 1, 1, 1}}, std::vector<int>{0, 1, 2}},
          std::pair{square, std::vector<int>{0, 1, 3}}, std::pair{square, std::vector<int>{0, -1, 2}}}) {
        EXPECT_THROW(read_lattice({4, 5}, vertices, triangles), common::exception_corrupted_calibration);
    }
}

}  // namespace
}  // namespace vexlar::baltora_common
