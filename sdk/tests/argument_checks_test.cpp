// Arguments outside their range through the C interface: a value that an argument's enumeration does not
// have, an index past the end, a length that no buffer can have. Each is refused with -1 and a text that
// says why (the refusal's own text, or one that names the argument and the function), in English and, from
// the catalogues, in German; the soft results that the interface keeps (-20 for a dropped frame or a
// reference that is not there) stay as they are.
#include "error_handler.hpp"
#include "last_error.hpp"

#include "hspex.h"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar;

namespace {

// The example's session file: a dark reference and the frames 0, 1 and 3, frame 2 dropped
// (examples/make_sample_session.cpp). Read from a copy, so that the checked-in file is never opened.
std::filesystem::path const sample =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "examples" / "sample_session.vx3s";

std::size_t const impossible_length = static_cast<std::size_t>(PTRDIFF_MAX) + 1;

std::wstring ausserhalb(std::wstring const& name, std::wstring const& function) {
    return L"Eingabe '" + name + L"' liegt außerhalb des gültigen Bereichs in Funktion: " + function;
}

struct argument_case {
    std::string call;  // what is called, for the failure trace
    std::function<int()> run;
    int status;
    std::string error;    // the last error afterwards; "marker" when the call leaves it
    std::wstring german;  // the same, read through the German catalogue
};

class ArgumentChecks : public ::testing::Test {
protected:
    void SetUp() override {
        // One copy per test and process: the tests may run side by side.
        std::string const test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        copy = std::filesystem::temp_directory_path() /
               ("hspex_sdk_argument_checks_" + test + "_" + std::to_string(getpid()) + ".vx3s");
        std::filesystem::copy_file(sample, copy, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(hspex_session_file_load(copy.c_str(), &session), status_ok) << last_error();
        ASSERT_EQ(hspex_session_file_get_mesu(session, 0, session_item_frames, &mesu), status_ok) << last_error();
        ASSERT_EQ(hspex_measurement_get_data_count(mesu, &keys), status_ok);
        ASSERT_GT(keys, 1);
    }
    void TearDown() override {
        free_read();
        hspex_measurement_free(&mesu);
        hspex_session_file_free(&session);
        std::filesystem::remove(copy);
    }

    // Every refusal, and the neighbouring values that are still taken, as call, status and last error.
    std::vector<argument_case> cases() {
        int const s = session, m = mesu, count = keys;
        auto get_string = [m](char const* key, std::size_t length) {
            return [m, key, length] {
                std::vector<char> buffer(16, 'x');
                return hspex_measurement_get_data_string(m, key, length, buffer.data());
            };
        };
        auto clear_reference = [m](int type) {
            return [m, type] { return hspex_measurement_clear_implicit_reference(m, type); };
        };
        auto data_info = [m](int index) {
            return [m, index] {
                char key[256];
                int type = 0;
                return hspex_measurement_get_data_info(m, key, &type, index);
            };
        };
        auto size = [s](int type) {
            return [s, type] {
                int count = 0;
                return hspex_session_file_get_size(s, type, &count);
            };
        };
        // The handles read are freed after the last error was looked at (freeing stores the success text).
        auto frame = [this, s](int number, int type) {
            return
                [this, s, number, type] { return hspex_session_file_get_mesu(s, number, type, &read.emplace_back(0)); };
        };
        auto reference = [this, s](int number, int type) {
            return [this, s, number, type] {
                return hspex_session_file_get_reference_mesu(s, number, type, &read.emplace_back(0));
            };
        };
        std::string const ok = "Last function returned 'ok'.";
        std::wstring const ok_de = L"Letzte Funktion lieferte 'ok'.";
        auto const string_length = out_of_range_message("i_length", "hspex_measurement_get_data_string");
        auto const string_length_de = ausserhalb(L"i_length", L"hspex_measurement_get_data_string");
        // Where a refusal has a text of its own, it keeps it.
        std::string const reference_kind = "unkown reference type";
        std::wstring const reference_kind_de = L"unbekannter Referenztyp";
        std::string const info_index = "Index exceeds limits.";
        std::wstring const info_index_de = L"Index überschreitet die Grenzen.";
        std::string const size_type = "Unkown read type", frame_type = size_type;
        std::wstring const size_type_de = L"Unkown read type", frame_type_de = size_type_de;
        std::string const frame_number = "Index exceeds number of frames.";
        std::wstring const frame_number_de = L"Index überschreitet die Anzahl der Bilder.";
        auto const reference_type = out_of_range_message("i_type", "hspex_session_file_get_reference_mesu");
        auto const reference_type_de = ausserhalb(L"i_type", L"hspex_session_file_get_reference_mesu");
        std::string const reference_number = "Index exceeds number of references.";
        std::wstring const reference_number_de = L"Index überschreitet die Anzahl der Referenzen.";
        return {
            // Lengths: no buffer is larger than PTRDIFF_MAX bytes; a negative length turned into size_t is
            // refused before anything is written, whatever the key names (a text, an image, nothing).
            {"get_data_string(note, SIZE_MAX)", get_string("note", SIZE_MAX), status_error, string_length,
             string_length_de},
            {"get_data_string(raw, SIZE_MAX)", get_string("raw", SIZE_MAX), status_error, string_length,
             string_length_de},
            {"get_data_string(absent, SIZE_MAX)", get_string("absent", SIZE_MAX), status_error, string_length,
             string_length_de},
            {"get_data_string(note, PTRDIFF_MAX + 1)", get_string("note", impossible_length), status_error,
             string_length, string_length_de},
            {"get_data_string(note, 16)", get_string("note", 16), status_ok, ok, ok_de},
            {"get_data_string(note, 0)", get_string("note", 0), status_ok, ok, ok_de},
            // Enumerations: hspex_reference_type_t is 0..4.
            {"clear_implicit_reference(5)", clear_reference(5), status_error, reference_kind, reference_kind_de},
            {"clear_implicit_reference(-1)", clear_reference(-1), status_error, reference_kind, reference_kind_de},
            {"clear_implicit_reference(99)", clear_reference(99), status_error, reference_kind, reference_kind_de},
            {"clear_implicit_reference(INT_MAX)", clear_reference(INT_MAX), status_error, reference_kind,
             reference_kind_de},
            {"clear_implicit_reference(distance)", clear_reference(reference_distance), status_ok, ok, ok_de},
            // Indexes: 0 to the number of keys - 1.
            {"get_data_info(-1)", data_info(-1), status_error, info_index, info_index_de},
            {"get_data_info(count)", data_info(count), status_error, info_index, info_index_de},
            {"get_data_info(INT_MIN)", data_info(INT_MIN), status_error, info_index, info_index_de},
            {"get_data_info(count - 1)", data_info(count - 1), status_ok, ok, ok_de},
            // hspex_session_item_type_t is 0..2; no value is read as another through its low byte.
            {"get_size(256)", size(256), status_error, size_type, size_type_de},
            {"get_size(3)", size(3), status_error, size_type, size_type_de},
            {"get_size(-1)", size(-1), status_error, size_type, size_type_de},
            {"get_size(references)", size(session_item_references), status_ok, ok, ok_de},
            {"get_mesu(0, 256)", frame(0, 256), status_error, frame_type, frame_type_de},
            {"get_mesu(0, 3)", frame(0, 3), status_error, frame_type, frame_type_de},
            {"get_mesu(0, -1)", frame(0, -1), status_error, frame_type, frame_type_de},
            // Frame numbers are bounded by the frames with their gaps (4), whatever the item type.
            {"get_mesu(4, frames)", frame(4, session_item_frames), status_error, frame_number, frame_number_de},
            {"get_mesu(4, no gaps)", frame(4, session_item_frames_no_gaps), status_error, frame_number,
             frame_number_de},
            {"get_mesu(-1, frames)", frame(-1, session_item_frames), status_error, frame_number, frame_number_de},
            {"get_mesu(INT_MAX, frames)", frame(INT_MAX, session_item_frames), status_error, frame_number,
             frame_number_de},
            {"get_mesu(2, frames)", frame(2, session_item_frames), status_no_measurement, "marker", L"marker"},
            {"get_mesu(3, no gaps)", frame(3, session_item_frames_no_gaps), status_no_measurement, "marker", L"marker"},
            {"get_mesu(3, frames)", frame(3, session_item_frames), status_ok, ok, ok_de},
            // hspex_reference_type_t is 0..4; 99 (the reader's "any type") is not one of its values.
            {"get_reference_mesu(0, 99)", reference(0, 99), status_error, reference_type, reference_type_de},
            {"get_reference_mesu(0, -1)", reference(0, -1), status_error, reference_type, reference_type_de},
            {"get_reference_mesu(0, 5)", reference(0, 5), status_error, reference_type, reference_type_de},
            {"get_reference_mesu(0, INT_MAX)", reference(0, INT_MAX), status_error, reference_type, reference_type_de},
            {"get_reference_mesu(0, 256)", reference(0, 256), status_error, reference_type, reference_type_de},
            // Reference numbers are bounded by all references (1), whatever the type.
            {"get_reference_mesu(1, dark)", reference(1, reference_dark), status_error, reference_number,
             reference_number_de},
            {"get_reference_mesu(-1, dark)", reference(-1, reference_dark), status_error, reference_number,
             reference_number_de},
            {"get_reference_mesu(0, white)", reference(0, reference_white), status_no_measurement, "marker", L"marker"},
            {"get_reference_mesu(0, dark)", reference(0, reference_dark), status_ok, ok, ok_de},
        };
    }

    void free_read() {
        for (int& handle : read) hspex_measurement_free(&handle);
        read.clear();
    }

    std::filesystem::path copy;
    int session = 0;
    int mesu = 0;
    int keys = 0;           // the number of keys of the frame `mesu`
    std::vector<int> read;  // measurement handles the calls made
};

}  // namespace

TEST_F(ArgumentChecks, OutOfRangeArgumentsAreRefusedByName) {
    for (auto const& each : cases()) {
        SCOPED_TRACE(each.call);
        hspex_test::scoped_capture capture;  // the refusals are logged as errors
        mark_last_error();
        EXPECT_EQ(each.run(), each.status);
        EXPECT_EQ(last_error(), each.error);
        free_read();
    }
}

TEST_F(ArgumentChecks, TheRefusalsReadInGerman) {
    HSPEX_IN_FRESH_PROCESS({
        ASSERT_EQ(hspex_set_last_error_locale("de_DE"), status_ok);
        for (auto const& each : cases()) {
            SCOPED_TRACE(each.call);
            hspex_test::scoped_capture capture;
            mark_last_error();
            EXPECT_EQ(each.run(), each.status);
            EXPECT_EQ(last_error_localized(), each.german);
            free_read();
        }
    });
}

TEST_F(ArgumentChecks, ARefusedLengthWritesNothingAndARefusedTypeLeavesTheHandleZero) {
    char buffer[8] = "xxxxxxx";
    hspex_test::scoped_capture capture;
    EXPECT_EQ(hspex_measurement_get_data_string(mesu, "note", SIZE_MAX, buffer), status_error);
    EXPECT_STREQ(buffer, "xxxxxxx");
    int refused = 7;
    EXPECT_EQ(hspex_session_file_get_reference_mesu(session, 0, 99, &refused), status_error);
    EXPECT_EQ(refused, 0);
}
