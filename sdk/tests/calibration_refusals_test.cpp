// Expected failures of the calibration functions: each is refused with -1 and a text of its own that names the
// argument or the value, where they all used to be "unhandled exception in funciton: …".
#include "last_error.hpp"

#include "hspex.h"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Internal mode only; `operation` replaces the operation element's children.
std::string calibration_text(
    std::string const& operation =
        R"(<mode name="Internal"><capability>ACQUISITION_CAPTURE</capability></mode><start mode="Internal"/>)") {
    // The argument is inserted as it stands between the operation tags, so it has to be
    // well-formed XML. The product part is the same in each file, which leaves the operation
    // element as the one thing that can cause a refusal.
    return R"(<configuration><product plugin="SIMPRODUCT" displayName="Simulated"><property id="serialNumber" value="SN-7"/></product><operation>)" +
           operation + "</operation></configuration>";
}

// One row of the refusal table. The call is stored rather than made, so that the loop can run the
// rows one after another and read the last error right after each; the name only labels a failed
// expectation.
struct calibration_refusal {
    std::string name;
    std::function<int()> call;
    std::string text;  // the last error starts with it
};

// Prepares calibration folders and builds the calls for the table. folder() and open() act at
// once, whereas create(), capabilities() and live_context() return closures that check the output
// argument or tidy up when the loop runs them.
class CalibrationRefusals : public ::testing::Test {
protected:
    fs::path const root = fs::temp_directory_path() / ("hspex_sdk_calibration_refusals_" + std::to_string(::getpid()));

    void SetUp() override { fs::create_directories(root); }
    void TearDown() override {
        // Taken by reference because hspex_calib_free writes 0 into the handle. A 0 stored by an
        // open() that failed does no harm, as freeing it returns status_ok.
        for (int& handle : handles) hspex_calib_free(&handle);
        fs::remove_all(root);
    }

    // A calibration folder `name` holding `text` as its init.xml.
    fs::path folder(std::string const& name, std::string const& text) {
        fs::path const made = root / name;
        fs::create_directories(made);
        std::ofstream(made / "init.xml", std::ios::binary) << text;
        return made;
    }
    int open(fs::path const& path) {
        int handle = 0;
        // EXPECT and not ASSERT: a fatal assertion needs a function that returns void.
        EXPECT_EQ(hspex_calib_create_from_path(path.c_str(), &handle), status_ok) << last_error();
        handles.push_back(handle);
        return handle;
    }
    static std::function<int()> create(std::string const& path) {
        return [path] {
            // Starts at 5 so that the 0 expected afterwards proves that a failed creation clears
            // the handle.
            int handle = 5;
            int const status = hspex_calib_create_from_path(path.c_str(), &handle);
            EXPECT_EQ(handle, 0) << path;
            return status;
        };
    }
    static std::function<int()> capabilities(int calibration, int mode) {
        return [calibration, mode] {
            // Unlike a failed creation, a refused query must leave its output alone, so the -7 has
            // to survive.
            int bits = -7;
            int const status = hspex_calib_get_capabilities(calibration, mode, &bits);
            EXPECT_EQ(bits, -7) << mode;
            return status;
        };
    }
    static std::function<int()> live_context(int calibration) {
        return [calibration] {
            int context = 0;
            int const status = hspex_acq_cont_create_from_calib(calibration, &context);
            // A context that is created against expectation is freed here, so that it does not
            // live on into the following rows.
            if (status == status_ok) hspex_acq_cont_free(&context);
            return status;
        };
    }

    std::vector<int> handles;
};

}  // namespace

