/*
 * Checks ExpressionData, the result object that expression nodes hand on: how it takes over a
 * cube, compares, copies, serialises and saves itself. Built from a cube, it shares a writable
 * float array but copies a read-only one, so a write through the result reaches the cube only in
 * the first case. The wavelength list follows a rule of its own: it may be shared between results,
 * yet setting it on one leaves the others alone. result_of builds the float and byte results for
 * the comparisons and the output tests.
 */
#include "vexlar/userplugin/expression_data.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/fresh_process.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using hspex_test::array_of;
using hspex_test::values_of;
using wavelength_list = std::vector<uint32_t>;

// Takes the array as a pointer to const, so that writable, frozen and null arrays all fit.
data::Cube cube_of(std::shared_ptr<data::IGenericData const> array, wavelength_list wavelengths) {
    return data::Cube(std::make_shared<wavelength_list>(std::move(wavelengths)), std::move(array));
}

TEST(expression_data, shares_a_writable_float_cube_and_copies_its_wavelengths) {
    auto const array = array_of<float>({1, 2, 3, 4, 5, 6}, 1, 2);
    auto const cube = cube_of(array, {500, 600});
    ExpressionData<float> result(&cube);
    // Pointer equality: the result holds the cube's own array, which the write below then
    // confirms.
    EXPECT_EQ(result.get_array(), array);
    result.get_array()->get_data()[0] = 42;
    EXPECT_EQ(values_of<float>(*cube.data)[0], 42);
    EXPECT_EQ(result.get_wavelengths(), (wavelength_list{500, 600}));
    // Replaces the result's list only; the cube must still report its two wavelengths.
    result.set_wavelengths({1});
    EXPECT_EQ(*cube.wavelengths, (wavelength_list{500, 600}));
}

// Copies a read-only float cube and tells the kind of memory the copy took.
int32_t memory_kind_of_a_read_only_cube_copy() {
    // The writable handle is kept so that the source can still be compared after the copy has been
    // changed.
    auto const array = array_of<float>({1, 2, 3, 4, 5, 6}, 2);
    auto const cube = cube_of(array->freeze(), {500});
    ExpressionData<float> result(&cube);
    EXPECT_NE(result.get_gendata()->getMemory(), array->getMemory());
    EXPECT_EQ(values_of<float>(*result.get_gendata()), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Writing to the copy must leave the source's first element at 1.
    result.get_array()->get_data()[0] = 42;
    EXPECT_EQ(values_of<float>(*array)[0], 1);
    return result.get_gendata()->getMemoryType();
}

TEST(expression_data, copies_a_read_only_float_cube_into_optimised_memory_while_cuda_is_in_use) {
    EXPECT_EQ(memory_kind_of_a_read_only_cube_copy(), hspex_test::optimised_memory);
}

// The setting is forced in a process of its own, so the other tests keep the device.
TEST(expression_data, copies_a_read_only_float_cube_into_host_memory_without_a_device) {
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance("").force_property("force_gpu_mode", "false");
        EXPECT_EQ(memory_kind_of_a_read_only_cube_copy(), hspex_test::host_memory);
    });
}

TEST(expression_data, refuses_cubes_of_other_element_types) {
    // A frozen array, a writable one and none at all: each ends in the same cast error, so a
    // missing array needs no separate handling by the caller.
    std::shared_ptr<data::IGenericData const> const arrays[] = {array_of<uint16_t>({1, 2})->freeze(),
                                                                array_of<uint8_t>({1, 2}), nullptr};
    for (auto const& array : arrays) {
        auto const cube = cube_of(array, {});
        try {
            ExpressionData<float> result(&cube);
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << "built";
        } catch (common::exception_cast_error const& error) {
            EXPECT_EQ(get_msgid(error.message), "Unsupported data type for user-plugin!");
        }
    }
}

std::shared_ptr<IExpressionData> result_of(uint64_t columns, uint64_t rows, uint64_t channels, bool bytes,
                                           wavelength_list wavelengths = {}) {
    // The order of the dimensions is columns, rows, channels.
    std::array<uint64_t, 3> const dims{columns, rows, channels};
    std::shared_ptr<IExpressionData> result;
    if (bytes)
        result = std::make_shared<ExpressionData<uint8_t>>(
            data::GenericData<uint8_t>::create(dims.data(), data::MemoryFactory::host_args()));
    else
        result = std::make_shared<ExpressionData<float>>(dims.data(), true);
    result->set_wavelengths(std::move(wavelengths));
    return result;
}

TEST(expression_data, refuses_to_wrap_no_array) {
    EXPECT_THROW(ExpressionData<uint8_t>(std::shared_ptr<data::GenericData<uint8_t>>()),
                 common::exception_invalid_argument);
}

