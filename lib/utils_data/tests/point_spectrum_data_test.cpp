/*
 * Checks that a point spectrum survives writing and loading, and that bad input is refused both in
 * the constructor and in load. The round trip goes through write, which wraps the spectrum in a
 * DataVectorElement. The other load cases build the bare table by hand and reach it with table_of,
 * which lets them store values the class itself couldn't hold.
 */
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/PointSpectrumData.h"

#include "flatbuffer_fields.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vexlar::data {
namespace {

// The builder has to be finished first, and the table points into its buffer, so it is valid only
// while the builder lives.
fb::PointSpectrumData const* table_of(flatbuffers::FlatBufferBuilder& builder) {
    return flatbuffers::GetRoot<fb::PointSpectrumData>(builder.GetBufferPointer());
}

TEST(point_spectrum_data, round_trips_exactly) {
    PointSpectrumData const spectrum({400, 500}, {0.5f, 0.25f}, 0.0, 0.0);
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(spectrum.write(builder, false, "", ""));
    auto const* table =
        flatbuffers::GetRoot<fb::DataVectorElement>(builder.GetBufferPointer())->data_as_PointSpectrumData();
    // Zero is the default of these fields, so FlatBuffers leaves them out, and load has to give
    // 0.0 back for absent fields.
    EXPECT_FALSE(test::field_stored(table, fb::PointSpectrumData::VT_EXPOSURE_TIME));
    EXPECT_FALSE(test::field_stored(table, fb::PointSpectrumData::VT_LOAD_LEVEL));
    auto const loaded = PointSpectrumData::load(table, "");
    EXPECT_EQ(loaded->get_wavelengths(), (std::vector<uint32_t>{400, 500}));
    EXPECT_EQ(loaded->get_values(), (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(loaded->get_exposure_time(), 0.0);
    EXPECT_EQ(loaded->get_load_level(), 0.0);
    EXPECT_EQ(spectrum.getDataPersistancy(), 0);
}

TEST(point_spectrum_data, rounds_stored_wavelengths_and_refuses_impossible_ones) {
    struct wavelength_case {
        double stored;
        std::optional<uint32_t> expected;
    };
    // Wavelengths are stored as doubles but held as uint32_t: 499.5 rounds up to 500, while a
    // negative number, one beyond the 32-bit range and NaN are refused.
    for (auto const& [stored, expected] : std::vector<wavelength_case>{
             {499.6, 500}, {499.5, 500}, {-1.0, std::nullopt}, {1e12, std::nullopt}, {std::nan(""), std::nullopt}}) {
        flatbuffers::FlatBufferBuilder builder;
        builder.Finish(fb::CreatePointSpectrumData(builder, builder.CreateVector(std::vector<double>{stored}),
                                                   builder.CreateVector(std::vector<double>{1e300})));
        if (expected) {
            auto const loaded = PointSpectrumData::load(table_of(builder), "");
            EXPECT_EQ(loaded->get_wavelengths().front(), *expected);
            // The stored 1e300 is too large for a float and becomes infinity; unlike a bad
            // wavelength, it is not an error.
            EXPECT_TRUE(std::isinf(loaded->get_values().front()));
        } else {
            EXPECT_THROW(PointSpectrumData::load(table_of(builder), ""), common::exception_corrupted_data) << stored;
        }
    }
}

TEST(point_spectrum_data, refuses_lists_of_different_lengths) {
    try {
        PointSpectrumData const spectrum({400, 500, 600}, {1.0f, 2.0f}, 1.0, 1.0);
        ADD_FAILURE();
    } catch (common::exception_invalid_value const& error) {
        EXPECT_EQ(get_msgid(error.message), "Element count mismatch");
    }
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(fb::CreatePointSpectrumData(builder, builder.CreateVector(std::vector<double>{400, 500}),
                                               builder.CreateVector(std::vector<double>{1})));
    // Both wavelengths are valid here, so the refusal comes from two wavelengths meeting one
    // value. It is the constructor's error type, not exception_corrupted_data.
    EXPECT_THROW(PointSpectrumData::load(table_of(builder), ""), common::exception_invalid_value);
}

}  // namespace
}  // namespace vexlar::data
