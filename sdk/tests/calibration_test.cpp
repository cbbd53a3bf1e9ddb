// The calibration functions of the C interface over plain calibrations in folders and session files.
#include "last_error.hpp"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/data/session_file.hpp"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/factory/calibration_cache.hpp"

#include "hspex.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

using namespace vexlar;
namespace fs = std::filesystem;

namespace {

// Describes the Internal mode alone, with two capabilities. The expected bits and the refusal of
// the Software mode below both depend on this.
std::string const internal_only =
    R"(<configuration><product plugin="SIMPRODUCT" displayName="Simulated"><property id="serialNumber" value="SN-7"/></product><operation><mode name="Internal"><capability>ACQUISITION_CAPTURE</capability><capability>PROCESSING_CUBE_RAW</capability></mode></operation></configuration>)";

// Writes one calibration folder for each test. create() opens it through the C interface and gives
// a new handle each time, and id() reads the text by which the tests recognise the calibration
// behind a handle.
class CalibrationFunctions : public ::testing::Test {
protected:
    fs::path const folder = fs::temp_directory_path() / ("hspex_sdk_calibration_" + std::to_string(::getpid()));

    void SetUp() override {
        fs::create_directories(folder);
        std::ofstream(folder / "init.xml", std::ios::binary) << internal_only;
    }
    void TearDown() override { fs::remove_all(folder); }

    int create() {
        int handle = 0;
        EXPECT_EQ(hspex_calib_create_from_path(folder.c_str(), &handle), status_ok) << last_error();
        return handle;
    }
    std::string id(int handle) {
        char text[256] = "";
        EXPECT_EQ(hspex_calib_get_id(handle, text), status_ok) << last_error();
        return text;
    }
};

}  // namespace

TEST_F(CalibrationFunctions, HandlesOfOnePathNameOneCalibration) {
    int const first = create();
    int const second = create();
    EXPECT_NE(first, second);
    EXPECT_EQ(id(first), id(second));
    // The cache, asked directly for the same folder, gives the same id, so the handles and the C++
    // side agree on the calibration.
    EXPECT_EQ(id(first), factory::CalibrationCache::get_instance().get_Calibration(folder)->getUniqueId());
    EXPECT_EQ(id(first).size(), 41u);

    hspex_calibration_info_t info{};
    ASSERT_EQ(hspex_calib_get_info(first, &info), status_ok) << last_error();
    EXPECT_STREQ(info.product_name, "Simulated");
    EXPECT_STREQ(info.serial_number, "SN-7");
    EXPECT_GT(info.factory_calibration, 0);
    // The calibration has no annotation, which reads as the four letters "null" and not as a null
    // pointer or an empty text.
    EXPECT_STREQ(info.annotation_name, "null");
    EXPECT_EQ(info.unique_id, id(first));
    // The path reported is that of the init.xml, although the folder was passed in.
    EXPECT_EQ(fs::path(info.calibration_path), folder / "init.xml");
}

TEST_F(CalibrationFunctions, CapabilitiesOfTheModesTheCalibrationDescribes) {
    int const handle = create();
    int bits = -7;
    EXPECT_EQ(hspex_calib_get_capabilities(handle, operation_mode_internal, &bits), status_ok) << last_error();
    // 0x101 has two bits set, 0x100 and 0x001, for the two capabilities listed in the XML.
    EXPECT_EQ(bits, 0x101);
    // The refusals' texts: calibration_refusals_test.cpp.
    for (int const mode : {int{operation_mode_software}, 0, 5, 257, -1}) {
        // Set again in each round, so that a value written in one round cannot affect the check of
        // the next.
        bits = -7;
        EXPECT_EQ(hspex_calib_get_capabilities(handle, mode, &bits), status_error) << mode;
        EXPECT_EQ(bits, -7) << mode;
    }
}

// Freeing accepts any of the handles tried here and sets it to 0, while reading through a freed
// handle fails.
TEST_F(CalibrationFunctions, FreeAndFailedCreation) {
    int handle = create();
    int const issued = handle;
    EXPECT_EQ(hspex_calib_free(&handle), status_ok);
    EXPECT_EQ(handle, 0);
    for (int const unknown : {0, issued, issued + 1000}) {  // never valid, freed, never issued
        int value = unknown;
        EXPECT_EQ(hspex_calib_free(&value), status_ok) << unknown;
        EXPECT_EQ(value, 0) << unknown;
    }
    char text[256] = "";
    EXPECT_EQ(hspex_calib_get_id(issued, text), status_error);
    EXPECT_EQ(last_error(), "Element does not exist.");

    // The 5 stands for an old value in the caller's variable, which a failed creation has to
    // replace by 0.
    handle = 5;
    EXPECT_EQ(hspex_calib_create_from_path(nullptr, &handle), status_error);
    EXPECT_EQ(last_error(), "input 'i_path' cannot be NULL in function: hspex_calib_create_from_path");
    EXPECT_EQ(handle, 0);
    handle = 5;
    EXPECT_EQ(hspex_calib_create_from_path((folder / "nowhere").c_str(), &handle), status_error);
    EXPECT_EQ(last_error(), "Factory directory could not be located.");
    EXPECT_EQ(handle, 0);
    // Failed creations stored nothing and used no handle.
    EXPECT_EQ(create(), issued + 1);
}

TEST_F(CalibrationFunctions, FromTheCalibrationASessionFileStores) {
    auto const calibration = factory::CalibrationCache::get_instance().get_Calibration(folder);
    fs::path const with = folder / "with.vx3s";
    fs::path const without = folder / "without.vx3s";
    {
        // The inner scope destroys both session files before they are loaded through the C
        // interface. The second one gets no calibration written to it and still has to load.
        data::SessionFile file(with, data::SessionFile::IOmode::Create, {});
        ASSERT_TRUE(file.write(calibration->get_calib_file()));
        data::SessionFile bare(without, data::SessionFile::IOmode::Create, {});
    }
    int session = 0;
    ASSERT_EQ(hspex_session_file_load(without.c_str(), &session), status_ok) << last_error();
    int handle = 5;
    EXPECT_EQ(hspex_calib_create_from_session_file(session, &handle), status_error);
    EXPECT_EQ(last_error(), "Haven't saved calibration file.");
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(hspex_session_file_free(&session), status_ok);

    handle = 5;
    // An unknown session leaves the handle at 5, whereas a valid session without a calibration set
    // it to 0 above. Callers cannot rely on a cleared handle after each failure of this function.
    EXPECT_EQ(hspex_calib_create_from_session_file(12345, &handle), status_error);
    EXPECT_EQ(last_error(), "Element does not exist.");
    EXPECT_EQ(handle, 5);

    ASSERT_EQ(hspex_session_file_load(with.c_str(), &session), status_ok) << last_error();
    ASSERT_EQ(hspex_calib_create_from_session_file(session, &handle), status_ok) << last_error();
    // The id survives being written to the session file and read back, so it does not depend on
    // where the calibration was loaded from.
    EXPECT_EQ(id(handle), calibration->getUniqueId());
    EXPECT_EQ(hspex_session_file_free(&session), status_ok);
}
