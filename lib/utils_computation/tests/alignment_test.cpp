/*
 * Checks the edge detection and the search for the shift between two images, on small synthetic
 * images. The edge tests pin down the output's type and values and the accepted inputs. The
 * correlation tests first read the shift from hand-made maps, then run the whole chain from
 * texture through edges and correlation to the shift.
 */
#include "vexlar/computation/alignment.hpp"

#include "vexlar/common/exceptions.hpp"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

namespace vexlar::computation {
namespace {

TEST(AutoCanny, AUniformImageHasNoEdges) {
    cv::Mat const uniform(20, 30, CV_8UC1, cv::Scalar(100));
    cv::Mat const edges = auto_canny(uniform, 0.33);
    EXPECT_EQ(edges.type(), CV_32FC1);
    EXPECT_EQ(edges.size(), uniform.size());
    EXPECT_EQ(cv::countNonZero(edges), 0);
}

TEST(AutoCanny, FindsTheEdgeOfA16BitStep) {
    // 12-bit data: 800 and 3200 become 50 and 200 in 8 bits.
    cv::Mat step(20, 20, CV_16UC1, cv::Scalar(800));
    // Columns 10 to 19 are raised, so the step lies between columns 9 and 10.
    step.colRange(10, 20).setTo(3200);
    cv::Mat const edges = auto_canny(step, 0.33);
    // The edge may be marked on either side of the step, so both columns are counted; more than 10
    // of the 20 rows suffice.
    EXPECT_GT(cv::countNonZero(edges.col(9)) + cv::countNonZero(edges.col(10)), 10);
    EXPECT_EQ(cv::countNonZero(edges.colRange(0, 8)), 0);
    double low = 0, high = 0;
    cv::minMaxLoc(edges, &low, &high);
    EXPECT_EQ(low, 0.0);
    // Edge pixels are 255 even though the result is a float image.
    EXPECT_EQ(high, 255.0);
}

TEST(AutoCanny, RefusesOtherTypes) {
    // CV_8UC3 has an accepted depth, so this also shows that the channel count matters.
    for (int const type : {CV_32FC1, CV_8UC3, CV_16SC1, CV_64FC1}) {
        EXPECT_THROW(auto_canny(cv::Mat(4, 4, type, cv::Scalar(1)), 0.33), common::exception_enum_not_handled) << type;
    }
}

TEST(CrossCorrelation, ShiftIsTheDisplacementOfTheMaximumFromTheCentre) {
    // The centre is half the size: 100 columns give 50, so a maximum at column 53 and row 47 means
    // (3, -3). With 101 columns, 49 - 50.5 = -1.5 is cut to -1.
    struct {
        int columns, rows, max_column, max_row;
        float x, y;
    } const cases[] = {
        {100, 100, 53, 47, 3, -3},
        {101, 10, 51, 5, 0, 0},  // 51 - 50.5 truncates to 0
        {101, 10, 52, 5, 1, 0},
        {101, 10, 49, 5, -1, 0},  // toward zero
    };
    for (auto const& c : cases) {
        cv::Mat map(c.rows, c.columns, CV_32FC1, cv::Scalar(0));
        map.at<float>(c.max_row, c.max_column) = 7.5f;
        auto const [shift, peak] = cross_correlation_shift(map);
        EXPECT_EQ(shift, cv::Point2f(c.x, c.y)) << c.max_column << "," << c.max_row;
        EXPECT_EQ(peak, 7.5);
    }
}

TEST(CrossCorrelation, FindsTheDisplacementOfTexturedEdges) {
    cv::Mat texture(64, 64, CV_8UC1);
    cv::RNG random(7);
    random.fill(texture, cv::RNG::UNIFORM, 0, 255);
    cv::Mat moved(64, 64, CV_8UC1, cv::Scalar(0));
    // The 59 × 62 part placed at (5, 2) fills the image exactly to its right and lower borders, as
    // 5 + 59 and 2 + 62 are both 64.
    texture(cv::Rect(0, 0, 59, 62)).copyTo(moved(cv::Rect(5, 2, 59, 62)));
    // The moved image comes first, which makes the shift positive in the direction of the
    // movement.
    cv::Mat const map = cross_correlation(auto_canny(moved, 0.33), auto_canny(texture, 0.33));
    EXPECT_EQ(map.size(), texture.size());
    EXPECT_EQ(map.depth(), CV_32F);
    EXPECT_EQ(cross_correlation_shift(map).first, cv::Point2f(5, 2));
}

}  // namespace
}  // namespace vexlar::computation
