/*
 * Checks the tables that the builder makes against entries worked out by hand, and the errors and
 * messages that come out of a build. A calibration is modelled from generated geometry; its lens
 * and homography data, or a lattice, go to a builder, and buildLut joins them with the dispersion
 * model into one entry per row, column and output channel, which weighs two sensor positions. A
 * test that needs its own wavelength map puts it into the model's cache for the same offsets
 * before it builds. Tests that change settings run in a fresh process.
 */
#include "vexlar/baltora_processing/BaltoraLutBuilder.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"

#include "calibration_models.hpp"
#include "hspex_test/baltora_document.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

namespace vexlar::baltora_processing {
namespace {

using testing::channel_offsets;
using testing::factory_offsets;
namespace gen = testing::gen;
using baltora_common::dispersion;
using baltora_common::homography;
using baltora_common::latticeCalib;
using baltora_common::lensCalib;
using baltora_common::lut_data_t;
using baltora_common::offsets;
using baltora_common::projected_channel;
using points = std::vector<cv::Point2f>;

// A calibration's lens, homography and dispersion data and its model.
struct modelled_calibration {
    // Members initialise in the order of their declaration, so the data exist before the lens and
    // homography made from them, and these before the dispersion model, which takes both. Keep
    // that order when adding a member.
    explicit modelled_calibration(gen::geometry const& g, std::vector<unsigned> wavelengths)
        : geometry(g),
          document(g),
          lens_data(document.chunk("lensCalibration")),
          homo_data(document.chunk("homography")),
          disp_data(document.chunk("dispersion"), std::nullopt),
          lens(lens_data),
          homo(homo_data),
          model(disp_data, homo, lens, std::make_shared<std::vector<unsigned>>(wavelengths), std::nullopt) {}

