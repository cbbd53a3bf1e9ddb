// The service options behind one-time codes and the injection of image files, through hspex_set_special.
#include "error_handler.hpp"
#include "fragment_access.hpp"
#include "last_error.hpp"
#include "stores.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/acquisition/session_acquisition_context.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/oath.hpp"
#include "vexlar/processing/processing_context.hpp"

#include "hspex.h"
#include "hspex_test/baltora_calibration.hpp"
#include "hspex_test/eventually.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"
#include "hspex_test/unused_acquisition_context.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

using namespace vexlar;

namespace {

// The three secrets differ, so that a code made with one can be shown to fail for a key that
// belongs to another.
std::string const processing_secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
std::string const acquisition_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
std::string const special_secret = "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U";

// The settings of a fresh process holding the three secrets (or none), opened by hspex_init.
class configured {
public:
    // The process id in the directory name keeps test processes that run at the same time apart.
    explicit configured(bool with_secrets)
        : settings(
              "special_" + std::to_string(::getpid()),
              with_secrets
                  ? std::vector<std::pair<std::string, std::string>>{{"processing_force_otp_secret", processing_secret},
                                                                     {"acquisition_force_otp_secret",
                                                                      acquisition_secret},
                                                                     {"special_settings_otp_secret", special_secret}}
                  : std::vector<std::pair<std::string, std::string>>{}) {
        // The settings member is built before this body runs, so the file is in place when
        // hspex_init opens it.
        EXPECT_EQ(hspex_init(settings.path.c_str(), 0), status_ok) << last_error();
    }

private:
    // Held as a member so that the directory stays until the end of the test body that declares
    // the object.
    hspex_test::settings_directory settings;
};

unsigned long now() { return static_cast<unsigned long>(std::time(nullptr)); }

// Builds "key:=code" with the code for the moment `offset` seconds from now: 60 is a minute ahead,
// -360 six minutes back. A negative offset is converted to unsigned long and wraps, but the sum
// wraps back to the right earlier time. The number is printed without leading zeros.
std::string code_of(std::string const& key, std::string const& secret, long offset = 0) {
    return key + ":=" + std::to_string(common::oath(secret, 10).get(now() + offset));
}

// One key with the secret its codes are made from and the query for its state. The query is a
// plain function without an object, so the state it reads is shared by the whole process.
struct force_option {
    std::string key;
    std::string secret;
    bool (*is_unlocked)();
};

// Copies the secrets during static initialisation, which runs in the order of definition within a
// file, so this table has to stay below them.
std::vector<force_option> const force_options{
    {"pc", processing_secret, &processing::ProcessingContext::is_unlocked},
    {"ac", acquisition_secret, &acquisition::AcquisitionContextUnlocker::is_unlocked}};

// A round has at most two failed checks, so both keys together stay at four, below the five after
// which even a right code is refused. Another refusal in this loop could make the second key's
// right code fail.
TEST(SpecialSettings, ForceOptionsTakeOnlyACodeOfTheirOwnSecret) {
    // Unlocked options and the count of failed checks belong to the process, so the body gets one
    // of its own and leaves nothing behind for other tests.
    HSPEX_IN_FRESH_PROCESS({
        configured const settings(true);
        for (auto const& [key, secret, is_unlocked] : force_options) {
            EXPECT_EQ(hspex_set_special((key + ":=0").c_str()), status_error) << key;
            EXPECT_EQ(last_error(), "Invalid argument") << key;
            EXPECT_EQ(hspex_set_special(code_of(key, special_secret).c_str()), status_error) << key;
            EXPECT_FALSE(is_unlocked()) << key;
            // A successful call must leave the last error alone: the marker set here has to be
            // there still after the unlocking call.
            mark_last_error();
            EXPECT_EQ(hspex_set_special(code_of(key, secret).c_str()), status_ok) << key;
            EXPECT_EQ(last_error(), "marker") << key;
            EXPECT_TRUE(is_unlocked()) << key;
            // The same text was refused at the start of the round; it is accepted now because the
            // key has been unlocked in between.
            EXPECT_EQ(hspex_set_special((key + ":=0").c_str()), status_ok) << key;
        }
    });
}

// Tries one code 60 seconds ahead, which passes, and one 360 seconds back, which lies 30 seconds
// beyond the limit of 330. A refused code also withdraws access granted before: the flag is true
// ahead of each refusal and false after it, for an outdated code as well as for text that is no
// number.
TEST(SpecialSettings, FragmentAccessTakesCodesFromAMinuteAheadToFiveAndAHalfMinutesBack) {
    HSPEX_IN_FRESH_PROCESS({
        configured const settings(true);
        EXPECT_FALSE(sdk::_allowAccessFragmented.load());
        EXPECT_EQ(hspex_set_special(code_of("af", special_secret, 60).c_str()), status_ok) << last_error();
        EXPECT_TRUE(sdk::_allowAccessFragmented.load());
        // A code read back as a number: leading zeros, as six-digit codes below 100000 are shown, change nothing.
        std::string const zeros = "af:=00" + std::to_string(common::oath(special_secret, 10).get(now()));
        EXPECT_EQ(hspex_set_special(zeros.c_str()), status_ok) << last_error();
        EXPECT_EQ(hspex_set_special(code_of("af", special_secret, -360).c_str()), status_error);
        EXPECT_EQ(last_error(), "Invalid argument");
        EXPECT_FALSE(sdk::_allowAccessFragmented.load());

        EXPECT_EQ(hspex_set_special(code_of("af", special_secret).c_str()), status_ok);
        EXPECT_TRUE(sdk::_allowAccessFragmented.load());
        EXPECT_EQ(hspex_set_special("af:=abc"), status_error);
        EXPECT_EQ(last_error(), "Invalid argument");
        EXPECT_FALSE(sdk::_allowAccessFragmented.load());
    });
}

// The codes are made from the secrets that work in the other tests, so only the missing settings
// can be the reason for the refusal. Three failures do not reach the limit of five.
TEST(SpecialSettings, WithoutConfiguredSecretsEveryCodeIsRefused) {
    HSPEX_IN_FRESH_PROCESS({
        configured const settings(false);
        for (auto const& [key, secret] : std::map<std::string, std::string>{
                 {"pc", processing_secret}, {"ac", acquisition_secret}, {"af", special_secret}}) {
            EXPECT_EQ(hspex_set_special(code_of(key, secret).c_str()), status_error) << key;
            EXPECT_EQ(last_error(), "Invalid argument") << key;
        }
        for (auto const& option : force_options) EXPECT_FALSE(option.is_unlocked()) << option.key;
        EXPECT_FALSE(sdk::_allowAccessFragmented.load());
    });
}

// Failed checks of every key count in the one limit of the process: after five, even a right code is refused.
TEST(SpecialSettings, FailedChecksCountInTheProcessLimit) {
    // The five wrong codes are spread as two for af, two for pc and one for ac. No key reaches
    // five alone, so the refusals of the right codes show one shared count. The used-up limit ends
    // with this process.
    HSPEX_IN_FRESH_PROCESS({
        configured const settings(true);
        for (std::string const text : {"af:=1", "pc:=1", "ac:=2", "pc:=2", "af:=3"})
            EXPECT_EQ(hspex_set_special(text.c_str()), status_error) << text;
        EXPECT_EQ(hspex_set_special(code_of("af", special_secret).c_str()), status_error);
        EXPECT_EQ(hspex_set_special(code_of("pc", processing_secret).c_str()), status_error);
    });
}

// The key has to stand at the very start, in lower case and followed by ":=". The cases are an
// unknown key, a missing colon, an empty text, a leading space, upper case and an empty key.
TEST(SpecialSettings, MalformedTextsAreRefused) {
    for (char const* text : {"xx:=1", "pc=1", "", " pc:=1", "PC:=1", ":=1"}) {
        // Resets the message in each round, so that the text of the previous refusal cannot
        // satisfy the check.
        mark_last_error();
        EXPECT_EQ(hspex_set_special(text), status_error) << text;
        EXPECT_EQ(last_error(), "Invalid argument") << text;
    }
    // A null pointer gets the message for unexpected exceptions, which names the function, and not
    // "Invalid argument". The expected text must match the library's letter for letter.
    EXPECT_EQ(hspex_set_special(nullptr), status_error);
    EXPECT_EQ(last_error(), "unhandled exception in funciton: hspex_set_special");
}

// An acquisition context that only records the files it is given to inject.
class injection_recorder : public hspex_test::unused_acquisition_context {
public:
    // Grows in step with `indices`, by one entry for each call that is not refused.
    std::vector<std::map<std::string, std::filesystem::path>> injected;
    std::vector<unsigned long> indices;
    // What inject returns; hspex_set_special reports 0 as a failure, because no measurement came
    // of the files.
    std::int32_t answer = 1;
    bool refuse = false;

