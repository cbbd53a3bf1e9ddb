/*
 * Checks how a ProcessingContext is built from a calibration, a measurement or a session file, and
 * which references it holds afterwards. Many tests set processCalibration_hook on the
 * calibration's product, construct the context, and then compare what the hook was offered with
 * what the has_ and get_ methods report. The hooks and any scoped_capture have to be in place
 * before the constructor runs, because the constructor itself loads references and writes the log
 * entries. Session files are also followed through a process-wide registry that outlives the
 * contexts. The force option is tested in fresh processes, since unlocking changes state for the
 * whole process.
 */
#include "hspex_test/processing_setup.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/oath.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/ReferenceData.h"
#include "vexlar/data/session_file.hpp"
#include "vexlar/factory/calibration_cache.hpp"
#include "vexlar/processing/processing_context.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/one_time_codes.hpp"
#include "hspex_test/settings_directory.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using namespace test;
using common::level;
using hspex_test::capturing_sink;
using hspex_test::scoped_capture;
using RefType = data::SessionFile::RefType;

TEST(ProcessingContext, StartsFromACalibrationWithItsDefaults) {
    scoped_capture capture;
    ProcessingContext const context(full_calibration());
    EXPECT_TRUE(context.get_preview());
    auto const arguments = context.get_arguments();
    EXPECT_EQ(arguments->get_capture_mode(), data::CaptureMode::Cube_Raw);
    EXPECT_FALSE(arguments->get_allow_recalib());
    // No reference has been set yet, so the fingerprint is at its starting value;
    // calc_distance_calib raises it by one per call in a later test.
    EXPECT_EQ(context.get_ref_fingerprint(), 0u);
    EXPECT_EQ(context.get_calib_id(), "calib_A");
    auto const entries = capture.entries();
    EXPECT_TRUE(logged(entries, level::info, "Processing context loaded simproduct, serial number is '1234'."));
    EXPECT_TRUE(logged(entries, level::debug, "Processing Context created"));
}

TEST(ProcessingContext, RefusesToStartWithoutACalibration) {
    auto const without_id = measurement("");
    // Each lambda passes a typed empty pointer, because a bare nullptr would fit several
    // constructors. The braces matter too: as a statement, ProcessingContext(without_id); would
    // declare a variable called without_id and construct nothing from the measurement.
    std::vector<std::function<void()>> const builds = {
        [] { ProcessingContext(std::shared_ptr<factory::Calibration>()); },
        [] { ProcessingContext{measurement_ptr()}; },
        [&] { ProcessingContext{without_id}; },
        [] { ProcessingContext(std::shared_ptr<data::SessionFile>()); },
    };
    for (std::size_t i = 0; i < builds.size(); ++i) {
        try {
            builds[i]();
            // Reached only when the constructor returned normally; an exception of another type
            // passes the handler and fails the whole test.
            ADD_FAILURE() << "case " << i;
        } catch (common::exception_invalid_argument const& error) {
            EXPECT_EQ(get_msgid(error.message), "No calibration file saved or found!") << i;
        }
    }
}

TEST(ProcessingContext, LoadsTheSpectralRadianceFileBesideTheCalibration) {
    fs::path const folder = scratch("sprad");
    auto const text = configuration({{"Internal", every_set}});
    {
        // In this first round no spectral radiance file has been saved yet. The missing file is
        // logged as an error but does not stop the construction.
        scoped_capture capture;
        ProcessingContext const context(calibration(text, "calib_A", folder));
        EXPECT_FALSE(context.has_sprad());
        EXPECT_TRUE(logged(capture.entries(), level::error,
                           "Could not load SPrad when creating ProcessingContext. File not found."));
    }
    // The measurement is named "SpRad" and lies in the calibration's own folder, which is where
    // the context looks for it.
    auto sprad = measurement("calib_A", "SpRad", folder.string());
    sprad->save(false, true);
    // The file is present in both rounds, so only the product's answer decides whether the context
    // ends up with a spectral radiance reference.
    for (bool const accepted : {true, false}) {
        auto const calibrated = calibration(text, "calib_A", folder);
        std::vector<data::CalibrationType::CalibrationType> offered;
        hooks_of(*calibrated)->processCalibration_hook = [&](measurement_ptr&, auto type, auto) {
            offered.push_back(type);
            return accepted;
        };
        ProcessingContext const context(calibrated);
        EXPECT_EQ(context.has_sprad(), accepted);
        // Comparing the whole list shows that the file was offered exactly once and that nothing
        // else was offered.
        EXPECT_EQ(offered, std::vector{data::CalibrationType::SpectralRadiance});
        // Loading the spectral radiance leaves the reference fingerprint alone, whether the
        // product accepted it or not.
        EXPECT_EQ(context.get_ref_fingerprint(), 0u);
    }
    // Without the mode "Internal" the public constructor fails as a map look-up does.
    EXPECT_THROW(ProcessingContext(calibration(configuration({{"Software", every_cube}}), "calib_A", folder)),
                 std::out_of_range);
}