    gen::geometry geometry;
    gen::product_document document;
    lensCalib::data lens_data;
    homography::data homo_data;
    dispersion::data disp_data;
    lensCalib lens;
    homography homo;
    dispersion model;
};

// The expected entries below follow from channels at 500, 550, 600 and 650: output 525 falls
// halfway between the first two, while 500, 550 and 650 each hit one channel.
modelled_calibration b4() { return modelled_calibration(gen::b4(), {500, 525, 550, 650}); }

void expect_entry(lut_data_t const& got, lut_data_t const& expected, std::string const& where) {
    EXPECT_FLOAT_EQ(got.x1, expected.x1) << where;
    EXPECT_FLOAT_EQ(got.y1, expected.y1) << where;
    EXPECT_FLOAT_EQ(got.w1, expected.w1) << where;
    EXPECT_FLOAT_EQ(got.x2, expected.x2) << where;
    EXPECT_FLOAT_EQ(got.y2, expected.y2) << where;
    EXPECT_FLOAT_EQ(got.w2, expected.w2) << where;
}

// Bilinear sample of a 16-bit frame that never reads outside it.
double sample(cv::Mat const& frame, float x, float y) {
    // Truncation gives the upper left neighbour, so x and y must lie within the frame; only the
    // right and lower neighbours are clamped. At x = 17 in a frame of 18 columns, x0 and x1 are
    // both 17 and fx is 0.
    int const x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    int const x1 = std::min(x0 + 1, frame.cols - 1), y1 = std::min(y0 + 1, frame.rows - 1);
    double const fx = x - x0, fy = y - y0;
    auto const at = [&](int r, int c) { return static_cast<double>(frame.at<std::uint16_t>(r, c)); };
    return at(y0, x0) * (1 - fx) * (1 - fy) + at(y0, x1) * fx * (1 - fy) + at(y1, x0) * (1 - fx) * fy +
           at(y1, x1) * fx * fy;
}

// Applies a table to a frame entry by entry. The channels are interleaved within a row: with 4
// channels, column 3 of channel 1 is element 3 * 4 + 1 = 13. A position with weight 0 is not
// sampled, so an entry with two zero weights gives 0.
cv::Mat assemble(BaltoraLutBuilder::table const& lut, cv::Mat const& frame) {
    cv::Mat cube(static_cast<int>(lut.getRows()), static_cast<int>(lut.getColumns() * lut.getChannels()), CV_64F);
    for (std::uint64_t r = 0; r < lut.getRows(); ++r)
        for (std::uint64_t c = 0; c < lut.getColumns(); ++c)
            for (std::uint64_t k = 0; k < lut.getChannels(); ++k) {
                auto const& e = lut.at(r, c, k);
                double value = 0;
                if (e.w1 != 0) value += e.w1 * sample(frame, e.x1, e.y1);
                if (e.w2 != 0) value += e.w2 * sample(frame, e.x2, e.y2);
                cube.at<double>(static_cast<int>(r), static_cast<int>(c * lut.getChannels() + k)) = value;
            }
    return cube;
}

// B4's channels as a lattice: vertices at the corners, sensor points equal to cube points.
latticeCalib::data b4_lattice() {
    latticeCalib::data lattice;
    lattice.target_roi = cv::Size(8, 6);
    for (cv::Rect const& roi : gen::b4().lens.roi) {
        latticeCalib::ChannelData channel;
        channel.roi = roi;
        // The corners become vertices 0 to 3 in this order. They sit on the outermost pixels of a
        // channel of 8 by 6, hence 7 and 5.
        for (cv::Point2f const corner : {cv::Point2f(0, 0), cv::Point2f(7, 0), cv::Point2f(0, 5), cv::Point2f(7, 5)})
            channel.meshVertices.push_back({corner, corner});
        // Both triangles share the diagonal from vertex 1 at (7, 0) to vertex 2 at (0, 5) and
        // together cover the channel. The test that shows the triangles depends on where this
        // diagonal runs.
        channel.meshTriangles = {{0, 1, 2}, {1, 3, 2}};
        lattice.channels.push_back(channel);
    }
    return lattice;
}

TEST(LutBuilder, B4WithFactoryOffsets) {
    auto const calib = b4();
    BaltoraLutBuilder builder(calib.lens_data, calib.homo_data);
    auto const lut = builder.buildLut(factory_offsets(), calib.model);
    ASSERT_EQ(lut->getColumns(), 8u);
    ASSERT_EQ(lut->getRows(), 6u);
    ASSERT_EQ(lut->getChannels(), 4u);
    // Column 3, row 2 of the cube lies at (3, 2), (13, 2), (3, 10) and (13, 10) in the four
    // channels. At 500 and 550 the lower channel matches exactly and the next one stays as second
    // position with weight 0; at 650 there is no next one, so channel 3 fills both.
    expect_entry(lut->at(2, 3, 0), {3, 2, 1, 13, 2, 0}, "k0");
    expect_entry(lut->at(2, 3, 1), {3, 2, 0.5f, 13, 2, 0.5f}, "k1");
    expect_entry(lut->at(2, 3, 2), {13, 2, 1, 3, 10, 0}, "k2");
    expect_entry(lut->at(2, 3, 3), {13, 10, 1, 13, 10, 0}, "k3");
    EXPECT_FALSE(builder.rebuildNeeded(factory_offsets(), calib.model));
}

TEST(LutBuilder, B4ChannelOffsetLeavesTheChannelOut) {
    auto const calib = b4();
    BaltoraLutBuilder builder(calib.lens_data, calib.homo_data);
    // An offset is subtracted on the way to the sensor: with -2, channel 1 reads column 6 at 10 +
    // 6 + 2 = 18, just past the last column, 17. The blend then runs between channels 0 and 2 at
    // 500 and 600, so 525 weighs 0.75 and 0.25, and 550 weighs 0.5 twice.
    auto const lut = builder.buildLut(channel_offsets({{0, 0}, {-2, 0}, {0, 0}, {0, 0}}), calib.model);
    for (std::uint64_t r = 0; r < 6; ++r)
        for (std::uint64_t c : {6u, 7u}) {
            std::string const where = std::to_string(r) + "," + std::to_string(c);
            auto const x = static_cast<float>(c), y = static_cast<float>(r);
            expect_entry(lut->at(r, c, 1), {x, y, 0.75f, x, y + 8, 0.25f}, "k1 " + where);
            expect_entry(lut->at(r, c, 2), {x, y, 0.5f, x, y + 8, 0.5f}, "k2 " + where);
        }
}

TEST(LutBuilder, PositionsOutsideTheFrame) {
    auto const calib = b4();
    // A map that names channels 1 and 3 everywhere, though at these offsets they leave the frame at columns 6-7.
    points const shifted{{0, 0}, {-2, 0}, {0, 0}, {-2, 0}};
    std::vector<projected_channel> flat;
    // Each map holds one wavelength for the whole channel, 500, 550, 600 or 650, whatever the
    // offsets push out of the frame.
    for (std::uint64_t k = 0; k < 4; ++k) flat.push_back({cv::Mat(6, 8, CV_32F, cv::Scalar(500.0 + 50.0 * k)), k});
    dispersion const model(calib.disp_data, flat,
                           std::make_shared<std::vector<unsigned>>(std::vector<unsigned>{525, 575, 650}), std::nullopt);
    // The cache must be filled for the very offsets of the build, or the build would not use these
    // maps.
    model.preCalcDispersionCache(shifted, flat);
    BaltoraLutBuilder builder(calib.lens_data, calib.homo_data);
    auto const lut = builder.buildLut(channel_offsets(shifted), model);
    for (std::uint64_t r = 0; r < 6; ++r)
        for (std::uint64_t c : {6u, 7u}) {
            std::string const where = std::to_string(r) + "," + std::to_string(c);
            auto const x = static_cast<float>(c), y = static_cast<float>(r);
            // Output 525 blends channels 0 and 1; with 1 outside, 0 takes the full weight. Output
            // 575 loses channel 1 as its first position, and output 650 has channel 3 on both
            // sides, so nothing is left of it.
            expect_entry(lut->at(r, c, 0), {x, y, 1, 0, 0, 0}, "only the second outside " + where);
            expect_entry(lut->at(r, c, 1), {0, 0, 0, x, y + 8, 1}, "only the first outside " + where);
            expect_entry(lut->at(r, c, 2), {0, 0, 0, 0, 0, 0}, "both outside " + where);
        }
    // Inside the frame every position stays.
    expect_entry(lut->at(2, 3, 1), {15, 2, 0.5f, 3, 10, 0.5f}, "inside");
}

TEST(LutBuilder, PixelsWithoutUsableChannelKeepTheirInfiniteWeights) {
    auto const calib = b4();
    points const none{{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    std::vector<projected_channel> dark;
    for (std::uint64_t k = 0; k < 4; ++k) dark.push_back({cv::Mat(6, 8, CV_32F, cv::Scalar(0)), k});
    dispersion const model(calib.disp_data, dark, std::make_shared<std::vector<unsigned>>(std::vector<unsigned>{500}),
                           std::nullopt);
    model.preCalcDispersionCache(none, dark);
    BaltoraLutBuilder builder(calib.lens_data, calib.homo_data);
    auto const lut = builder.buildLut(channel_offsets(none), model);
    // Weights need not be finite: with wavelength 0 in every channel they are minus and plus
    // infinity, whose sum is NaN, while the positions still point at column 3.
    lut_data_t const e = lut->at(2, 3, 0);
    float const infinity = std::numeric_limits<float>::infinity();
    EXPECT_EQ(e.x1, 3.0f);
    EXPECT_EQ(e.x2, 3.0f);
    EXPECT_EQ(e.w1, -infinity);
    EXPECT_EQ(e.w2, infinity);
}

TEST(LutBuilder, RebuildNeededFollowsTheOffsetsTolerance) {
    auto const calib = b4();
    BaltoraLutBuilder builder(calib.lens_data, calib.homo_data);
    // Before its first build a builder treats default offsets as unchanged.
    EXPECT_FALSE(builder.rebuildNeeded(offsets(), calib.model));
    points const built{{0, 0}, {-2, 0}, {0, 0}, {0, 0}};
    EXPECT_TRUE(builder.rebuildNeeded(channel_offsets(built), calib.model));
    builder.buildLut(channel_offsets(built), calib.model);
    struct row {
        float shift;
        bool needed;
    };
    // The tolerance lies between these shifts: 0.0005 pixels keep the table, 0.002 ask for a new
    // one.
    for (auto const [shift, needed] : {row{0, false}, row{0.0005f, false}, row{0.002f, true}})
        EXPECT_EQ(builder.rebuildNeeded(channel_offsets({{0, 0}, {-2 + shift, 0}, {0, 0}, {0, 0}}), calib.model),
                  needed)
            << shift;
}

TEST(LutBuilder, RealisticGeometryMapsBackOntoTheCubePixel) {
    for (bool const distortion : {false, true}) {
        modelled_calibration const calib(gen::realistic(distortion), {500, 600, 700, 800});
        BaltoraLutBuilder builder(calib.lens_data, calib.homo_data);
        auto const lut = builder.buildLut(factory_offsets(), calib.model);
        auto const map = calib.model.getDispersionLut(std::nullopt, calib.homo, calib.lens, 1.0);
        std::uint64_t checked = 0;
        for (std::uint64_t r = 0; r < lut->getRows(); r += 7)
            for (std::uint64_t c = 0; c < lut->getColumns(); c += 5)
                for (std::uint64_t k = 0; k < lut->getChannels(); ++k) {
                    auto const& e = lut->at(r, c, k);
                    // A table entry does not say which channels its positions belong to, so they
                    // come from the dispersion map, which is flat in the order row, column, output
                    // channel.
                    auto const& m = map[(r * lut->getColumns() + c) * lut->getChannels() + k];
                    for (auto const& [x, y, channel] :
                         {std::tuple(e.x1, e.y1, m.channel1), std::tuple(e.x2, e.y2, m.channel2)}) {
                        // A side left out of the table has position (0, 0) and nothing to map
                        // back.
                        if (x == 0 && y == 0) continue;
                        cv::Point2d const back = gen::cube_position(calib.geometry, channel, cv::Point2d(x, y));
                        EXPECT_NEAR(back.x, static_cast<double>(c), 1e-3) << distortion << " " << r << "," << c;
                        EXPECT_NEAR(back.y, static_cast<double>(r), 1e-3) << distortion << " " << r << "," << c;
                        ++checked;
                    }
                }
        // Keeps the test from passing because nearly every position was skipped.
        EXPECT_GT(checked, 1000u) << distortion;
    }
}

TEST(LutBuilder, LatticeWithDispersionGivesTheLensCube) {
    auto const calib = b4();
    BaltoraLutBuilder lens_builder(calib.lens_data, calib.homo_data);
    BaltoraLutBuilder lattice_builder(b4_lattice());
    auto const lens_lut = lens_builder.buildLut(factory_offsets(), calib.model);
    auto const lattice_lut = lattice_builder.buildLut(factory_offsets(), calib.model);
    ASSERT_EQ(lattice_lut->getChannels(), 4u);
    cv::Mat const frame = gen::b4_raw_frame();
    // The vertices map each point to itself, so both tables must give the same cube without any
    // tolerance. Comparing cubes leaves out the positions that carry no weight.
    EXPECT_EQ(cv::norm(assemble(*lens_lut, frame), assemble(*lattice_lut, frame), cv::NORM_INF), 0.0);
    EXPECT_FALSE(lattice_builder.rebuildNeeded(factory_offsets(), calib.model));
}

// With the dispersion setting off, output k takes lens channel k alone, whatever the wavelengths.
// Row 2, column 3, output 1 gives (13, 2) with weight 1 and an empty second side, where 525 would
// otherwise blend two channels. The caller must have loaded the settings first.
void expect_lattice_without_dispersion() {
    auto const calib = b4();
    BaltoraLutBuilder builder(b4_lattice());
    auto const lut = builder.buildLut(factory_offsets(), calib.model);
    ASSERT_EQ(lut->getChannels(), 4u);
    auto const& rois = calib.geometry.lens.roi;
    for (std::uint64_t r = 0; r < 6; ++r)
        for (std::uint64_t c = 0; c < 8; ++c)
            for (std::uint64_t k = 0; k < 4; ++k)
                expect_entry(lut->at(r, c, k),
                             {static_cast<float>(rois[k].x + c), static_cast<float>(rois[k].y + r), 1, 0, 0, 0},
                             std::to_string(r) + "," + std::to_string(c) + "," + std::to_string(k));
}

TEST(LutBuilder, LatticeWithoutDispersion) {
    // Settings are shared by the whole process, so the changed value stays in a process of its
    // own. The settings are loaded in the inner scope, before the first build.
    HSPEX_IN_FRESH_PROCESS({
        {
            hspex_test::settings_directory const settings("lattice_without_dispersion",
                                                          {{"lattice_with_dispersion", "false"}});
            common::settings_file::instance(settings.path.string());
        }
        expect_lattice_without_dispersion();
    });
}

void expect_triangle_edges_empty() {
    auto const calib = b4();
    BaltoraLutBuilder builder(b4_lattice());
    auto const lut = builder.buildLut(factory_offsets(), calib.model);
    // Empty means that both weights are 0 in every output channel; one channel with a value is
    // enough to make it false.
    auto const empty = [&](std::uint64_t r, std::uint64_t c) {
        for (std::uint64_t k = 0; k < lut->getChannels(); ++k)
            if (lut->at(r, c, k).w1 != 0 || lut->at(r, c, k).w2 != 0) return false;
        return true;
    };
    // The outer edges of the triangles are the border of the channel: rows 0 and 5, columns 0 and
    // 7.
    for (std::uint64_t c = 0; c < 8; ++c) EXPECT_TRUE(empty(0, c) && empty(5, c)) << c;
    for (std::uint64_t r = 0; r < 6; ++r) EXPECT_TRUE(empty(r, 0) && empty(r, 7)) << r;
    EXPECT_TRUE(empty(2, 4));   // on the shared diagonal
    EXPECT_FALSE(empty(2, 3));  // 0.7 pixels inside
}

TEST(LutBuilder, LatticeShowsTheTriangles) {
    HSPEX_IN_FRESH_PROCESS({
        {
            hspex_test::settings_directory const settings("lattice_show_triangles",
                                                          {{"lattice_show_triangles", "true"}});
            common::settings_file::instance(settings.path.string());
        }
        expect_triangle_edges_empty();
    });
}

// Records on which threads formatted messages arrive.
class thread_sink : public hspex_test::capturing_sink {
public:
    // The name given to the base is the one that remove_sink takes. The vector stays the caller's
    // and must outlive the sink.
    explicit thread_sink(std::vector<std::thread::id>& threads) : capturing_sink("threads"), threads(threads) {}
    // This override hides the base's other overloads of log, which the using-declaration below
    // brings back.
    void log(vexlar::format_t const& format, common::level value, std::string const& channel) override {
        threads.push_back(std::this_thread::get_id());  // the logger calls sinks under its lock
        capturing_sink::log(format, value, channel);
    }
    using capturing_sink::log;

private:
    std::vector<std::thread::id>& threads;
};

// Application log callbacks may call into the library, so the build's tasks leave their messages to the
// building thread, which may hold its owner's locks while the tasks run.
TEST(LutBuilder, TaskMessagesReachTheApplicationOnTheBuildingThread) {
    auto const calib = b4();
    BaltoraLutBuilder builder(b4_lattice());
    std::vector<std::thread::id> threads;
    // The level is global, so it is put back after the build. The message count below depends on
    // debug being on.
    auto const previous = get_global_loglevel();
    set_global_loglevel(common::level::debug);
    get_logger().add_sink(std::make_unique<thread_sink>(threads));
    builder.buildLut(factory_offsets(), calib.model);
    get_logger().remove_sink("threads");
    set_global_loglevel(previous);
    // 4 channels times 2 passes times 2 messages make 16; the bound also ensures that the loop
    // below has something to check.
    EXPECT_GE(threads.size(), 16u);  // four channels of each pass, started and finished
    for (auto const& thread : threads) EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST(LutBuilder, ErrorsInsideParallelTasksReachTheCaller) {
    auto const calib = b4();
    points const first{{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    points const short_list{{1, 0}, {1, 0}, {1, 0}};

    // A row task meets a channel without a cube offset (the map for these offsets is already cached).
    BaltoraLutBuilder lens_builder(calib.lens_data, calib.homo_data);
    lens_builder.buildLut(channel_offsets(first), calib.model);
    std::vector<projected_channel> flat;
    for (std::uint64_t k = 0; k < 4; ++k) flat.push_back({cv::Mat(6, 8, CV_32F, cv::Scalar(500.0 + 50.0 * k)), k});
    // Four maps but only three offsets: output 650 needs channel 3, which has a map and no offset.
    calib.model.preCalcDispersionCache(short_list, flat);
    EXPECT_THROW(lens_builder.buildLut(channel_offsets(short_list), calib.model), std::out_of_range);
    EXPECT_FALSE(lens_builder.rebuildNeeded(channel_offsets(first), calib.model));  // the last offsets stay

    // A channel task meets a triangle corner that is not a vertex.
    auto lattice = b4_lattice();
    lattice.channels[2].meshTriangles.push_back({0, 1, 9});
    BaltoraLutBuilder bad(lattice);
    EXPECT_THROW(bad.buildLut(channel_offsets(first), calib.model), std::out_of_range);
    // After a failed first build the builder answers like a new one, for which default offsets
    // count as unchanged.
    EXPECT_FALSE(bad.rebuildNeeded(offsets(), calib.model));
}

TEST(LutBuilder, SizesBeyondACameraAreACorruptedCalibration) {
    auto const calib = b4();
    // A width that is too large, a height of zero and a negative width. The constructor accepts
    // the lattice; the error comes from buildLut.
    for (cv::Size const target : {cv::Size(70000, 6), cv::Size(8, 0), cv::Size(-1, 6)}) {
        auto lattice = b4_lattice();
        lattice.target_roi = target;
        BaltoraLutBuilder builder(lattice);
        EXPECT_THROW(builder.buildLut(factory_offsets(), calib.model), common::exception_corrupted_calibration)
            << target;
    }
}

TEST(LutBuilder, SensitivityInterpolation) {
    // The first coordinate runs along a row, as 0.5 gives 5 and not 10. At (0.25, 0.5) the two
    // rows give 2.5 and 22.5, and halfway between them lies 12.5.
    cv::Mat const data = (cv::Mat_<float>(2, 2) << 0, 10, 20, 30);
    EXPECT_FLOAT_EQ(sensitivityDataInterpolate(data, 0, 0), 0);
    EXPECT_FLOAT_EQ(sensitivityDataInterpolate(data, 0.5f, 0), 5);
    EXPECT_FLOAT_EQ(sensitivityDataInterpolate(data, 0.25f, 0.5f), 12.5f);
}

}  // namespace
}  // namespace vexlar::baltora_processing