    std::int32_t inject(unsigned long id, std::map<std::string, std::filesystem::path> files) override {
        // Thrown before anything is recorded, so a refused call leaves both lists as they were.
        if (refuse) throw common::exception_not_implemented(translate("not implemented exception"), 1);
        indices.push_back(id);
        injected.push_back(std::move(files));
        return answer;
    }
};

TEST(SpecialSettings, InjectionHandsTheNamedFilesToTheContext) {
    auto const recorder = std::make_shared<injection_recorder>();
    // The vault shares ownership with `recorder`, through which the test reads what arrived.
    int const context =
        sdk::vault_add(sdk::_acqContVault, std::shared_ptr<acquisition::GenericAcquisitionContext>(recorder));
    std::string const prefix = "fo:=" + std::to_string(context);

    mark_last_error();
    // After the context number come pairs of key and file, separated by semicolons. The key raw
    // occurs twice, and the first file wins: a.png is expected and b.png is dropped.
    EXPECT_EQ(hspex_set_special((prefix + ";raw;/data/a.png;pan;/data/p.png;raw;/data/b.png").c_str()), status_ok);
    EXPECT_EQ(last_error(), "marker");
    ASSERT_EQ(recorder->injected.size(), 1u);
    EXPECT_EQ(recorder->indices.front(), 1u);
    EXPECT_EQ(recorder->injected.back(),
              (std::map<std::string, std::filesystem::path>{{"raw", "/data/a.png"}, {"pan", "/data/p.png"}}));
    // A key without a file makes no pair. The context is still called, with an empty map, and the
    // call succeeds because the answer is 1.
    EXPECT_EQ(hspex_set_special((prefix + ";raw").c_str()), status_ok);
    ASSERT_EQ(recorder->injected.size(), 2u);
    EXPECT_TRUE(recorder->injected.back().empty());

    // Nothing delivered: a failure of its own, not the success text of an earlier call.
    recorder->answer = 0;
    sdk::ErrorHandler::getInst().set_message(translate("Last function returned 'ok'."));
    EXPECT_EQ(hspex_set_special((prefix + ";raw;/nowhere.png").c_str()), status_error);
    EXPECT_EQ(last_error(), "The injected files gave no measurement.");

    recorder->refuse = true;
    // The context's own exception text comes through as the last error.
    EXPECT_EQ(hspex_set_special((prefix + ";raw;/data/a.png").c_str()), status_error);
    EXPECT_EQ(last_error(), "not implemented exception");
    recorder->refuse = false;  // a refusal below that reached the context would be recorded

    struct refusal {
        std::string text;
        std::string error;
    };
    // The refusals are a context without any file part, a missing context number, and a handle
    // that was never issued.
    for (auto const& [text, error] :
         {refusal{prefix, "unhandled exception in funciton: hspex_set_special"},
          refusal{"fo:=", "unhandled exception in funciton: hspex_set_special"},
          refusal{"fo:=" + std::to_string(context + 1000) + ";raw;/data/a.png", "Element does not exist."}}) {
        EXPECT_EQ(hspex_set_special(text.c_str()), status_error) << text;
        EXPECT_EQ(last_error(), error) << text;
    }
    // The three are the call with pairs, the lone key and the call answered with 0.
    EXPECT_EQ(recorder->injected.size(), 3u);  // the refusals reached no context
    // vault_free sets the handle it is given to 0, so the constant needs a copy.
    int freed = context;
    sdk::vault_free(sdk::_acqContVault, freed);
}

// A live context of the Baltora square calibration with one simulated camera.
TEST(SpecialSettings, InjectionReachesALiveContextsQueue) {
    namespace fs = std::filesystem;
    fs::path const folder = fs::temp_directory_path() / ("hspex_sdk_inject_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "init.xml", std::ios::binary) << hspex_test::baltora::init_xml(
        hspex_test::baltora::square(32),
        R"(<device plugin="SimCam" displayName="cam" id="cam1" primary="yes" link="required">)"
        R"(<property id="model" value="sim"/><node gain="1"/></device>)",
        R"(<start mode="Software"/>)");
    int calib = 0;
    ASSERT_EQ(hspex_calib_create_from_path(folder.c_str(), &calib), status_ok) << last_error();
    // Built directly and then added to the vault, so that the test keeps a typed pointer for
    // reading the queue.
    auto const live =
        std::make_shared<acquisition::AcquisitionContext>(sdk::vault_get(sdk::_calibrationContVault, calib));
    ASSERT_TRUE(hspex_test::eventually([&] { return live->get_isReady(); }));
    int context = sdk::vault_add(sdk::_acqContVault, std::shared_ptr<acquisition::GenericAcquisitionContext>(live));

    fs::path const image = folder / "frame.png";
    // The image has the 32 pixels a side that the calibration was made with.
    ASSERT_TRUE(cv::imwrite(image.string(), cv::Mat(32, 32, CV_16UC1, cv::Scalar(1234))));
    std::string const text = "fo:=" + std::to_string(context) + ";raw;" + image.string();
    EXPECT_EQ(hspex_set_special(text.c_str()), status_ok) << last_error();
    // With no time to wait, the measurement must already be queued when hspex_set_special returns.
    auto const queued = live->get_next_measurement(std::chrono::milliseconds(0));
    // Checks the result and the pointer inside it, as both are dereferenced below.
    ASSERT_TRUE(queued && *queued);
    EXPECT_EQ((*queued)->getFrameID(), 1u);
    EXPECT_EQ((*queued)->getData().count("raw"), 1u);
    sdk::vault_free(sdk::_acqContVault, context);
    hspex_calib_free(&calib);
    fs::remove_all(folder);
}

}  // namespace