// A session file holding the calibration, a dark and a white reference and one frame.
fs::path write_session(std::string const& file_name, std::string const& text) {
    // Each file name gets a scratch folder of its own, so that session files of different tests do
    // not meet.
    fs::path const path = scratch("session_" + file_name) / file_name;
    auto const stored = calibration(text);
    data::SessionFile file(path, data::SessionFile::IOmode::Create, {});
    // save_ref returns an index that runs on across the reference types: 0 for the dark, then 1
    // for the white. Swapping the two calls would swap the numbers.
    EXPECT_EQ(file.save_ref(measurement("calib_A", "dark"), RefType::Dark), 0);
    EXPECT_EQ(file.save_ref(measurement("calib_A", "white"), RefType::White), 1);
    auto frame = measurement();
    // The frame takes the calibration along as text, so a reader of the session file needs no
    // calibration folder.
    frame->setCalibFile(std::make_shared<calibfile::CalibFile>(calibfile::CalibFile{text, "calib_A", std::nullopt}));
    EXPECT_TRUE(file.write(frame));
    return path;
}

// The same under the extension as given, in whatever letter case.
fs::path write_session_as(std::string const& file_name, std::string const& text) {
    // Writing happens under a lower-case extension and the file is renamed afterwards, so only the
    // reading side meets the other letter case.
    fs::path const written = write_session("x.vx3s", text);
    fs::path const renamed = written.parent_path() / file_name;
    fs::rename(written, renamed);
    return renamed;
}

TEST(ProcessingContext, AMeasurementOfASessionFileUsesTheStoredCalibration) {
    auto const text = configuration({{"Internal", every_set}});
    for (std::string const name : {"rec.vx3s", "REC.VX3S"}) {
        fs::path const path = write_session_as(name, text);
        measurement_ptr frame;
        {
            data::SessionFile const file(path, data::SessionFile::IOmode::Read, {});
            // The frame is read in an inner scope, so the test's own SessionFile is gone before
            // the context is built and cannot be what keeps the file open later.
            frame = file.read(0, data::SessionFile::ReadType::FramesWithoutGaps, RefType::DontCare);
        }
        ASSERT_NE(frame, nullptr);
        // For a frame read from a session file the containing "folder" is the session file itself,
        // so the last path component is the file name.
        EXPECT_EQ(fs::path(frame->getContainingFolderPath()).filename(), name);
        ProcessingContext const context(frame);
        // The file was written with the id "calib_A"; the prefix "init_" shows that the context
        // works with a calibration that has an id of its own.
        EXPECT_EQ(context.get_calib_id().substr(0, 5), "init_") << name;
        // The result has two levels: whether the path is registered at all, and a weak pointer
        // that tells whether the session file is still open.
        auto const registered = ProcessingContext::get_session_file_instance(frame->getContainingFolderPath());
        ASSERT_TRUE(registered) << name;
        EXPECT_TRUE(registered->expired()) << "only the context from the session file keeps it open";
    }
}

