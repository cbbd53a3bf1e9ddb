// The processing-context functions over the Baltora module, on a generated square calibration with one
// simulated camera.
#include "last_error.hpp"
#include "processing_setup.hpp"
#include "stores.hpp"

#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/session_file.hpp"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/processing/processing_arguments.hpp"
#include "vexlar/processing/processing_context.hpp"

#include "hspex.h"
#include "hspex_test/baltora_calibration.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar;
namespace fs = std::filesystem;
namespace baltora_gen = hspex_test::baltora;

namespace {

// The example's session file, copied so that the checked-in file is never opened.
fs::path sample_copy() {
    // Three parent steps lead from this source in sdk/tests to the root that holds examples, so
    // the sample is found without a setting. A relative __FILE__ still has to resolve from the
    // directory the test runs in.
    fs::path const sample =
        fs::path(__FILE__).parent_path().parent_path().parent_path() / "examples" / "sample_session.vx3s";
    // The process id keeps test processes running side by side from writing the same copy, and
    // overwrite_existing below lets a second call in one process succeed.
    fs::path const copy = fs::temp_directory_path() / ("hspex_sdk_proc_sample_" + std::to_string(::getpid()) + ".vx3s");
    fs::copy_file(sample, copy, fs::copy_options::overwrite_existing);
    return copy;
}

// The highest handle a store has given out, whether or not it has been freed since: next_id is the
// number the next element gets. With next_id at 1 the result is 0, so a loop from 1 up to it does
// nothing.
template <class T>
int last_handle(sdk::vault_handle<T> const& store) {
    return store.load()->get_accessor()->next_id - 1;
}

// Gives each test a calibration in a folder of its own. The stores are shared by the tests of one
// process, so the fixture notes where its measurements begin and empties what was added after
// that.
class ProcessingContextFunctions : public ::testing::Test {
protected:
    // A refused calibration ends SetUp at the assertion; GoogleTest then skips the test body but
    // still calls TearDown.
    void SetUp() override {
        // Must be read before the first shot: TearDown frees measurements from this handle up and
        // leaves earlier ones alone.
        first_measurement = last_handle(sdk::_mesuVault) + 1;
        folder = fs::temp_directory_path() /
                 ("hspex_sdk_proc_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                  "_" + std::to_string(::getpid()));
        calib = sdk_test::processing_calibration(folder);
        ASSERT_NE(calib, 0) << last_error();
        // Shots are built from the calibration object rather than from its handle, so the fixture
        // holds a pointer to it for as long as the test lives.
        calibration = sdk::vault_get(sdk::_calibrationContVault, calib);
    }
    // Frees what the test made: a reference processed on the device layer must go before the library's statics.
    void TearDown() override {
        // Starting at 1 is harmless, since freeing a handle that is already gone returns
        // status_ok. The free call sets the integer it is given to 0, hence the copy: passing the
        // loop variable itself would send it back to 1 each round and the loop would not end.
        for (int handle = 1; handle <= last_handle(sdk::_procContVault); ++handle) {
            int freed = handle;
            hspex_proc_cont_free(&freed);
        }
        // This range also takes in the handles that hspex_proc_cont_get_reference made, as those
        // are measurement handles too.
        for (int handle = first_measurement; handle <= last_handle(sdk::_mesuVault); ++handle) {
            int freed = handle;
            hspex_measurement_free(&freed);
        }
        hspex_calib_free(&calib);
        fs::remove_all(folder);
    }

    // A shot of the calibration's camera, every pixel `value`, under a new measurement handle.
    int shot(std::uint16_t value) const { return sdk_test::calibrated_shot(*calibration, value); }

    // Uses EXPECT because the fatal ASSERT macros only compile in functions returning void. After
    // a failed create the test therefore goes on with whatever handle was left in the variable.
    int context() const {
        int made = 0;
        EXPECT_EQ(hspex_proc_cont_create_from_calib(calib, &made), status_ok) << last_error();
        return made;
    }

    fs::path folder;
    int first_measurement = 1;
    // 0 stands for no calibration, which is what processing_calibration returns on refusal.
    int calib = 0;
    std::shared_ptr<factory::Calibration> calibration;
};

// The expected handles 1, 2 and 3 are absolute numbers, so the store must not have been used by
// another test. An unknown source leaves the output at -5, while a source that exists but cannot
// serve sets it to 0. The refused creates between the first and second context use up no number,
// and freeing 1 does not bring it back: the next context is 3.
TEST_F(ProcessingContextFunctions, HandlesCountFromOneAndAreNeverReused) {
    HSPEX_IN_FRESH_PROCESS({
        int first = -5;
        EXPECT_EQ(hspex_proc_cont_create_from_calib(calib + 100, &first), status_error);
        EXPECT_EQ(last_error(), "Element does not exist.");
        EXPECT_EQ(first, -5);  // an unknown source leaves the output as it was
        EXPECT_EQ(hspex_proc_cont_create_from_calib(calib, &first), status_ok) << last_error();
        EXPECT_EQ(first, 1);
        // Sources that cannot serve: a measurement whose calibration cannot be found, a session file that
        // stores none. A refused create uses no handle.
        int session = 0;
        ASSERT_EQ(hspex_session_file_load(sample_copy().c_str(), &session), status_ok) << last_error();
        int from_mesu = -5;
        EXPECT_EQ(hspex_proc_cont_create_from_mesu(shot(100), &from_mesu), status_error);
        EXPECT_EQ(from_mesu, 0);
        int from_session = -5;
        EXPECT_EQ(hspex_proc_cont_create_from_session_file(session, &from_session), status_error);
        EXPECT_EQ(last_error(), "Haven't saved calibration file.");
        EXPECT_EQ(from_session, 0);
        EXPECT_EQ(hspex_session_file_free(&session), status_ok);
        int second = 0;
        EXPECT_EQ(hspex_proc_cont_create_from_calib(calib, &second), status_ok) << last_error();
        EXPECT_EQ(second, 2);
        EXPECT_EQ(last_error(), "Last function returned 'ok'.");

        int freed = first;
        EXPECT_EQ(hspex_proc_cont_free(&freed), status_ok);
        EXPECT_EQ(freed, 0);
        freed = first;
        EXPECT_EQ(hspex_proc_cont_free(&freed), status_ok);
        EXPECT_EQ(freed, 0);
        EXPECT_EQ(hspex_proc_cont_free(&freed), status_ok);
        char id[256];
        EXPECT_EQ(hspex_proc_cont_get_calib_id(first, id), status_error);
        EXPECT_EQ(last_error(), "Element does not exist.");
        int third = 0;
        EXPECT_EQ(hspex_proc_cont_create_from_calib(calib, &third), status_ok);
        EXPECT_EQ(third, 3);
        EXPECT_EQ(hspex_proc_cont_get_calib_id(second, nullptr), status_error);
        EXPECT_EQ(last_error(), "input 'o_pCalibId' cannot be NULL in function: hspex_proc_cont_get_calib_id");
    });
}

// Setting a reference stores an object separate from the measurement passed in, and reading it
// back gives a new handle to that stored object each time. The test compares the pointers behind
// the handles to tell the two apart.
TEST_F(ProcessingContextFunctions, ReferenceSlotsKeepTheirOwnObjects) {
    int const proc = context();
    int const dark = shot(100);
    int value = -1, got = -1;
    // Clearing a slot that was never filled succeeds, whereas reading it fails and sets the output
    // to 0.
    EXPECT_EQ(hspex_proc_cont_clear_reference(proc, reference_dark), status_ok);
    EXPECT_EQ(hspex_proc_cont_get_reference(proc, &got, reference_dark), status_error);
    EXPECT_EQ(last_error(), "Reference of this type is not set.");
    EXPECT_EQ(got, 0);

    ASSERT_EQ(hspex_proc_cont_set_reference(proc, dark, reference_dark), status_ok) << last_error();
    EXPECT_EQ(hspex_proc_cont_has_reference(proc, reference_dark, &value), status_ok);
    EXPECT_EQ(value, 1);
    int one = 0, two = 0;
    ASSERT_EQ(hspex_proc_cont_get_reference(proc, &one, reference_dark), status_ok);
    ASSERT_EQ(hspex_proc_cont_get_reference(proc, &two, reference_dark), status_ok);
    EXPECT_NE(one, two);
    EXPECT_NE(one, dark);
    // Two different handles, one object: both reads lead to what the slot holds, and the next line
    // shows that this is not the caller's own measurement.
    EXPECT_EQ(sdk::vault_get(sdk::_mesuVault, one), sdk::vault_get(sdk::_mesuVault, two));
    EXPECT_NE(sdk::vault_get(sdk::_mesuVault, one), sdk::vault_get(sdk::_mesuVault, dark));

    // The free call zeroes its argument, so it gets a copy of the constant handle. The slot stays
    // filled afterwards, because it does not depend on the caller's handle.
    int passed = dark;
    EXPECT_EQ(hspex_measurement_free(&passed), status_ok);
    EXPECT_EQ(hspex_proc_cont_has_reference(proc, reference_dark, &value), status_ok);
    EXPECT_EQ(value, 1);

    int const white = shot(2100);
    ASSERT_EQ(hspex_proc_cont_set_reference(proc, white, reference_white), status_ok) << last_error();
    // reference_white_dark is a slot of its own, not a mask of the other two: clearing it leaves
    // both the white and the dark reference set.
    EXPECT_EQ(hspex_proc_cont_clear_reference(proc, reference_white_dark), status_ok);
    EXPECT_EQ(hspex_proc_cont_has_reference(proc, reference_white, &value), status_ok);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(hspex_proc_cont_has_reference(proc, reference_dark, &value), status_ok);
    EXPECT_EQ(value, 1);

    // A type outside the enumeration: each of the four answers in its own way.
    EXPECT_EQ(hspex_proc_cont_clear_reference(proc, 7), status_ok);
    // Reset to -1 so that the 0 expected below must have been written by the call and cannot be
    // left over.
    value = -1;
    EXPECT_EQ(hspex_proc_cont_has_reference(proc, 7, &value), status_ok);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(hspex_proc_cont_set_reference(proc, white, 7), status_error);
    EXPECT_EQ(last_error(), "Reference could not be set.");
    got = -1;
    EXPECT_EQ(hspex_proc_cont_get_reference(proc, &got, 7), status_error);
    EXPECT_EQ(last_error(), "unkown reference type");
    EXPECT_EQ(got, 0);
    // The refused calls with type 7 have not disturbed the white reference set earlier.
    EXPECT_EQ(hspex_proc_cont_has_reference(proc, reference_white, &value), status_ok);
    EXPECT_EQ(value, 1);
}

TEST_F(ProcessingContextFunctions, ApplyProcessesInPlace) {
    int const proc = context();
    ASSERT_EQ(hspex_proc_cont_set_reference(proc, shot(100), reference_dark), status_ok) << last_error();
    ASSERT_EQ(hspex_proc_cont_set_args(proc, hspex_proc_args_t{Cube_DarkSubtract, 0}), status_ok) << last_error();
    int const mesu = shot(1000);
    // Taken before processing, so comparing it afterwards shows that the handle still leads to the
    // same object. The cube and the new mode are then read through this older pointer, which
    // proves the measurement itself was changed.
    auto const before = sdk::vault_get(sdk::_mesuVault, mesu);
    ASSERT_EQ(hspex_proc_cont_apply(proc, mesu), status_ok) << last_error();
    EXPECT_EQ(sdk::vault_get(sdk::_mesuVault, mesu), before);
    EXPECT_TRUE(before->has_cube());
    EXPECT_EQ(before->get_Mode(), data::CaptureMode::Cube_DarkSubtract);

    // Reflectance needs a white reference, which this context lacks.
    ASSERT_EQ(hspex_proc_cont_set_args(proc, hspex_proc_args_t{Cube_Reflectance, 0}), status_ok);
    // Setting the arguments was accepted without the white reference; the lack only shows when
    // they are applied. A new shot is used because the first one has already been processed.
    EXPECT_EQ(hspex_proc_cont_apply(proc, shot(1000)), status_error);
    EXPECT_EQ(last_error(), "Could not process measurement.");
}

TEST_F(ProcessingContextFunctions, ArgumentsOutsideTheEnumerationAreRefusedAndCapabilityAsksChangeNothing) {
    int const proc = context();
    // The context's own object is kept so that its stored arguments can be read directly, before
    // and after the calls that must not change them.
    auto const own = sdk::vault_get(sdk::_procContVault, proc);
    ASSERT_EQ(hspex_proc_args_t{}.processing_mode, Cube_Raw);
    // The flag is given as 2 and reads back as true, so it need not be exactly 1.
    ASSERT_EQ(hspex_proc_cont_set_args(proc, hspex_proc_args_t{Cube_DarkSubtract, 2}), status_ok);
    EXPECT_TRUE(own->get_arguments()->get_allow_recalib());
    EXPECT_EQ(own->get_arguments()->get_capture_mode(), data::CaptureMode::Cube_DarkSubtract);

    int const mesu = shot(1000);
    struct capability_case {
        int mode;
        int capable;
    };
    // 256 would be Cube_Raw by its low byte; 6 and -1 name no mode at all.
    for (auto const [mode, capable] : {capability_case{Cube_Raw, 1}, capability_case{Cube_Reflectance, 0},
                                       capability_case{6, 0}, capability_case{-1, 0}, capability_case{256, 0}}) {
        // The recalibration flag is 0 here while the context holds it as true. If a query or a
        // refused call stored these arguments, the last two checks of the test would notice.
        hspex_proc_args_t args{};
        // Copying the bytes puts a number outside the enumeration into the field without
        // converting it first. The field must be at least as wide as an int for this.
        std::memcpy(&args.processing_mode, &mode, sizeof mode);
        int value = -1;
        EXPECT_EQ(hspex_proc_cont_is_capable(proc, mesu, args, &value), status_ok) << mode;
        EXPECT_EQ(value, capable) << mode;
        // Valid modes stop here, since setting them would succeed and replace the stored
        // dark-subtract mode that is checked after the loop. Of the five cases 6, -1 and 256 go
        // on: the capability query answers them with status_ok and 0, but setting them is an
        // error.
        if (mode >= Cube_Raw && mode <= Preview) continue;
        EXPECT_EQ(hspex_proc_cont_set_args(proc, args), status_error) << mode;
        EXPECT_EQ(last_error(), "input 'i_args' is out of range in function: hspex_proc_cont_set_args");
    }
    EXPECT_EQ(own->get_arguments()->get_capture_mode(), data::CaptureMode::Cube_DarkSubtract);
    EXPECT_TRUE(own->get_arguments()->get_allow_recalib());
}

TEST_F(ProcessingContextFunctions, TwoThreadsCreateContextsOverOneCalibrationAtOnce) {
    int made[2] = {0, 0};
    // Counts both threads in before either may go on, so that the two create calls overlap as
    // closely as possible.
    std::latch start(2);
    {
        // A jthread joins when it is destroyed, so the closing brace of this block waits for both
        // threads. Only then are the handles read, and each thread writes its own array element,
        // so no lock is needed.
        std::jthread first([&] {
            start.arrive_and_wait();
            EXPECT_EQ(hspex_proc_cont_create_from_calib(calib, &made[0]), status_ok);
        });
        std::jthread second([&] {
            start.arrive_and_wait();
            EXPECT_EQ(hspex_proc_cont_create_from_calib(calib, &made[1]), status_ok);
        });
    }
    EXPECT_NE(made[0], 0);
    EXPECT_NE(made[1], 0);
    EXPECT_NE(made[0], made[1]);
    for (int& handle : made) EXPECT_EQ(hspex_proc_cont_free(&handle), status_ok);
}

TEST_F(ProcessingContextFunctions, ALongCalibrationIdIsCutTo255Characters) {
    std::string const text = baltora_gen::init_xml(baltora_gen::square(32), "", sdk_test::processing_modes());
    std::string const id(300, 'c');
    // Added to the store directly because the id is a constructor argument here, which allows one
    // of exactly 300 characters.
    int const long_calib = sdk::vault_add(
        sdk::_calibrationContVault,
        std::make_shared<factory::Calibration>(text, text, id, folder / "init.xml", false, std::nullopt, std::nullopt));
    int proc = 0;
    ASSERT_EQ(hspex_proc_cont_create_from_calib(long_calib, &proc), status_ok) << last_error();
    // 255 characters and the terminator fill indexes 0 to 255. Index 256 is one byte beyond that
    // and must still hold its 'x' after the call.
    char buffer[257];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(hspex_proc_cont_get_calib_id(proc, buffer), status_ok);
    // Building the string stops at the first zero byte, so equality with the first 255 characters
    // also shows that the terminator sits at index 255.
    EXPECT_EQ(std::string(buffer), id.substr(0, 255));
    EXPECT_EQ(buffer[256], 'x');
}

// A session file with a plain calibration, read where no key material is configured: the context is made, and no
// error of the library's own words is logged; the one error line is "Could not read Factory File.", which every
// read of a plain calibration stored in a session file logs before it takes the bytes as they are.
TEST(ProcessingContextFromSessionFile, APlainCalibrationIsReadWithoutErrorsOfOurOwn) {
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::settings_directory const settings("plain_calibration_session", {});
        ASSERT_EQ(hspex_init(settings.path.c_str(), loglevel_debug), status_ok) << last_error();
        fs::path const folder = fs::temp_directory_path() / ("hspex_sdk_plain_session_" + std::to_string(::getpid()));
        int calib = sdk_test::processing_calibration(folder);
        ASSERT_NE(calib, 0) << last_error();
        fs::path const path = folder / "plain.vx3s";
        {
            auto const calibration = sdk::vault_get(sdk::_calibrationContVault, calib);
            data::SessionFile file(path, data::SessionFile::IOmode::Create, {});
            ASSERT_TRUE(file.write(calibration->get_calib_file()));
            int shot = sdk_test::calibrated_shot(*calibration, 100);
            ASSERT_TRUE(file.write(sdk::vault_get(sdk::_mesuVault, shot)));
            hspex_measurement_free(&shot);
        }
        int session = 0;
        ASSERT_EQ(hspex_session_file_load(path.c_str(), &session), status_ok) << last_error();

        int context = 0;
        std::vector<hspex_test::capturing_sink::entry> logged;
        {
            hspex_test::scoped_capture const capture;
            EXPECT_EQ(hspex_proc_cont_create_from_session_file(session, &context), status_ok) << last_error();
            logged = capture.entries();
        }
        EXPECT_NE(context, 0);
        std::vector<std::string> errors;
        for (auto const& [level, text, channel] : logged)
            if (level <= common::level::error) errors.push_back(text);
        EXPECT_EQ(errors, std::vector<std::string>{"Could not read Factory File."});

        hspex_proc_cont_free(&context);
        hspex_session_file_free(&session);
        hspex_calib_free(&calib);
        fs::remove_all(folder);
    });
}

}  // namespace