// Element type and all three dimensions must match. Of the wavelengths, the left list has to be a
// prefix of the right one: {500, 600} equals {500, 600, 700} but not the other way round, and an
// empty left list matches any right one. Swapping the operands can therefore change the answer.
TEST(expression_data, equality_compares_the_format_not_the_values) {
    struct equality_case {
        std::shared_ptr<IExpressionData> left, right;
        bool equal;
    };
    equality_case const cases[] = {
        {result_of(10, 20, 3, false), result_of(10, 20, 3, true), false},
        {result_of(10, 20, 3, false), result_of(10, 20, 3, false), true},
        {result_of(10, 20, 3, false), result_of(11, 20, 3, false), false},
        {result_of(10, 20, 3, false), result_of(10, 21, 3, false), false},
        {result_of(10, 20, 3, false), result_of(10, 20, 2, false), false},
        {result_of(2, 1, 3, false, {500, 600}), result_of(2, 1, 3, false, {500, 600, 700}), true},
        {result_of(2, 1, 3, false, {500, 600, 700}), result_of(2, 1, 3, false, {500, 600}), false},
        {result_of(2, 1, 3, false, {500, 600}), result_of(2, 1, 3, false, {500, 601}), false},
        {result_of(2, 1, 3, false), result_of(2, 1, 3, false, {500}), true},
    };
    // The index is printed on failure because the cases carry no name.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(*cases[i].left == *cases[i].right, cases[i].equal) << "case " << i;
}

TEST(expression_data, a_copy_lies_in_host_memory_and_shares_the_list_until_it_sets_its_own) {
    std::array<uint64_t, 3> const dims{2, 1, 1};
    ExpressionData<float> source(dims.data(), false);
    // The source must lie in another kind of memory than the copy, or the check for host memory
    // below would prove nothing.
    ASSERT_EQ(source.get_gendata()->getMemoryType(), hspex_test::optimised_memory);
    source.get_array()->get_data()[0] = 1.5F;
    source.get_array()->get_data()[1] = -2;
    source.set_wavelengths({500});
    auto const copied = source.copy();
    EXPECT_EQ(copied->get_gendata()->getMemoryType(), hspex_test::host_memory);
    EXPECT_EQ(values_of<float>(*copied->get_gendata()), (std::vector<float>{1.5F, -2}));
    // Compares addresses, not contents: right after the copy both refer to one and the same list.
    EXPECT_EQ(&copied->get_wavelengths(), &source.get_wavelengths());
    // Setting a list gives the copy its own, so the source still has 500.
    copied->set_wavelengths({1});
    EXPECT_EQ(copied->get_wavelengths(), (wavelength_list{1}));
    EXPECT_EQ(source.get_wavelengths(), (wavelength_list{500}));
}

TEST(expression_data, is_never_exported_and_writes_itself_as_its_array) {
    auto const floats = result_of(3, 2, 1, false, {500});
    auto const bytes = result_of(3, 2, 3, true);
    EXPECT_EQ(floats->getDataPersistancy(), 2);
    EXPECT_EQ(bytes->getDataPersistancy(), 2);
    // The size of one element, not of the whole array: 4 for float, 1 for uint8_t.
    EXPECT_EQ(floats->bytes(), 4U);
    EXPECT_EQ(bytes->bytes(), 1U);
    // 3 columns × 2 rows × 3 channels = 18.
    EXPECT_EQ(bytes->length(), 18U);
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(floats->write(builder, false, "_view", "view"));
    auto const* element = flatbuffers::GetRoot<data::fb::DataVectorElement>(builder.GetBufferPointer());
    // The union type is checked before the typed access, which gives null for a different type.
    EXPECT_EQ(element->data_type(), data::fb::Data_GenericData_type);
    EXPECT_NE(element->data_as_GenericData_type(), nullptr);
}

// Returns what the tiffdump tool prints for the file, or an empty text if the pipe cannot be
// opened; the searches in the test then fail.
std::string tiffdump(std::filesystem::path const& file) {
    std::string text;
    // pclose as the deleter closes the pipe on each return; unique_ptr does not call it for a null
    // pointer. The single quotes keep a path with blanks in one piece.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("tiffdump '" + file.string() + "'").c_str(), "r"), ::pclose);
    if (!pipe) return text;
    // fgets reads at most 255 characters at a time, so a longer line arrives in pieces that are
    // joined again.
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) text += chunk.data();
    return text;
}

TEST(expression_data, saves_raw_to_the_plain_concatenation_of_path_name_and_extension) {
    auto const folder = std::filesystem::temp_directory_path() / "raw";
    std::filesystem::create_directories(folder);
    auto const result = result_of(3, 2, 1, false);
    // The path is used as a mere prefix, so the caller has to supply the closing slash.
    result->save_raw(folder.string() + "/", "view");
    auto const dump = tiffdump(folder / "view.tiff");
    // The tags show that the values are stored unscaled as 32-bit samples in floating-point format
    // (3), with LZW compression (5).
    EXPECT_NE(dump.find("BitsPerSample (258) SHORT (3) 1<32>"), std::string::npos) << dump;
    EXPECT_NE(dump.find("SampleFormat (339) SHORT (3) 1<3>"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Compression (259) SHORT (3) 1<5>"), std::string::npos) << dump;
    // Without the slash, the folder's name and the file's name run together: raw and view give
    // rawview.tiff beside the folder, not inside it.
    result->save_raw(folder.string(), "view");
    EXPECT_TRUE(std::filesystem::exists(folder.string() + "view.tiff"));
}

}  // namespace
}  // namespace vexlar::userplugin
