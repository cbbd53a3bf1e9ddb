/*
 * Checks the smaller items of a measurement: text, processed cubes, references to other
 * recordings, and the dates they carry. Items are serialised by a shared helper that verifies the
 * bytes, then read either through the raw table or through the item's own load function. Other
 * tests build tables by hand to reach values and gaps that are not written in the normal way.
 */
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/ReferenceData.h"
#include "vexlar/data/StringData.h"

#include <gtest/gtest.h>

namespace vexlar::data {
namespace {

using namespace std::chrono_literals;

// Owns the serialised bytes. Pointers obtained from element lead into them and must not outlive
// this object.
struct finished {
    std::vector<uint8_t> bytes;
    fb::DataVectorElement const* element() const { return flatbuffers::GetRoot<fb::DataVectorElement>(bytes.data()); }
};

// Accepts an item through its base class and wraps it as a vector element. The null passed to the
// verifier means that no file identifier is expected.
finished written(IData const& item) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(item.write(builder, false, "_key", "folder/name"));
    finished result{{builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()}};
    flatbuffers::Verifier verifier(result.bytes.data(), result.bytes.size());
    EXPECT_TRUE(verifier.VerifyBuffer<fb::DataVectorElement>(nullptr));
    return result;
}

time_point const capture_time{1'700'000'123'456'789'123ns};
time_point const on_file{1'700'000'123'456'000'000ns};  // kept to the millisecond

TEST(foreign_delete, releasing_null_does_nothing) { EXPECT_NO_THROW(ForeignDelete::static_release(nullptr)); }

TEST(string_data, writes_its_text_and_tells_its_persistence) {
    StringData const text("comment");
    auto const buffer = written(text);
    EXPECT_EQ(buffer.element()->data_type(), fb::Data_StringData);
    EXPECT_EQ(buffer.element()->data_as_StringData()->text()->str(), "comment");
    EXPECT_EQ(text.getDataPersistancy(), 0);
    // The second argument switches persistence off, which is reported as 1, while 0 means
    // persistent.
    EXPECT_EQ(StringData("x", false).getDataPersistancy(), 1);
}

TEST(proc_data_gen, round_trips_its_cube) {
    auto array = GenericData<float>::create(1, 2, 3, {0, false, std::nullopt, true});
    array->at(0, 1, 2) = 2.5f;
    // The three wavelengths match the three channels of the array, and freezing supplies the
    // read-only array that the cube holds.
    auto const cube = std::make_shared<Cube const>(
        std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{450, 500, 550}), array->freeze(), 2, 12);
    ProcDataGen const item(cube);
    EXPECT_EQ(item.getDataPersistancy(), 1);
    // The cube reports columns, rows, channels, so an array made with 1 row and 2 columns gives 2,
    // 1, 3.
    EXPECT_EQ(std::vector<uint64_t>(cube->size(), cube->size() + 3), (std::vector<uint64_t>{2, 1, 3}));
    auto const buffer = written(item);
    ASSERT_EQ(buffer.element()->data_type(), fb::Data_ProcDataGen);
    auto const loaded = ProcDataGen::load(buffer.element()->data_as_ProcDataGen(), "")->get_const_cube();
    EXPECT_EQ(*loaded->wavelengths, *cube->wavelengths);
    EXPECT_EQ(loaded->capture_mode, 2);
    EXPECT_EQ(loaded->bit_depth, 12);
    EXPECT_EQ(std::dynamic_pointer_cast<GenericData<float const> const>(loaded->data)->at(0, 1, 2), 2.5f);

    auto const copy = item.copy();
    // The copy has to be deep: neither the array's memory nor the wavelength list may be shared
    // with the original.
    EXPECT_NE(copy->get_const_cube()->data->getMemory(), cube->data->getMemory());
    EXPECT_NE(copy->get_const_cube()->wavelengths, cube->wavelengths);
    IData const& as_item = item;
    // Code that holds only the base type can reach the cube by a cast, and gets the same object
    // rather than a copy.
    EXPECT_EQ(dynamic_cast<IProcData const&>(as_item).get_const_cube(), cube);
}

TEST(cube, keeps_the_low_16_bits_of_a_stored_bit_depth_and_needs_an_array) {
    flatbuffers::FlatBufferBuilder builder;
    auto const array = GenericData<uint8_t>::create(1, 1, 1, MemoryFactory::FactoryArgs{});
    auto const data = array->write_type(builder, false, "", "");
    // A depth of 70000 does not fit 16 bits; 70000 - 65536 = 4464 is what loading must return.
    builder.Finish(fb::CreateCube(builder, builder.CreateVector(std::vector<uint32_t>{1}), data, 0, 70000));
    EXPECT_EQ(Cube::load(flatbuffers::GetRoot<fb::Cube>(builder.GetBufferPointer()), "")->bit_depth, 4464);
    // A cube without an array can be constructed, so the missing array is caught only on writing.
    EXPECT_THROW(ProcDataGen(std::make_shared<Cube const>(nullptr, nullptr)).write(builder, false, "", ""),
                 common::exception_invalid_state);
}