TEST(ProcessingContext, TakesTheStoredReferencesOfASessionFile) {
    auto const text = configuration({{"Internal", every_set}});
    fs::path const path = write_session("refs.vx3s", text);
    // A path that no context has used gives an empty result, not an expired pointer.
    EXPECT_FALSE(ProcessingContext::get_session_file_instance(path.parent_path() / "never.vx3s"));
    {
        auto const file = std::make_shared<data::SessionFile>(path, data::SessionFile::IOmode::Read,
                                                              data::SessionFile::session_file_settings_t{});
        register_hooked_product();
        // The stored calibration's product accepts every reference; the cache keeps it while it is held.
        auto const stored = factory::CalibrationCache::get_instance().get_Calibration(text, std::nullopt);
        // The hook has to be set on the cached instance before the context is built, because the
        // constructor is what offers it the stored references.
        hooks_of(*stored)->processCalibration_hook = [](auto&, auto, auto) { return true; };
        scoped_capture capture;
        ProcessingContext const context(file);
        auto const entries = capture.entries();
        EXPECT_TRUE(logged(entries, level::info, "Loading 'Dark' reference from sessionfile."));
        EXPECT_TRUE(logged(entries, level::info, "Loading 'White' reference from sessionfile."));
        // write_session stores a dark and a white reference only, so there must be no attempt to
        // load a third kind.
        EXPECT_FALSE(logged(entries, level::info, "Loading 'WhiteDark' reference from sessionfile."));
        EXPECT_TRUE(context.has_dark());
        EXPECT_TRUE(context.has_white());
        auto const registered = ProcessingContext::get_session_file_instance(path);
        ASSERT_TRUE(registered);
        // The registry holds the very instance the context was given, not a second one opened from
        // the path.
        EXPECT_EQ(registered->lock(), file);
    }
    // The context and the test's pointer are gone here. The registry entry remains, but its weak
    // pointer no longer leads to a file.
    auto const after = ProcessingContext::get_session_file_instance(path);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->expired());
}

// A calibration folder that the calibration cache finds by the calibration's id, and the cached calibration.
std::shared_ptr<factory::Calibration> findable_calibration(fs::path const& folder, std::string const& text) {
    // The hooked product has to be registered before the cache creates the calibration, or the
    // tests could not reach its hooks through hooks_of.
    register_hooked_product();
    // The stream is a temporary that is destroyed at the end of this statement, so the text is
    // flushed and the file closed before the cache reads the folder.
    std::ofstream(folder / "init.xml") << text;
    auto calibrated = factory::CalibrationCache::get_instance().get_Calibration(folder);
    // The id is known only once the calibration is loaded, so the file is copied under that id
    // afterwards. A measurement that names the id then finds it in this folder.
    fs::copy_file(folder / "init.xml", folder / calibrated->getUniqueId(), fs::copy_options::overwrite_existing);
    return calibrated;
}

TEST(ProcessingContext, AMeasurementFileOffersEachSlotTheFileItsLinkNames) {
    fs::path const folder = scratch("links");
    auto const calibrated = findable_calibration(folder, configuration(every_mode));
    std::string const id = calibrated->getUniqueId();
    for (std::string const name : {"the_dark", "the_distance"}) {
        auto stored = measurement(id, name, folder.string());
        stored->setComment(name);  // the copies the product sees are renamed after processing
        stored->save(false, true);
    }
    auto shot = measurement(id, "shot", folder.string());
    auto const link = [&](std::string const& name) {
        return std::make_shared<data::MeasurementRefData const>(name, folder.string(),
                                                                std::chrono::system_clock::now());
    };
    shot->addDataElement("dark_ref", {link("the_dark")});
    shot->addDataElement("distancecalib_ref", {link("the_distance")});
    // No file called "no_white" is ever saved. The link itself is well formed, so this slot
    // exercises a load that fails.
    shot->addDataElement("white_ref", {link("no_white")});

    std::vector<std::pair<data::CalibrationType::CalibrationType, std::string>> offered;
    hooks_of(*calibrated)->processCalibration_hook = [&](measurement_ptr& reference, auto type, auto) {
        // The comment is copied during the call and serves as the mark that tells which file was
        // offered.
        offered.emplace_back(type, reference->getComment());
        return true;
    };
    scoped_capture capture;
    ProcessingContext const context(shot);
    EXPECT_EQ(context.get_calib_id(), id);
    using data::CalibrationType::Dark;
    using data::CalibrationType::Distance;
    // Two files give three offers: dark, distance, and dark again. The white link adds none,
    // because its file could not be loaded.
    EXPECT_EQ(offered, (std::vector<std::pair<data::CalibrationType::CalibrationType, std::string>>{
                           {Dark, "the_dark"}, {Distance, "the_distance"}, {Dark, "the_dark"}}))
        << "the distance reprocesses the dark";
    EXPECT_TRUE(context.has_dark());
    EXPECT_TRUE(context.has_distance_calib());
    EXPECT_FALSE(context.has_white());
    EXPECT_TRUE(logged(capture.entries(), level::error,
                       "Failed to load white reference measurement from path: " + (folder / "no_white.vx3").string()));
}

