/*
 * Checks how dispersion data are read, saved and turned into a spectral cube. Storage files or
 * generated product chunks become a dispersion::data, which makes a dispersion together with a
 * lens and a homography model. That object builds a look-up table holding, for a pixel and a
 * wavelength, two channels and their weights, and correct_dispersion mixes projected channels with
 * it. Tables are cached inside the const model, so some tests count log messages to tell a new
 * table from a reused one. pixel_model gives cases that can be worked out by hand, b4_model a full
 * generated product.
 */
#include "hspex_test/baltora_document.hpp"

#include "vexlar/baltora_common/dispersion.hpp"
#include "vexlar/baltora_common/file_storage_wrapper.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/GenericData.h"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <sstream>

#include <opencv2/core.hpp>
#include <pugixml.hpp>

#include <gtest/gtest.h>

namespace vexlar::baltora_common {
namespace {

namespace gen = hspex_test::baltora;
using hspex_test::baltora::chunk_node;
using hspex_test::baltora::product_document;
using hspex_test::baltora::scratch_directory;
using entry = dispersion::disp_look_up_t;
using points = std::vector<cv::Point2f>;

float const infinity = std::numeric_limits<float>::infinity();

// The storage is closed by its destructor on return, so the file is complete before a test reads
// it. The .gz ending of the names used here makes OpenCV compress the text.
void write_storage(std::filesystem::path const& file, std::function<void(cv::FileStorage&)> const& body) {
    cv::FileStorage storage(file.string(), cv::FileStorage::WRITE);
    body(storage);
}

cv::Mat map_of_1000() { return cv::Mat(2, 2, CV_16UC1, cv::Scalar(1000)); }

// Debug messages captured while `body` runs.
std::vector<std::string> debug_texts(std::function<void()> const& body) {
    // The log level is global, so it is put back on both ways out; a body that throws would
    // otherwise leave later tests at debug level.
    auto const previous = get_global_loglevel();
    set_global_loglevel(common::level::debug);
    hspex_test::scoped_capture capture;
    try {
        body();
    } catch (...) {
        set_global_loglevel(previous);
        throw;
    }
    set_global_loglevel(previous);
    return capture.texts();
}

bool contains(std::vector<std::string> const& texts, std::string const& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// One sensor row of `values.size()` one-pixel channels, each projected onto a one-pixel cube.
struct pixel_model {
    explicit pixel_model(std::vector<float> const& values, std::vector<unsigned> wavelengths = {510})
        : lens(lens_data(values.size())),
          homo(homography_data(values.size())),
          model(dispersion_data(values), homo, lens, std::make_shared<std::vector<unsigned>>(wavelengths),
                std::nullopt) {}

    // Channel k takes the single sensor pixel at x = k, y = 0, so three channels read columns 0, 1
    // and 2 of the one-row sensitivity map.
    static lensCalib::data lens_data(std::size_t count) {
        lensCalib::data d;
        for (int k = 0; k < static_cast<int>(count); ++k) {
            d.u.push_back(k);
            d.v.push_back(0);
            d.roi.emplace_back(k, 0, 1, 1);
        }
        return d;
    }
    static homography::data homography_data(std::size_t count) {
        homography::data d;
        d.target_roi = cv::Rect(0, 0, 1, 1);
        for (std::size_t k = 0; k < count; ++k) d.homographies.push_back(cv::Mat::eye(3, 3, CV_64F));
        return d;
    }
    static dispersion::data dispersion_data(std::vector<float> const& values) {
        dispersion::data d;
        d.mapMode = 1;
        // A vector becomes a matrix with one column, so reshape turns it into a single row with
        // one column for a channel. The `true` copies the numbers; without it the matrix would
        // point into the caller's vector, which may be a temporary.
        d.sensitivityData = cv::Mat(values, true).reshape(1, 1);
        return d;
    }

    std::vector<entry> entries() const { return model.getDispersionLut(std::nullopt, homo, lens, 1.0); }

    // Keep lens and homo above model: members are built in this order, and the model's constructor
    // is given both.
    lensCalib lens;
    homography homo;
    dispersion model;
};

// Built from the chunks of a generated document, with four channels and four wavelengths. 525
// falls between two channels and 650 takes the last one alone, so mixing and the upper end are
// both covered. The chunks are read from `document`, which therefore has to stay the first member.
struct b4_model {
    b4_model()
        : document(gen::b4()),
          lens(lensCalib::data(document.chunk("lensCalibration"))),
          homo(homography::data(document.chunk("homography"))),
          model(dispersion::data(document.chunk("dispersion"), std::nullopt), homo, lens,
                std::make_shared<std::vector<unsigned>>(std::vector<unsigned>{500, 525, 550, 650}), std::nullopt) {}

    // Runs the steps that come before dispersion correction: lens-correct channel k of the raw
    // frame, then project it with zero offset and zoom 1.0.
    std::vector<projected_channel> projected(cv::Mat const& frame) const {
        std::vector<projected_channel> channels;
        for (std::uint64_t k = 0; k < 4; ++k)
            channels.push_back(homo.project(lens.correct_lens_errors(frame, k), {0, 0}, 1.0));
        return channels;
    }

    product_document document;
    lensCalib lens;
    homography homo;
    dispersion model;
};

void expect_entry(entry const& got, entry const& expected, std::string const& where) {
    EXPECT_EQ(got.pixel, expected.pixel) << where;
    EXPECT_EQ(got.channel1, expected.channel1) << where;
    EXPECT_EQ(got.channel2, expected.channel2) << where;
    EXPECT_DOUBLE_EQ(got.weight1, expected.weight1) << where;
    EXPECT_DOUBLE_EQ(got.weight2, expected.weight2) << where;
}

TEST(DispersionData, ChunkVersionsAndFactors) {
    struct row {
        std::string name;
        std::function<void(cv::FileStorage&)> body;
        float map_value;
        float factor;
    };
    std::vector<row> const rows{
        {"legacy",
         [](cv::FileStorage& fs) {
             // There is no mapMode under 0.2.0 here, yet the reader is expected to report mode 1
             // and a factor of 1.
             fs << "version"
                << "0.2.0"
                << "sensitivityData" << map_of_1000();
         },
         1000, 1},
        {"fixed comma",
         [](cv::FileStorage& fs) {
             // Version 0.3.1 applies the stored factor while reading: 1000 * 0.5 = 500.
             fs << "version"
                << "0.3.1"
                << "mapMode" << 1 << "sensitivityData" << map_of_1000() << "sensitivityFixCommaValue" << 0.5;
         },
         500, 0.5f},
        {"fixed comma missing",
         [](cv::FileStorage& fs) {
             // Under 0.3.1 a missing factor reads as 0, not 1, which turns the whole map to 0.
             fs << "version"
                << "0.3.1"
                << "mapMode" << 1 << "sensitivityData" << map_of_1000();
         },
         0, 0},
        {"factor ignored",
         [](cv::FileStorage& fs) {
             // Version 0.3.0 does not apply the factor: the stored 0.5 leaves 1000 unchanged and a
             // factor of 1 is reported.
             fs << "version"
                << "0.3.0"
                << "mapMode" << 1 << "sensitivityData" << map_of_1000() << "sensitivityFixCommaValue" << 0.5;
         },
         1000, 1},
    };
    for (auto const& [name, body, map_value, factor] : rows) {
        scratch_directory const scratch;
        write_storage(scratch.path / "dispersion.xml.gz", body);
        dispersion::data const read(scratch.path.string());
        EXPECT_EQ(read.mapMode, 1) << name;
        EXPECT_EQ(read.sensitivityFixCommaValue, factor) << name;
        ASSERT_EQ(read.sensitivityData.type(), CV_32FC1) << name;
        EXPECT_EQ(read.sensitivityData.size(), cv::Size(2, 2)) << name;
        EXPECT_EQ(cv::countNonZero(read.sensitivityData != map_value), 0) << name;
    }
}

TEST(DispersionData, RefusedChunks) {
    struct row {
        std::string name;
        std::function<void(cv::FileStorage&)> body;
        bool version_error;  // else corrupted data
    };
    std::vector<row> const rows{
        {"newer",
         [](cv::FileStorage& fs) {
             fs << "version"
                << "0.4.0"
                << "mapMode" << 1;
         },
         true},
        {"map mode 3",
         [](cv::FileStorage& fs) {
             fs << "version"
                << "0.3.0"
                << "mapMode" << 3;
         },
         false},
        {"no map mode",
         [](cv::FileStorage& fs) {
             // Unlike 0.2.0, version 0.3.0 needs an explicit mapMode; leaving it out counts as
             // corrupted data.
             fs << "version"
                << "0.3.0";
         },
         false},
    };
    for (auto const& [name, body, version_error] : rows) {
        scratch_directory const scratch;
        write_storage(scratch.path / "dispersion.xml.gz", body);
        if (version_error)
            EXPECT_THROW(dispersion::data{scratch.path.string()}, common::exception_incompatible_version) << name;
        else
            EXPECT_THROW(dispersion::data{scratch.path.string()}, common::exception_corrupted_data) << name;
    }
    // The exception text stays general, and the two versions are looked for in the log. The body
    // catches the exception itself, since debug_texts would otherwise rethrow it and lose the
    // captured texts.
    scratch_directory const scratch;
    write_storage(scratch.path / "dispersion.xml.gz", rows[0].body);
    auto const texts = debug_texts([&] {
        try {
            dispersion::data{scratch.path.string()};
            ADD_FAILURE() << "a newer version was read";
        } catch (common::exception_incompatible_version const& error) {
            EXPECT_STREQ(error.what(), "version incompatible");
        }
    });
    EXPECT_TRUE(contains(texts, "incompatible calibration data chunk (disp). Expected: '0.3.1' got: '0.4.0'"));

    // A directory without the file is reported like a wrong version, not as a missing file.
    std::filesystem::remove(scratch.path / "dispersion.xml.gz");
    EXPECT_THROW(dispersion::data{scratch.path.string()}, common::exception_incompatible_version);

    // A good dispersion chunk does not help when the bad-pixel chunk beside it says 0.2.0,
    // although that same version is accepted for the dispersion storage itself.
    product_document const document(gen::b4());
    pugi::xml_document bad;
    auto const bad_chunk =
        chunk_node(bad, gen::encode([] {
                       std::string text =
                           "<?xml version=\"1.0\"?>\n<opencv_storage>\n<version>\"0.2.0\"</version>\n"
                           "<bad_px_pos>1. 2. 3.</bad_px_pos>\n</opencv_storage>\n";
                       return text;
                   }()));
    EXPECT_THROW(dispersion::data(document.chunk("dispersion"), bad_chunk), common::exception_incompatible_version);
}

TEST(DispersionData, SaveWritesWhatTheReadersRead) {
    scratch_directory const scratch;
    dispersion::data filter;
    filter.mapMode = 2;
    filter.mid = {{5, 5}, {15, 5}};
    filter.filter_wavelength = {600, 700};
    filter.filter_index_of_refraction = {2, 2.5};
    filter.focal_length = 10;
    filter.sensor_res = 1;
    filter.sensor_size = cv::Size(20, 10);
    filter.bad_px_pos = {{1, 2, 3}, {4, 5, 6}};
    filter.sensitivityFixCommaValue = 0.5f;
    filter.save(scratch.path.string());
    {
        // The inner scope closes this handle before the file is read again and later overwritten.
        // The version is 0.3.0 even with a factor of 0.5 set, and the reader ignores a factor
        // under that version.
        cv::FileStorage const stored((scratch.path / "dispersion.xml.gz").string(), cv::FileStorage::READ);
        EXPECT_EQ(read_version(stored), "0.3.0");
    }
    dispersion::data const read(scratch.path.string());
    EXPECT_EQ(read.mapMode, 2);
    EXPECT_EQ(read.mid, filter.mid);
    EXPECT_EQ(read.filter_index_of_refraction, filter.filter_index_of_refraction);
    EXPECT_EQ(read.sensor_size, filter.sensor_size);
    EXPECT_EQ(read.bad_px_pos, filter.bad_px_pos);

    // The encoded bad-pixel file is a chunk as a product carries it.
    std::ifstream encoded(scratch.path / "bad_px_pos.xml.gz.b64");
    std::stringstream text;
    text << encoded.rdbuf();
    pugi::xml_document bad;
    product_document const document(gen::b4());
    dispersion::data const with_bad(document.chunk("dispersion"), chunk_node(bad, text.str()));
    EXPECT_EQ(with_bad.bad_px_pos, filter.bad_px_pos);

    dispersion::data stored_map;
    stored_map.mapMode = 1;
    stored_map.sensitivityData = cv::Mat(2, 2, CV_32FC1, cv::Scalar(500));
    // A factor this near 1 is not stored. The file gets version 0.3.0, for which the reader
    // reports a factor of 1. Saving to the same directory replaces the filter model written
    // before.
    stored_map.sensitivityFixCommaValue = 1.00005f;
    stored_map.save(scratch.path.string());
    cv::FileStorage const stored((scratch.path / "dispersion.xml.gz").string(), cv::FileStorage::READ);
    EXPECT_EQ(read_version(stored), "0.3.0");
    EXPECT_TRUE(stored["sensitivityFixCommaValue"].empty());
}

// The wavelengths start at 450 and rise by 4, and the count of 3 decides where they end: 450, 454,
// 458. The 470 does not extend the list; stepping up to it would give six values.
TEST(Dispersion, RangeFormMakesTheWavelengths) {
    pixel_model const pixel({500});
    dispersion const range(pixel_model::dispersion_data({500}), pixel.homo, pixel.lens, 450, 470, 4, 3, std::nullopt);
    EXPECT_EQ(*range.get_wavelengths(), (std::vector<unsigned>{450, 454, 458}));
    EXPECT_EQ(range.get_dispersion_correced_size(), (std::array<std::uint64_t, 3>{1, 1, 3}));
    // A count of zero is allowed: the model is built with an empty list and a cube depth of 0.
    dispersion const none(pixel_model::dispersion_data({500}), pixel.homo, pixel.lens, 450, 470, 4, 0, std::nullopt);
    EXPECT_TRUE(none.get_wavelengths()->empty());
    EXPECT_EQ(none.get_dispersion_correced_size()[2], 0u);
    EXPECT_THROW(
        dispersion(pixel_model::dispersion_data({500}), pixel.homo, pixel.lens, 450, 470, 4, 70000, std::nullopt),
        common::exception_corrupted_calibration);
    homography::data wide = pixel_model::homography_data(1);
    // One target side of 70000 is enough for a refusal. The homography is built inside the macro
    // too, so the exception may come from either constructor.
    wide.target_roi.width = 70000;
    EXPECT_THROW(
        dispersion(pixel_model::dispersion_data({500}), homography(wide), pixel.lens, 450, 470, 4, 3, std::nullopt),
        common::exception_corrupted_calibration);
}

TEST(Dispersion, FilterModelComputesTheSensitivityMap) {
    lensCalib::data lens_data;
    lens_data.u = {0};
    lens_data.v = {0};
    lens_data.roi = {cv::Rect(0, 0, 10, 10)};
    lensCalib const lens(lens_data);
    homography::data homo_data;
    homo_data.target_roi = cv::Rect(0, 0, 10, 10);
    homo_data.homographies = {cv::Mat::eye(3, 3, CV_64F)};
    homography const homo(homo_data);
    dispersion::data filter;
    filter.mapMode = 2;
    filter.mid = {{5, 5}};
    filter.filter_wavelength = {600};
    filter.filter_index_of_refraction = {2};
    filter.focal_length = 10;
    filter.sensor_res = 1;
    filter.sensor_size = cv::Size(20, 10);
    auto const wavelengths = std::make_shared<std::vector<unsigned>>(std::vector<unsigned>{600});
    dispersion const model(filter, homo, lens, wavelengths, std::nullopt);
    // Construction leaves the map empty and the first look-up request computes it. The table
    // returned by that request is dropped, because the map kept in the model is what gets checked.
    EXPECT_TRUE(model.get_sensitivity_data().empty());
    model.getDispersionLut(std::nullopt, homo, lens, 1.0);
    cv::Mat const map = model.get_sensitivity_data();
    ASSERT_EQ(map.size(), cv::Size(20, 10));
    EXPECT_EQ(map.at<float>(5, 5), 600.0f);
    // Row 9, column 8 is 4 and 3 pixels from the centre, a distance of 5. With focal length 10 the
    // tangent is 0.5, so the squared sine is 0.25 / 1.25 = 0.2. Divided by the squared index 4 it
    // gives 0.05, and 600 * sqrt(1 - 0.05) is about 584.808.
    EXPECT_NEAR(map.at<float>(9, 8), 600.0 * std::sqrt(0.95), 1e-3);
    EXPECT_NEAR(map.at<float>(9, 8), 584.8076, 1e-3);
    // Columns 10 to 19 lie outside the one channel's region and stay 0.
    EXPECT_EQ(cv::countNonZero(map(cv::Rect(10, 0, 10, 10))), 0);

    // Three numbers are no sensor size: the filter model makes an empty map.
    scratch_directory const scratch;
    write_storage(scratch.path / "dispersion.xml.gz", [](cv::FileStorage& fs) {
        fs << "version"
           << "0.3.0"
           << "mapMode" << 2 << "mid"
           << "[:" << 5 << 5 << "]"
           << "filter_wavelength"
           << "[:" << 600 << "]"
           << "filter_index_of_refraction"
           << "[:" << 2 << "]"
           << "focal_length" << 10.0 << "sensor_res" << 1.0 << "sensor_size"
           << "[:" << 20 << 10 << 3 << "]";
    });
    dispersion::data const three(scratch.path.string());
    EXPECT_EQ(three.sensor_size, cv::Size(0, 0));
    dispersion const empty(three, homo, lens, wavelengths, std::nullopt);
    // Nothing to project from an empty map: the request fails and the model stays as it was.
    EXPECT_THROW(empty.preCalcDispersionCache(std::nullopt, homo, lens), common::exception_invalid_state);
    EXPECT_TRUE(empty.get_sensitivity_data().empty());

    // A sensor size beyond any camera is a corrupted calibration, refused before anything is allocated.
    for (cv::Size const size : {cv::Size(70000, 10), cv::Size(20, -1)}) {
        // The other values are still those of the working filter. One side out of range is enough,
        // whether too large or negative, while the 0x0 size above passes the constructor.
        filter.sensor_size = size;
        EXPECT_THROW(dispersion(filter, homo, lens, wavelengths, std::nullopt), common::exception_corrupted_calibration)
            << size;
    }
}

// An entry lists the pixel, two channels and their two weights. Between two sensitivities the
// weights sum to 1 and give the wavelength back: 0.75 * 520 + 0.25 * 540 = 525.
TEST(DispersionMap, WeightsAtOnePixel) {
    struct row {
        std::vector<float> values;
        unsigned wavelength;
        entry expected;
    };
    // 510 is midway between 500 and 520, hence two halves. 540 meets the last channel, which then
    // fills both places. 490 lies below them all, so channel 0 is named twice with weights 0 and
    // 1. With 520 stored twice, 525 uses the second of the equal channels and gets (540 - 525) /
    // 20 = 0.75. With the middle channel left out, 520 is midway between 500 and 540.
    std::vector<row> const rows{
        {{500, 520, 540}, 510, {0, 0, 1, 0.5, 0.5}},  {{500, 520, 540}, 540, {0, 2, 2, 1, 0}},
        {{500, 520, 540}, 490, {0, 0, 0, 0, 1}},      {{520, 520, 540}, 525, {0, 1, 2, 0.75, 0.25}},
        {{500, 0.5f, 540}, 520, {0, 0, 2, 0.5, 0.5}},  // below 1: no part
    };
    for (auto const& [values, wavelength, expected] : rows) {
        pixel_model const pixel(values, {wavelength});
        auto const entries = pixel.entries();
        ASSERT_EQ(entries.size(), 1u);
        expect_entry(entries[0], expected, std::to_string(wavelength));
    }
    // All three sensitivities are below 1, so there is nothing to mix. The opposite infinities
    // make the weighted sum NaN, which the correction relies on for pixels without a value.
    pixel_model const unusable({0.5f, 0, 0.9f});
    auto const entries = unusable.entries();
    EXPECT_EQ(entries[0].channel1, 0u);
    EXPECT_EQ(entries[0].channel2, 0u);
    EXPECT_EQ(entries[0].weight1, -infinity);
    EXPECT_EQ(entries[0].weight2, infinity);
}

TEST(DispersionMap, B4WithoutOffsets) {
    b4_model const b4;
    auto const entries = b4.model.getDispersionLut(std::nullopt, b4.homo, b4.lens, 1.0);
    ASSERT_EQ(entries.size(), 8u * 6u * 4u);
    // 500 and 550 meet a channel exactly, and the next channel is named beside it with weight 0.
    // 525 mixes channels 0 and 1 by halves. 650 takes the last channel, which has no next one and
    // is named twice.
    std::array<entry, 4> const expected{entry{0, 0, 1, 1, 0}, entry{0, 0, 1, 0.5, 0.5}, entry{0, 1, 2, 1, 0},
                                        entry{0, 3, 3, 1, 0}};
    // Entries are ordered by pixel, then by wavelength, so wavelength k of pixel p is at p * 4 +
    // k: pixel 10, wavelength 2 is entry 42.
    for (std::uint64_t p = 0; p < 48; ++p)
        for (std::uint64_t k = 0; k < 4; ++k) {
            entry want = expected[k];
            want.pixel = p;
            expect_entry(entries[p * 4 + k], want, "pixel " + std::to_string(p) + " channel " + std::to_string(k));
        }
}

TEST(DispersionCorrection, ResamplesTheChannels) {
    auto const channel = [](int type, double value, std::uint64_t index) {
        return projected_channel{cv::Mat(1, 1, type, cv::Scalar(value)), index};
    };
    pixel_model const pixel({500, 520, 540});
    // 510 takes half of channel 0 and half of channel 1: 0.5 * 10 + 0.5 * 11 = 10.5. In 8 bits
    // this becomes 11, so the half is rounded up, not to the even 10; as float it stays 10.5. The
    // element type of the cube follows that of the channels.
    auto const u8 = pixel.model.correct_dispersion({channel(CV_8U, 10, 0), channel(CV_8U, 11, 1), channel(CV_8U, 0, 2)},
                                                   std::nullopt, pixel.homo, pixel.lens, 1.0);
    EXPECT_EQ(std::dynamic_pointer_cast<vexlar::data::GenericData<std::uint8_t>>(u8)->at(0, 0, 0), 11);
    auto const f32 =
        pixel.model.correct_dispersion({channel(CV_32F, 10, 0), channel(CV_32F, 11, 1), channel(CV_32F, 0, 2)},
                                       std::nullopt, pixel.homo, pixel.lens, 1.0);
    EXPECT_EQ(std::dynamic_pointer_cast<vexlar::data::GenericData<float>>(f32)->at(0, 0, 0), 10.5f);

    // The weights are infinite here, and -inf * 10 + inf * 10 is NaN. A float cube keeps it to
    // show the missing value; integer cubes have no NaN and hold 0.
    pixel_model const unusable({0, 0, 0});
    for (int const type : {CV_8U, CV_16U, CV_32F}) {
        auto const cube =
            unusable.model.correct_dispersion({channel(type, 10, 0), channel(type, 11, 1), channel(type, 12, 2)},
                                              std::nullopt, unusable.homo, unusable.lens, 1.0);
        cv::Mat const value = cube->to_mat_const();
        if (type == CV_32F)
            EXPECT_TRUE(std::isnan(value.at<float>(0, 0)));
        else
            EXPECT_EQ(cv::countNonZero(value), 0) << type;
    }

    b4_model const b4;
    auto const cube = std::dynamic_pointer_cast<vexlar::data::GenericData<std::uint16_t>>(
        b4.model.correct_dispersion(b4.projected(gen::b4_raw_frame()), std::nullopt, b4.homo, b4.lens, 1.0));
    ASSERT_NE(cube, nullptr);
    // Values grow by 10 with the row and by 1 with the column. 1050 is the mean of 1000 and 1100,
    // from the half and half entry, so row 2, column 3 at 525 is 1050 + 20 + 3 = 1073.
    std::array<int, 4> const base{1000, 1050, 1100, 1300};
    for (std::uint64_t r = 0; r < 6; ++r)
        for (std::uint64_t c = 0; c < 8; ++c)
            for (std::uint64_t k = 0; k < 4; ++k)
                EXPECT_EQ(cube->at(r, c, k), base[k] + 10 * r + c) << r << " " << c << " " << k;

    // An empty wavelength list is valid: the result is a cube of length 0, not an exception.
    dispersion const no_wavelengths(pixel_model::dispersion_data({500, 520, 540}), pixel.homo, pixel.lens,
                                    std::make_shared<std::vector<unsigned>>(), std::nullopt);
    auto const empty =
        no_wavelengths.correct_dispersion({channel(CV_16U, 1, 0), channel(CV_16U, 1, 1), channel(CV_16U, 1, 2)},
                                          std::nullopt, pixel.homo, pixel.lens, 1.0);
    EXPECT_EQ(empty->length(), 0u);
}

TEST(DispersionCorrection, RefusesChannelsThatDoNotFitTheMap) {
    pixel_model const pixel({500, 520, 540});
    auto const channels = [](int type, int size, std::size_t count) {
        std::vector<projected_channel> made;
        for (std::size_t k = 0; k < count; ++k) made.push_back({cv::Mat(size, size, type, cv::Scalar(1)), k});
        return made;
    };
    auto const correct = [&](std::vector<projected_channel> const& given, std::optional<points> const& offsets) {
        return pixel.model.correct_dispersion(given, offsets, pixel.homo, pixel.lens, 1.0);
    };
    // Each call breaks one condition: signed 16-bit elements, two channels for a map of three, 2x2
    // images for a 1x1 target, two offsets for three channels, and no channels at all.
    EXPECT_THROW(correct(channels(CV_16S, 1, 3), std::nullopt), common::exception_invalid_argument);
    EXPECT_THROW(correct(channels(CV_16U, 1, 2), std::nullopt), common::exception_invalid_argument);
    EXPECT_THROW(correct(channels(CV_16U, 2, 3), std::nullopt), common::exception_invalid_argument);
    EXPECT_THROW(correct(channels(CV_16U, 1, 3), points{{0, 0}, {0, 0}}), common::exception_invalid_argument);
    EXPECT_THROW(correct({}, std::nullopt), common::exception_invalid_argument);
}

TEST(DispersionCache, KeepsAtMostSixMapsAndReusesEquivalentOffsets) {
    pixel_model const pixel({500, 520, 540});
    // The first channel's offset varies while the other two stay at zero. The returned texts show
    // whether a table was built, as a build logs "Project dispersion image" once.
    auto const request = [&](float shift, double zoom) {
        return debug_texts([&] {
            pixel.model.getDispersionLut(points{{shift, 0}, {0, 0}, {0, 0}}, pixel.homo, pixel.lens, zoom);
        });
    };
    auto const count = [](std::vector<std::string> const& texts, std::string const& text) {
        return std::count(texts.begin(), texts.end(), text);
    };
    std::string const limit = "dispersion cache limit reached, clearing whole dispersion cache prior new calculation";
    long limits = 0;
    // Offsets 0.00 to 0.05 fill six places. The seventh request, 0.06, finds the cache full,
    // empties it and stores its own table, so the limit is logged once and one table is left.
    for (int i = 0; i < 7; ++i) {
        auto const texts = request(0.01f * static_cast<float>(i), 1.0);
        EXPECT_EQ(count(texts, "Project dispersion image"), 1) << i;
        limits += count(texts, limit);
    }
    EXPECT_EQ(limits, 1);
    // The order of these requests matters: the first three are answered from the table for 0.06,
    // and 0.0605 is just 0.0005 away from it. The last one builds a table and would change what
    // the others find.
    EXPECT_EQ(count(request(0.06f, 1.0), "Project dispersion image"), 0);    // the one stored map
    EXPECT_EQ(count(request(0.0605f, 1.0), "Project dispersion image"), 0);  // within 0.001
    EXPECT_EQ(count(request(0.0605f, 1.5), "Project dispersion image"), 0);  // whatever its zoom
    EXPECT_EQ(count(request(0.0f, 1.0), "Project dispersion image"), 1);     // dropped with the others
}

// Requests without offsets share one table whatever the zoom, so the call at 1.3 logs no build and
// returns the same entries as the calls at 1.0.
TEST(DispersionCache, InfinityMapIsBuiltOnceAtZoomOne) {
    b4_model const b4;
    auto const first = debug_texts([&] { b4.model.getDispersionLut(std::nullopt, b4.homo, b4.lens, 1.0); });
    EXPECT_TRUE(contains(first, "Project dispersion image"));
    std::vector<entry> zoomed;
    auto const again = debug_texts([&] { zoomed = b4.model.getDispersionLut(std::nullopt, b4.homo, b4.lens, 1.3); });
    EXPECT_FALSE(contains(again, "Project dispersion image"));
    auto const at_one = b4.model.getDispersionLut(std::nullopt, b4.homo, b4.lens, 1.0);
    ASSERT_EQ(zoomed.size(), at_one.size());
    for (std::size_t i = 0; i < zoomed.size(); ++i) expect_entry(zoomed[i], at_one[i], std::to_string(i));
}

TEST(DispersionCache, ConcurrentRequestsForDifferentOffsets) {
    b4_model const b4;
    auto const request = [&](float shift) {
        return b4.model.getDispersionLut(points(4, cv::Point2f(shift, 0)), b4.homo, b4.lens, 1.0).size();
    };
    // std::launch::async puts the requests on threads of their own, where the default policy might
    // defer them. The shifts are too far apart to share a table, so both may build at once in one
    // model. 192 is 8 * 6 pixels times 4 wavelengths.
    auto first = std::async(std::launch::async, request, 0.0f);
    auto second = std::async(std::launch::async, request, 1.0f);
    EXPECT_EQ(first.get(), 192u);
    EXPECT_EQ(second.get(), 192u);
}

}  // namespace
}  // namespace vexlar::baltora_common
