/*
 * Checks how camera information is written to a flatbuffer and read back. Most tests go through a
 * helper that serialises an item, verifies the bytes and keeps them alive while the table inside
 * is read; one builds tables by hand to imitate older records. The main concern is the
 * temperature, which is stored both as whole degrees and as a double.
 */
#include "vexlar/data/CamDataInfo.h"

#include "flatbuffer_fields.hpp"

#include <gtest/gtest.h>

namespace vexlar::data {
namespace {

using namespace std::chrono_literals;

struct stored {
    std::vector<uint8_t> bytes;
    // The returned pointer leads into bytes, so it is valid only as long as this object lives.
    fb::CamDataInfo const* table() const {
        return flatbuffers::GetRoot<fb::DataVectorElement>(bytes.data())->data_as_CamDataInfo();
    }
};

// Copies the finished buffer out of the builder, which frees its memory on return, and verifies
// the copy before handing it on.
stored written(CamDataInfo const& info) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(info.write(builder, false, "", ""));
    stored result{{builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()}};
    flatbuffers::Verifier verifier(result.bytes.data(), result.bytes.size());
    EXPECT_TRUE(verifier.VerifyBuffer<fb::DataVectorElement>(nullptr));
    return result;
}

struct temperature_case {
    double temperature;
    int32_t legacy;
    bool double_stored;
};

TEST(cam_data_info, writes_the_temperature_twice_and_reads_the_precise_one) {
    // The whole-degree field rounds halves away from zero: 36.6 gives 37 and -2.5 gives -3. For
    // -1000.0 the double is not stored, yet load still returns -1000.0.
    for (auto const& [temperature, legacy, double_stored] :
         std::vector<temperature_case>{{36.6, 37, true}, {-2.5, -3, true}, {-1000.0, -1000, false}}) {
        CamDataInfo info;
        info.temperature = temperature;
        auto const buffer = written(info);
        EXPECT_EQ(buffer.table()->legacy_temperature(), legacy) << temperature;
        EXPECT_EQ(test::field_stored(buffer.table(), fb::CamDataInfo::VT_TEMPERATURE), double_stored) << temperature;
        EXPECT_EQ(CamDataInfo::load(buffer.table(), "")->temperature, temperature);
    }
}

TEST(cam_data_info, older_tables_fall_back_to_the_whole_degrees) {
    struct table_case {
        std::optional<int32_t> legacy;
        std::optional<double> precise;
        double expected;
    };
    // A missing double falls back to the whole degrees, and with both missing the result is 0.0.
    // In the last row the double -450.0 is passed over in favour of 20.
    for (auto const& [legacy, precise, expected] :
         std::vector<table_case>{{25, std::nullopt, 25.0}, {std::nullopt, std::nullopt, 0.0}, {20, -450.0, 20.0}}) {
        flatbuffers::FlatBufferBuilder builder;
        // Nested tables and strings must be complete before the table builder starts, because
        // flatbuffers can't build one object inside another.
        auto const time = write_date_time(builder, time_point{});
        auto const sensor = builder.CreateString("s");
        auto const driver = builder.CreateString("d");
        fb::CamDataInfoBuilder table(builder);
        table.add_timestamp(time);
        table.add_sensor_info(sensor);
        table.add_driver(driver);
        if (legacy) table.add_legacy_temperature(*legacy);
        if (precise) table.add_temperature(*precise);
        builder.Finish(table.Finish());
        auto const* stored_table = flatbuffers::GetRoot<fb::CamDataInfo>(builder.GetBufferPointer());
        EXPECT_EQ(CamDataInfo::load(stored_table, "")->temperature, expected);
    }
}

TEST(cam_data_info, round_trips_its_fields) {
    CamDataInfo info;
    // The time falls on a whole millisecond because the stored date keeps nothing finer and the
    // comparison below is exact.
    info.timestamp = time_point{1'700'000'000'123'000'000ns};
    info.integration_time = 7.5;
    info.gain = 2.0;
    info.bit_depth = 12;
    info.width = 640;
    info.height = 480;
    info.sensor_info = "IMX";
    info.driver = "Baumer2";
    info.user_field = "left";
    info.averages = 255;
    info.raw_frame_id = -5;
    info.pixel_format = "Mono12";
    info.binning = true;
    // The temporary buffer dies at the end of this statement, so the loaded object must not refer
    // to its bytes.
    auto const loaded = CamDataInfo::load(written(info).table(), "");
    EXPECT_EQ(loaded->timestamp, info.timestamp);
    EXPECT_EQ(loaded->integration_time, 7.5);
    EXPECT_EQ(loaded->gain, 2.0);
    EXPECT_EQ(loaded->bit_depth, 12);
    EXPECT_EQ(loaded->width, 640);
    EXPECT_EQ(loaded->height, 480);
    EXPECT_EQ(loaded->sensor_info, "IMX");
    EXPECT_EQ(loaded->driver, "Baumer2");
    EXPECT_EQ(loaded->user_field, "left");
    EXPECT_EQ(loaded->averages, 255);
    EXPECT_EQ(loaded->raw_frame_id, -5);
    EXPECT_EQ(loaded->pixel_format, "Mono12");
    EXPECT_TRUE(loaded->binning);

    // An untouched object has one average; the field is left out of the table and still reads back
    // as 1.
    CamDataInfo const single;
    auto const buffer = written(single);
    EXPECT_FALSE(test::field_stored(buffer.table(), fb::CamDataInfo::VT_AVERAGES));
    EXPECT_EQ(CamDataInfo::load(buffer.table(), "")->averages, 1);
    EXPECT_EQ(single.getDataPersistancy(), 0);
}

}  // namespace
}  // namespace vexlar::data