TEST(ProcessingContext, ALinkNameThatLeadsOutOfTheMeasurementsFoldersIsRefused) {
    fs::path const folder = scratch("escaping_links");
    fs::path const outside = scratch("escaping_links_outside");
    auto const calibrated = findable_calibration(folder, configuration(every_mode));
    std::string const id = calibrated->getUniqueId();
    // A reference every link below would reach if its name were taken as a path.
    auto secret = measurement(id, "secret", outside.string());
    // This mark would turn up in the list of offered comments if any of the links reached the
    // file.
    secret->setComment("outside");
    secret->save(false, true);
    // A measurement file's links are looked for in the "Calibration" folder beside the measurement's folder.
    fs::create_directories(folder / "Calibration");
    // The measurement lies in the subfolder "run", which makes folder/Calibration the place beside
    // it where the links are looked up.
    auto shot = measurement(id, "shot", (folder / "run").string());
    auto const link = [](std::string const& name, fs::path const& stored_folder = "/stored/folder") {
        return std::make_shared<data::MeasurementRefData const>(name, stored_folder.string(),
                                                                std::chrono::system_clock::now());
    };
    // Starting from folder/Calibration, the two steps up leave the scratch folder, and the rest of
    // the name leads down into the outside one.
    shot->addDataElement("dark_ref", {link("../../" + outside.filename().string() + "/secret")});
    // An absolute path is a case of its own: std::filesystem drops the left operand of "/" when
    // the right one is absolute, so joining alone would not keep the name inside the folder.
    shot->addDataElement("white_ref", {link((outside / "secret").string())});
    // A plain name, but the folder stored in the file is not where the reader looks.
    shot->addDataElement("distancecalib_ref", {link("secret", outside)});
    shot->save(false, true);
    // The context is given the measurement read back from disk, so its links are those of the file
    // and not the objects built above.
    auto const loaded = std::make_shared<data::Measurement>((folder / "run" / "shot.vx3").string(), true);

    std::vector<std::string> offered;
    hooks_of(*calibrated)->processCalibration_hook = [&](measurement_ptr& reference, auto, auto) {
        offered.push_back(reference->getComment());
        return true;
    };
    scoped_capture capture;
    ProcessingContext const context(loaded);
    EXPECT_TRUE(offered.empty()) << "nothing outside the measurement's folders is read";
    EXPECT_FALSE(context.has_dark());
    EXPECT_FALSE(context.has_white());
    EXPECT_FALSE(context.has_distance_calib());
    // The plain name is accepted and looked up, and the path in the message shows that it was
    // sought in "Calibration" and not in the stored folder.
    EXPECT_TRUE(logged(capture.entries(), level::error,
                       "Failed to load distance reference measurement from path: " +
                           (folder / "Calibration" / "secret.vx3").string()));
    // The other two links fail on their names, which is why a different message without a path is
    // expected.
    for (std::string const kind : {"dark", "white"})
        EXPECT_TRUE(
            logged(capture.entries(), level::error,
                   "The " + kind + " reference link does not name a plain file name; the reference is not loaded."))
            << kind;
}