TEST(measurement_reference, is_looked_for_in_the_calibration_folder_beside_the_reader) {
    MeasurementRefData const reference("dark", "/stored/folder", capture_time);
    auto const buffer = written(reference);
    auto const* table = buffer.element()->data_as_MeasurementRef();
    EXPECT_EQ(table->folder()->str(), "/stored/folder");
    // A reference to a measurement has no index of its own, which is stored as -1.
    EXPECT_EQ(table->index(), -1);

    struct case_t {
        std::string path, folder;
    };
    // The path is the reader's own, so its last two parts are dropped and Calibration is appended:
    // /data/run1/m1/m1 gives /data/run1/Calibration. Backslashes also count as separators,
    // although the joining one is a slash. A bare name leaves just Calibration, and only an empty
    // path keeps the stored folder.
    for (auto const& [path, folder] :
         {case_t{"/data/run1/m1/m1", "/data/run1/Calibration"}, case_t{"C:\\data\\m1\\m1", "C:\\data/Calibration"},
          case_t{"m1", "Calibration"}, case_t{"", "/stored/folder"}}) {
        auto const loaded = MeasurementRefData::load(table, path);
        EXPECT_EQ(loaded->get_path(), folder) << path;
        EXPECT_EQ(loaded->get_name(), "dark");
        EXPECT_EQ(loaded->get_capture_time(), on_file);
    }
}

TEST(session_reference, writes_its_index_and_refuses_one_the_file_cannot_hold) {
    SessionRefData const reference("white", "/s/session.vx3s", capture_time, 3);
    auto const buffer = written(reference);
    // Unlike a measurement reference, this one takes the given path unchanged in place of the
    // stored one.
    auto const loaded = SessionRefData::load(buffer.element()->data_as_MeasurementRef(), "/elsewhere.vx3s");
    EXPECT_EQ(loaded->get_index(), 3);
    EXPECT_EQ(loaded->get_path(), "/elsewhere.vx3s");
    EXPECT_EQ(loaded->getDataPersistancy(), 0);
    flatbuffers::FlatBufferBuilder builder;
    // 2^31 is one past the largest signed 32-bit number, so it must be refused and not wrapped to
    // a negative index.
    EXPECT_THROW(SessionRefData("w", "p", capture_time, int64_t{1} << 31).write(builder, false, "", ""),
                 common::exception_invalid_argument);
}

TEST(references, order_by_name_path_time_and_index) {
    // The name decides before the path: "a" sorts first although its path "z" is the later one.
    EXPECT_LT(MeasurementRefData("a", "z", capture_time), MeasurementRefData("b", "a", capture_time));
    // In memory even a single nanosecond counts, though a stored time would lose it.
    EXPECT_LT(MeasurementRefData("a", "a", capture_time), MeasurementRefData("a", "a", capture_time + 1ns));
    EXPECT_EQ(MeasurementRefData("a", "a", capture_time), MeasurementRefData("a", "a", capture_time));
    EXPECT_LT(SessionRefData("a", "a", capture_time, 1), SessionRefData("a", "a", capture_time, 2));
    EXPECT_FALSE(SessionRefData("a", "a", capture_time, 1) == SessionRefData("a", "a", capture_time, 2));
}

TEST(date_time, absent_fields_read_as_their_defaults) {
    flatbuffers::FlatBufferBuilder builder;
    // The hour 0 is given explicitly because an absent hour reads as 12, which would miss the
    // epoch by half a day.
    builder.Finish(fb::CreateDateTime(builder, 1, 1, 1970, 0));
    EXPECT_EQ(read_date_time(flatbuffers::GetRoot<fb::DateTime>(builder.GetBufferPointer())), time_point{});
    flatbuffers::FlatBufferBuilder empty;
    empty.Finish(fb::DateTimeBuilder(empty).Finish());
    // Without fields the year is 0, which nanoseconds since 1970 cannot hold.
    EXPECT_THROW(read_date_time(flatbuffers::GetRoot<fb::DateTime>(empty.GetBufferPointer())),
                 common::exception_corrupted_data);
    flatbuffers::FlatBufferBuilder normalised;
    // Day 0 is the last day of the previous month; hour absent reads as 12.
    fb::DateTimeBuilder fields(normalised);
    fields.add_year(2024);
    fields.add_month(3);
    fields.add_day(0);
    normalised.Finish(fields.Finish());
    EXPECT_EQ(read_date_time(flatbuffers::GetRoot<fb::DateTime>(normalised.GetBufferPointer())),
              time_point{std::chrono::sys_days{std::chrono::year{2024} / 2 / 29}} + 12h);
}

}  // namespace
}  // namespace vexlar::data