TEST_F(CalibrationRefusals, EachExpectedFailureHasItsOwnTextNamingTheArgumentOrTheValue) {
    std::string const create_function = " in function: hspex_calib_create_from_path";
    std::string const modes_function = " in function: hspex_calib_get_capabilities";
    fs::path const plain = folder("plain", calibration_text());
    // 0xC3 opens a two-byte UTF-8 character and needs a byte from 0x80 to 0xBF next, but "(" is
    // 0x28. The folder does exist, so the refusal is due to the encoding and not to a missing
    // path.
    fs::path const not_utf8 = folder("\xC3(", calibration_text());
    fs::path const init_is_folder = root / "init_is_folder";
    fs::create_directories(init_is_folder / "init.xml");
    // One name of 300 characters exceeds the usual limit of 255 for a file name, while the whole
    // path stays below PATH_MAX. It therefore passes the argument check and fails in the file
    // system.
    std::string const long_name = (root / std::string(300, 'n')).string();
    std::string const too_long = "/" + std::string(5000, 'p');
    int const described = open(plain);
    fs::path const unknown_capability = folder(
        "unknown_capability",
        calibration_text(
            R"(<mode name="Internal"><capability>ACQUISITION_CAPTUR</capability></mode><start mode="Internal"/>)"));
    fs::path const unknown_mode =
        folder("unknown_mode", calibration_text(R"(<mode name="Fast"/><start mode="Internal"/>)"));
    fs::path const unknown_start =
        folder("unknown_start", calibration_text(R"(<mode name="Internal"/><start mode="Slow"/>)"));
    // Opening these three succeeds: an unknown name is refused only by the later call that needs
    // it, either the capability query or the creation of a live context.
    int const with_unknown_capability = open(unknown_capability);
    int const with_unknown_mode = open(unknown_mode);
    int const with_unknown_start = open(unknown_start);

    // The null path has a lambda of its own because create() takes a std::string, which cannot
    // hold a null pointer. The row with PATH_MAX characters is the smallest length refused, since
    // PATH_MAX counts the terminating zero as well. Mode 257 is 0x101 and would turn into 1 if it
    // were cut to a byte.
    std::vector<calibration_refusal> const refusals{
        {"null path",
         [] {
             int handle = 5;
             int const status = hspex_calib_create_from_path(nullptr, &handle);
             EXPECT_EQ(handle, 0);
             return status;
         },
         "input 'i_path' cannot be NULL" + create_function},
        {"path of 5000 characters", create(too_long), "input 'i_path' is out of range" + create_function},
        {"path of PATH_MAX characters", create("/" + std::string(PATH_MAX - 1, 'p')),
         "input 'i_path' is out of range" + create_function},
        {"path that is no UTF-8", create(not_utf8.string()), "input 'i_path' is out of range" + create_function},
        {"path cut inside a character", create(plain.string() + "\xC3"),
         "input 'i_path' is out of range" + create_function},
        {"path with a name of 300 characters", create(long_name),
         "The calibration cannot be read (File name too long): \"" + long_name.substr(0, 100)},
        {"init.xml that is a folder", create(init_is_folder.string()),
         "The calibration file \"" + (init_is_folder / "init.xml").string() + "\" is not a regular file."},
        {"mode 0", capabilities(described, 0), "input 'i_mode' is out of range" + modes_function},
        {"mode 5", capabilities(described, 5), "input 'i_mode' is out of range" + modes_function},
        {"mode -1", capabilities(described, -1), "input 'i_mode' is out of range" + modes_function},
        {"mode 257", capabilities(described, 257), "input 'i_mode' is out of range" + modes_function},
        {"mode the calibration does not describe", capabilities(described, operation_mode_software),
         "The calibration does not describe the operating mode 'Software'."},
        {"unknown capability", capabilities(with_unknown_capability, operation_mode_internal),
         "The calibration '" + (unknown_capability / "init.xml").string() +
             "' names an unknown capability 'ACQUISITION_CAPTUR'."},
        {"unknown operating mode", live_context(with_unknown_mode),
         "The calibration '" + (unknown_mode / "init.xml").string() + "' names an unknown operating mode 'Fast'."},
        {"unknown start mode", live_context(with_unknown_start),
         "The calibration '" + (unknown_start / "init.xml").string() + "' names an unknown start mode 'Slow'."},
    };
    hspex_test::scoped_capture capture;  // the refusals are logged as errors
    for (calibration_refusal const& each : refusals) {
        mark_last_error();
        EXPECT_EQ(each.call(), status_error) << each.name;
        std::string const text = last_error();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. A full comparison would not work for the name of 300 characters, because the last
        // error is cut at 255 bytes.
        EXPECT_EQ(text.rfind(each.text, 0), 0u) << each.name << ": " << text;
        EXPECT_EQ(text.find("unhandled exception"), std::string::npos) << each.name;
    }
}

TEST_F(CalibrationRefusals, TheArgumentTextsReadInGerman) {
    // The locale applies to the whole process, so it is changed in a separate one to keep the
    // English texts of the other tests. Only the sentence is translated; the argument and function
    // names stay as they are.
    HSPEX_IN_FRESH_PROCESS({
        ASSERT_EQ(hspex_set_last_error_locale("de_DE"), status_ok);
        hspex_test::scoped_capture capture;
        int handle = 0;
        EXPECT_EQ(hspex_calib_create_from_path("\xC3(", &handle), status_error);
        EXPECT_EQ(std::wstring(hspex_get_last_error_msg_localized()),
                  L"Eingabe 'i_path' liegt außerhalb des gültigen Bereichs in Funktion: hspex_calib_create_from_path");
        int bits = 0;
        EXPECT_EQ(hspex_calib_get_capabilities(open(folder("translated", calibration_text())), 9, &bits), status_error);
        EXPECT_EQ(std::wstring(hspex_get_last_error_msg_localized()),
                  L"Eingabe 'i_mode' liegt außerhalb des gültigen Bereichs in Funktion: hspex_calib_get_capabilities");
    });
}
