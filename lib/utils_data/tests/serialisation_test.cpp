/*
 * Checks that arrays come back unchanged after being written to a FlatBuffer, with their bytes
 * either inside the buffer as a blob or in a TIFF file beside it. The round trips fill an array,
 * write and verify the buffer, let GenericDataFactory build an array from its table, and compare
 * the two byte for byte. The other tests cover what the writer refuses, blobs with bad contents
 * that are built by hand, the file ending .tif, and the setting that turns TIFF compression off.
 */
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/GenericDataFactory.h"

#include "hspex_test/capturing_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace vexlar::data {
namespace {

MemoryFactory::FactoryArgs const host{0, false, std::nullopt, false};

// Gives the running test an empty folder of its own. Each call empties it again, so a test calls
// this once and keeps the result. It must run inside a test, as current_test_info() is null
// elsewhere. A typed suite's name holds a slash, as in array_round_trip/0, so several levels may
// have to be created.
std::filesystem::path scratch_folder() {
    auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto folder = std::filesystem::temp_directory_path() / "hspex_serialisation" /
                  (std::string(test->test_suite_name()) + "." + test->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// The finished buffer of one array element, verified as a reader would.
std::vector<uint8_t> written(IData const& item, bool fragmented, std::string const& suffix, std::string const& prefix) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(item.write(builder, fragmented, suffix, prefix));
    // The builder frees its memory on return, so the bytes are copied out.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// The returned table points into the buffer, which must outlive it. The checks are EXPECT because
// gtest's ASSERT macros only work in functions that return void.
fb::GenericData_type const* array_table(std::vector<uint8_t> const& buffer) {
    flatbuffers::Verifier verifier(buffer.data(), buffer.size());
    EXPECT_TRUE(verifier.VerifyBuffer<fb::DataVectorElement>(nullptr));
    auto const* element = flatbuffers::GetRoot<fb::DataVectorElement>(buffer.data());
    EXPECT_EQ(element->data_type(), fb::Data_GenericData_type);
    return element->data_as_GenericData_type();
}

// Most types come back as themselves, but int32_t, int64_t and char come back as the unsigned type
// of the same width. Their bytes stay the same; only the element type differs.
template <class Written, class Read>
struct element_pair {
    using written = Written;
    using read = Read;  // the type a reader builds back
};

template <class Pair>
class array_round_trip : public ::testing::Test {
protected:
    // Fills 2 x 3 x 2 elements with a byte pattern: index 0 gives 1, index 1 gives 38, index 7
    // gives 260, cut to 4. As 37 is odd, no value repeats within 256 bytes, and the largest
    // sample, of double, has 96. A swapped or shifted byte therefore shows.
    std::shared_ptr<GenericData<typename Pair::written>> sample() {
        auto array = GenericData<typename Pair::written>::create(2, 3, 2, host, true);
        auto* bytes = static_cast<uint8_t*>(array->getMemory()->get_mutable());
        for (std::size_t index = 0; index < array->totalBytes(); ++index)
            bytes[index] = static_cast<uint8_t>(index * 37 + 1);
        return array;
    }

    void expect_same(IGenericData const& original, std::shared_ptr<IGenericData const> const& loaded) {
        // The cast succeeds only for the exact element type, so it checks the type the loader
        // chose.
        ASSERT_NE(std::dynamic_pointer_cast<GenericData<typename Pair::read const> const>(loaded), nullptr);
        EXPECT_EQ(std::vector<uint64_t>(loaded->size(), loaded->size() + 3),
                  std::vector<uint64_t>(original.size(), original.size() + 3));
        // Must stop here on a mismatch, as memcmp below reads the original's length from both
        // arrays. Comparing bytes also works where the pattern happens to form a NaN.
        ASSERT_EQ(loaded->totalBytes(), original.totalBytes());
        EXPECT_EQ(0, std::memcmp(loaded->get_const_anonymous(), original.get_const_anonymous(), original.totalBytes()));
        EXPECT_EQ(loaded->getDataPersistancy(), 0);
    }
};

using element_pairs =
    ::testing::Types<element_pair<uint8_t, uint8_t>, element_pair<uint16_t, uint16_t>, element_pair<uint32_t, uint32_t>,
                     element_pair<uint64_t, uint64_t>, element_pair<int8_t, int8_t>, element_pair<int16_t, int16_t>,
                     element_pair<int32_t, uint32_t>, element_pair<int64_t, uint64_t>, element_pair<float, float>,
                     element_pair<double, double>, element_pair<char, uint8_t>>;
TYPED_TEST_SUITE(array_round_trip, element_pairs);

TYPED_TEST(array_round_trip, as_blob) {
    auto const array = this->sample();
    auto const buffer = written(*array, false, "_cube", "unused");
    auto const* table = array_table(buffer);
    ASSERT_EQ(table->data_type(), fb::GenericData_GenericData_blob);
    // No such folder is needed: the blob carries the bytes itself.
    auto const loaded = GenericDataFactory::load(table, "/nowhere/m1");
    this->expect_same(*array, loaded);
    EXPECT_TRUE(loaded->get_forceNoFragment());
    EXPECT_EQ(loaded->getMemoryType(), 2);  // CUDA memory while CUDA is in use
}

TYPED_TEST(array_round_trip, as_tiff_side_file) {
    auto const folder = scratch_folder().string() + "/";
    auto const array = this->sample();
    // sample() sets this flag, which would keep the array in the buffer even when a fragmented
    // write is asked for.
    array->set_forceNoFragment(false);
    auto const buffer = written(*array, true, "_cube", folder + "m1");
    auto const* table = array_table(buffer);
    ASSERT_EQ(table->data_type(), fb::GenericData_GenericData_fragmented);
    // The table stores only the suffix. The loader puts its own prefix before it, so it must be
    // given the same folder and "m1" as the writer.
    EXPECT_EQ(table->data_as_GenericData_fragmented()->file_name()->str(), "_cube");
    EXPECT_TRUE(std::filesystem::exists(folder + "m1_cube.tiff"));
    auto const loaded = GenericDataFactory::load(table, folder + "m1");
    this->expect_same(*array, loaded);
    EXPECT_FALSE(loaded->get_forceNoFragment());
    EXPECT_EQ(loaded->getMemoryType(), 0);
}

TEST(array_writing, force_no_fragment_keeps_an_item_in_the_buffer) {
    auto const array = GenericData<uint8_t>::create(1, 1, 1, host, true);
    // The temporary buffer lives until the end of the full expression, so the table is still valid
    // when its type is read.
    EXPECT_EQ(array_table(written(*array, true, "_x", "/nonexistent/"))->data_type(), fb::GenericData_GenericData_blob);
}

TEST(array_writing, refuses_other_layouts_and_failed_side_files) {
    auto const permuted = GenericData<uint8_t>::create(1, 2, 1, host, false, MemoryLayout::columns_rows_channels);
    for (bool const fragmented : {false, true}) {
        try {
            // The folder exists, so the layout alone can cause the refusal, with or without a side
            // file.
            written(*permuted, fragmented, "_x", scratch_folder().string() + "/m");
            ADD_FAILURE();
        } catch (common::exception_implementation_error const& error) {
            EXPECT_EQ(get_msgid(error.message), "memory layout cannot be exported");
        }
    }
    hspex_test::scoped_capture capture;
    // Without the last argument the array may go to a side file, so the write reaches the missing
    // folder.
    auto const array = GenericData<uint8_t>::create(1, 1, 1, host);
    EXPECT_THROW(written(*array, true, "_x", "/nonexistent/folder/m"), common::exception_filesystem);
    auto const texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Could not write TIFF file '/nonexistent/folder/m_x.tiff'."),
              texts.end());
}

// A blob table written by hand, for inputs the library's own writer never makes.
std::vector<uint8_t> blob_buffer(uint8_t bytes_per_element, std::vector<uint32_t> const& dims, std::size_t data_bytes,
                                 uint8_t blob_type) {
    flatbuffers::FlatBufferBuilder builder;
    std::vector<uint8_t> const data(data_bytes, 1);
    // FlatBuffers needs children finished before their parent: first the vectors, then the blob,
    // the array and the element. The cast passes any type number through as it stands.
    auto const blob =
        fb::CreateGenericData_blob(builder, bytes_per_element, builder.CreateVector(dims), builder.CreateVector(data),
                                   static_cast<fb::Data_blob_type>(blob_type));
    auto const array = fb::CreateGenericData_type(builder, fb::GenericData_GenericData_blob, blob.Union());
    builder.Finish(fb::CreateDataVectorElement(builder, fb::Data_GenericData_type, array.Union()));
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

TEST(array_reading, refuses_bad_blobs) {
    struct case_t {
        std::vector<uint8_t> buffer;
        std::string error;  // message id
        // The last lines logged, in order; an empty list leaves the log unchecked.
        std::vector<std::string> logged;
    };
    // Each blob is meant to fail for one reason. With 3 bytes per element, 2 elements do take 6
    // bytes, so only the depth is wrong; likewise 0 bytes match a depth of 0. The last two have
    // two dimensions instead of three, and 2 x 2 x 1 elements of 2 bytes, which need 8 bytes but
    // get 4.
    std::vector<case_t> const cases{
        {blob_buffer(2, {2, 1, 1}, 4, 7),
         "invalid argument exception",
         {"Failed to load data from '/data/m1', unsupported format"}},
        {blob_buffer(3, {2, 1, 1}, 6, 1), "corrupted data exception", {"Unsupported bit depth"}},
        {blob_buffer(0, {2, 1, 1}, 0, 1), "corrupted data exception", {"Unsupported bit depth"}},
        {blob_buffer(2, {2, 1}, 4, 1), "corrupted data exception", {}},
        {blob_buffer(2, {2, 2, 1}, 4, 1), "corrupted data exception", {}},
    };
    auto const previous = get_global_loglevel();
    // The level is global, so it is put back after the loop for the tests that follow.
    set_global_loglevel(common::level::debug);
    for (auto const& each : cases) {
        hspex_test::scoped_capture capture;
        try {
            GenericDataFactory::load(array_table(each.buffer), "/data/m1");
            ADD_FAILURE() << each.error;
        } catch (common::exception_base const& error) {
            EXPECT_EQ(get_msgid(error.message), each.error);
        }
        // Settings read on first use may log before; the reader's own lines come last.
        auto const texts = capture.texts();
        // Guards the subtraction below, which would otherwise step before the first line.
        ASSERT_GE(texts.size(), each.logged.size());
        EXPECT_EQ(std::vector<std::string>(texts.end() - static_cast<std::ptrdiff_t>(each.logged.size()), texts.end()),
                  each.logged);
    }
    set_global_loglevel(previous);
}

TEST(array_reading, gives_nothing_without_an_array_and_finds_tif_files) {
    EXPECT_EQ(GenericDataFactory::load(nullptr, ""), nullptr);
    auto const folder = scratch_folder().string() + "/";
    auto const array = GenericData<uint16_t>::create(2, 2, 1, host);
    array->save_raw(folder + "m", "_a");
    // save_raw writes .tiff; after the renaming, load_raw can only succeed by trying .tif as well.
    std::filesystem::rename(folder + "m_a.tiff", folder + "m_a.tif");
    EXPECT_EQ(GenericDataFactory::load_raw(folder + "m", "_a")->length(), 4u);
    EXPECT_THROW(GenericDataFactory::load_raw(folder + "m", "_missing"), common::exception_file_not_found);
}

}  // namespace
}  // namespace vexlar::data

#include "vexlar/common/settings_file.hpp"
#include "hspex_test/fresh_process.hpp"

#include <tiffio.h>

namespace vexlar::data {
namespace {

uint16_t compression_of(std::string const& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    // 0 is neither COMPRESSION_NONE (1) nor COMPRESSION_LZW (5), so a tag that was not read fails
    // both checks.
    uint16_t compression = 0;
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFClose(tiff);
    return compression;
}

TEST(side_files, are_compressed_unless_the_settings_say_otherwise) {
    // The switch is read once per process: the fresh process must see it before any side file is written.
    auto const folder = scratch_folder().string() + "/";
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance("").force_property("file_compression", "false");
        GenericData<uint8_t>::create(2, 2, 3, host)->save_raw(folder + "m", "_plain");
        EXPECT_EQ(compression_of(folder + "m_plain.tiff"), COMPRESSION_NONE);
    });
    // The property was forced in the fresh process only, so the default applies here.
    GenericData<uint8_t>::create(2, 2, 3, host)->save_raw(folder + "m", "_lzw");
    EXPECT_EQ(compression_of(folder + "m_lzw.tiff"), COMPRESSION_LZW);
}

}  // namespace
}  // namespace vexlar::data