TEST(ProcessingContext, CalculatesADistanceReference) {
    auto const calibrated = full_calibration();
    auto const product = hooks_of(*calibrated);
    ProcessingContext context(calibrated);
    // The product's calcDistanceCalib_hook has not been replaced at this point, so its default
    // answer lets the calculation succeed.
    EXPECT_TRUE(context.calc_distance_calib(1500.0));
    EXPECT_EQ(context.get_ref_fingerprint(), 1u);
    ASSERT_TRUE(context.has_distance_calib());
    auto const made = context.get_distance_calib(nullptr);
    // The distance is written with six decimals, so 1500.0 becomes "1500.000000mm".
    EXPECT_EQ(made->getComment(), "calculated distance: 1500.000000mm");
    EXPECT_EQ(made->getUniqueFactoryFilename(), "calib_A");

    product->calcDistanceCalib_hook = [](double, measurement_ptr&) { return false; };
    EXPECT_FALSE(context.calc_distance_calib(700.0));
    // The fingerprint goes from 1 to 2 although the calculation failed: it counts the attempt, not
    // the success.
    EXPECT_EQ(context.get_ref_fingerprint(), 2u);
    EXPECT_EQ(context.get_distance_calib(nullptr), made) << "the slot keeps its reference";
}

// The force option in processes of their own: it is process-wide, and so are the settings with its secret.
using hspex_test::code_outside_window;
using hspex_test::test_secret;

// The order of calls matters. Code 0 only asks for the current state: it gives false and logs
// nothing at first, and true once the right code was accepted. A wrong code after that locks the
// option again.
TEST(ProcessingContextForce, OnlyTheConfiguredSecretUnlocks) {
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::settings_directory const settings("force_" + std::to_string(::getpid()),
                                                      {{"processing_force_otp_secret", test_secret}});
        common::settings_file::instance(settings.path.string());
        unsigned int const right = common::oath(test_secret, 2880).get();
        unsigned int const wrong = code_outside_window();
        scoped_capture capture;
        EXPECT_FALSE(ProcessingContext::unlock_force(0));
        EXPECT_TRUE(capture.entries().empty());
        EXPECT_FALSE(ProcessingContext::unlock_force(wrong));
        EXPECT_TRUE(logged(capture.entries(), level::error, "ProcessingContext invalid command"));
        EXPECT_TRUE(ProcessingContext::unlock_force(right));
        EXPECT_TRUE(logged(capture.entries(), level::warning, "ProcessingContext force option enabled"));
        EXPECT_TRUE(ProcessingContext::is_unlocked());
        EXPECT_TRUE(ProcessingContext::unlock_force(0));
        EXPECT_FALSE(ProcessingContext::unlock_force(wrong));
        EXPECT_FALSE(ProcessingContext::is_unlocked());
        for (auto const& entry : capture.entries()) {
            // Neither the secret nor the accepted code may appear in a log entry, whichever of the
            // calls above wrote it.
            EXPECT_EQ(entry.text.find(test_secret), std::string::npos);
            EXPECT_EQ(entry.text.find(std::to_string(right)), std::string::npos);
        }
        EXPECT_EQ(common::settings_file::instance("").to_string().find(test_secret), std::string::npos);
    });
}

TEST(ProcessingContextForce, WithoutASecretNoCodeUnlocks) {
    // The first code tried is the one that unlocks when test_secret is configured; here the
    // settings hold no secret, so it has to fail like the arbitrary numbers.
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::settings_directory const settings("no_force_" + std::to_string(::getpid()), {});
        common::settings_file::instance(settings.path.string());
        unsigned int const code = common::oath(test_secret, 2880).get();
        scoped_capture capture;
        for (unsigned int const tried : {code, 1u, 999999u}) EXPECT_FALSE(ProcessingContext::unlock_force(tried));
        EXPECT_TRUE(logged(capture.entries(), level::error, "ProcessingContext invalid command"));
        EXPECT_FALSE(ProcessingContext::is_unlocked());
    });
}

}  // namespace
}  // namespace vexlar::processing
