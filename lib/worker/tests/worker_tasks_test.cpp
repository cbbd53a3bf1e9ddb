#include "worker_doubles.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/StringData.h"
#include "vexlar/data/session_file.hpp"
#include "vexlar/export/envi_exporter.hpp"
#include "vexlar/export/tiff_exporter.hpp"
#include "vexlar/processing/viewer.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/eventually.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace vexlar::processing {
namespace {

using namespace test;
using common::level;
using hspex_test::eventually;
using hspex_test::scoped_capture;

class WorkerTasksTest : public ::testing::Test {
protected:
    void SetUp() override { set_global_loglevel(level::debug); }
};

std::shared_ptr<Viewer> viewer() {
    return std::make_shared<Viewer>(std::make_shared<ViewerSettings const>(
        "", 1.0, ViewerSettings::InterpolationType::Nearest, ViewerSettings::Algorithm::Noop, false, false, 0.0));
}

std::vector<std::string> lines_starting(std::vector<hspex_test::capturing_sink::entry> const& entries,
                                        std::string const& start) {
    std::vector<std::string> lines;
    for (auto const& entry : entries)
        if (entry.text.starts_with(start)) lines.push_back(entry.text);
    return lines;
}

TEST_F(WorkerTasksTest, TheContextsDecideTheTaskLists) {
    enum class exporter_kind { cube_partial, cube_full, other, none };
    struct case_t {
        exporter_kind exporter;
        bool processing;
        std::vector<std::string> lines;
        bool processing_mandatory;
    };
    std::string const view = "Worker: Adding view generation as supplementary task";
    std::vector<case_t> const cases{
        {exporter_kind::cube_partial,
         true,
         {"Worker: Adding Export as first mandatory task", "Worker: Adding processing as supplementary task",
          "Worker: Adding informThumbnal as supplementary task", view},
         false},
        {exporter_kind::cube_partial,
         false,
         {"Worker: Adding Export as first mandatory task", "Worker: Adding informThumbnal as supplementary task", view},
         false},
        {exporter_kind::cube_full,
         true,
         {"Worker: Adding processing as mandatory task", "Worker: Adding export as mandatory task", view},
         true},
        {exporter_kind::cube_full, false, {"Worker: Adding export as mandatory task", view}, true},
        {exporter_kind::other,
         true,
         {"Worker: Adding processing as mandatory task", "Worker: Adding export as mandatory task", view},
         true},
        {exporter_kind::other, false, {"Worker: Adding export as mandatory task", view}, true},
        {exporter_kind::none, true, {"Worker: Adding processing as supplementary task", view}, false},
        {exporter_kind::none, false, {view}, false},
    };
    hooked_processing processing;
    auto const shown = viewer();
    for (auto const& [kind, with_processing, lines, processing_mandatory] : cases) {
        Worker worker(worker_settings(roomy));
        std::shared_ptr<SingleExporter> exporter;
        if (kind == exporter_kind::cube_partial || kind == exporter_kind::cube_full)
            exporter = std::make_shared<cube_exporter_double>(kind == exporter_kind::cube_full);
        if (kind == exporter_kind::other) exporter = std::make_shared<exporter_double>();
        worker.setExporter(exporter);
        if (with_processing) worker.setProcessingContext(processing.context);
        scoped_capture capture;
        worker.setViewer(shown);
        EXPECT_EQ(lines_starting(capture.entries(), "Worker: Adding"), lines)
            << static_cast<int>(kind) << " " << with_processing;
        EXPECT_EQ(worker.isProcessingMandatory(), processing_mandatory)
            << static_cast<int>(kind) << " " << with_processing;
    }
}

// Runs one measurement through the worker and returns its result.
item_ptr run_one(Worker& worker, measurement_ptr shot) {
    worker.startProcessing();
    EXPECT_TRUE(worker.ingestMeasurement(std::move(shot)));
    return worker.getNextResult(std::chrono::steady_clock::now() + 5s);
}

TEST_F(WorkerTasksTest, AMeasurementThatCannotBeProcessedIsNeitherExportedNorViewed) {
    auto const folder = scratch("worker_refused_tiff");
    hooked_processing processing;
    auto const general = std::make_shared<GeneralExportSettings const>(
        folder, "all", 1, 0.0, GeneralExportSettings::InterpolationType::Nearest,
        GeneralExportSettings::Algorithm::Noop, false, false, false, false, 0.0);
    Worker worker(worker_settings(roomy));
    worker.setProcessingContext(processing.context);
    worker.setExporter(std::make_shared<TiffExporter>(
        general, std::make_shared<TiffExportSettings const>(TiffFormat::MultiChannel, CompressionAlgorithm::None)));
    worker.setViewer(viewer());
    scoped_capture capture;
    auto const result = run_one(worker, frame(1, "calib_B"));
    EXPECT_EQ(result->status, 1);
    EXPECT_TRUE(result->views.empty());
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder)) << "no file written";
    auto const entries = capture.entries();
    EXPECT_TRUE(logged(entries, level::warning, "Worker could not process measurement!"));
    EXPECT_TRUE(logged(entries, level::debug, "Worker: apply exporter to 0"));
    EXPECT_TRUE(logged(entries, level::debug, "Worker: apply viewer to 0"));
}

TEST_F(WorkerTasksTest, FailuresOfTasksSetTheStatus) {
    struct case_t {
        bool with_exporter;
        bool export_raises;
        bool with_viewer;
        int status;
    };
    for (auto const& [with_exporter, export_raises, with_viewer, status] :
         {case_t{false, false, true, 3}, case_t{true, false, true, 3}, case_t{true, true, false, 2},
          case_t{true, true, true, 3}}) {
        auto const exporter = std::make_shared<exporter_double>();
        exporter->behaviour = [raises = export_raises](data::Measurement const&) -> bool {
            if (raises) throw common::exception_invalid_argument(translate("The folder is gone."), 1);
            return true;
        };
        Worker worker(worker_settings(roomy));
        if (with_exporter) worker.setExporter(exporter);
        if (with_viewer) worker.setViewer(viewer());
        scoped_capture capture;
        // Nothing to view: no cube, preview or pan image.
        auto const result = run_one(worker, frame(1));
        EXPECT_EQ(result->status, status) << with_exporter << export_raises << with_viewer;
        auto const entries = capture.entries();
        // The error's own text names what failed: it is logged and becomes the result's reason.
        EXPECT_EQ(logged(entries, level::error,
                         "Worker: Error occured while exporting measurement: invalid argument exception: The folder "
                         "is gone."),
                  export_raises);
        if (export_raises && status == 2) {
            ASSERT_TRUE(result->reason.has_value());
            EXPECT_EQ(get_msgid(*result->reason), "The folder is gone.");
        }
        EXPECT_EQ(logged(entries, level::warning, "Worker could not generate view from measurement!"), with_viewer);
    }
}

// A worker exporting a measurement that was never processed reports the exporter's own text.
TEST_F(WorkerTasksTest, AnUnprocessedMeasurementSaysSoInItsResult) {
    auto const folder = scratch("worker_unprocessed_envi");
    auto const general = std::make_shared<GeneralExportSettings const>(
        folder, "all", 1, 0.0, GeneralExportSettings::InterpolationType::Nearest,
        GeneralExportSettings::Algorithm::Noop, false, false, false, false, 0.0);
    Worker worker(worker_settings(roomy));
    worker.setExporter(std::make_shared<EnviExporter>(general, std::make_shared<EnviExportSettings const>()));
    scoped_capture capture;
    auto const result = run_one(worker, frame(1));
    EXPECT_EQ(result->status, 2);
    ASSERT_TRUE(result->reason.has_value());
    EXPECT_EQ(get_msgid(*result->reason), "Measurement is not processed.");
    EXPECT_TRUE(logged(capture.entries(), level::error,
                       "Worker: Error occured while exporting measurement: invalid argument exception: Measurement "
                       "is not processed."));
}

TEST_F(WorkerTasksTest, AnExportThatStoresNothingIsAFailedExport) {
    auto const exporter = std::make_shared<exporter_double>();
    exporter->behaviour = [](data::Measurement const&) { return false; };
    Worker worker(worker_settings(roomy));
    worker.setExporter(exporter);
    scoped_capture capture;
    EXPECT_EQ(run_one(worker, frame(1))->status, 2);
    EXPECT_TRUE(logged(capture.entries(), level::warning, "Worker could not export measurement!"));
}

// A 16 x 16 x 3 cube the built-in view renders.
void add_cube(data::Measurement& shot) {
    auto values = data::GenericData<std::uint16_t>::create(16, 16, 3, {0, true, {}, false});
    std::fill_n(values->get_data(), values->length(), std::uint16_t{20000});
    auto wavelengths = std::make_shared<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{500, 550, 600});
    shot.addDataElement("cube", {std::make_shared<data::ProcDataGen>(std::make_shared<data::Cube>(
                                    std::move(wavelengths), values->freeze(), data::CaptureMode::Cube_Raw))});
}

TEST_F(WorkerTasksTest, ASessionFileGetsTheRawFramesAndOneThumbnail) {
    auto const folder = scratch("worker_cube_export");
    hooked_processing processing;
    processing.product->cubalize_raw_hook = [](measurement_ptr& shot, auto) { add_cube(*shot); };
    auto const general = std::make_shared<GeneralExportSettings const>(
        folder, "all", 1, 0.0, GeneralExportSettings::InterpolationType::Nearest,
        GeneralExportSettings::Algorithm::Noop, false, false, false, false, 0.0);
    auto exporter = std::make_shared<CubeExporter>(
        general, std::make_shared<CubeExportSettings const>(false, true, true, data::SessionFileHeader{2, 10.0}, false,
                                                            false, 100, 100, 50ms, false));
    std::vector<item_ptr> results;
    scoped_capture capture;
    {
        Worker worker(worker_settings(roomy));
        worker.setProcessingContext(processing.context);
        worker.setExporter(exporter);
        worker.startProcessing();
        for (std::uint32_t sequence = 1; sequence <= 2; ++sequence) {
            auto shot = frame(sequence);
            shot->set_sessionName("s");
            shot->set_videoNo(7);
            shot->set_sequenceNo(sequence);
            ASSERT_TRUE(worker.ingestMeasurement(shot));
        }
        results = take(worker, 2);
    }
    exporter.reset();  // completes the session file
    for (auto const& result : results) {
        EXPECT_EQ(result->status, 0);
        EXPECT_TRUE(result->measurement->has_tag("cube"));
        EXPECT_EQ(result->measurement->getCalibFile(), processing.calibrated->get_calib_file())
            << "references attached";
    }
    EXPECT_EQ(count_logged(capture.entries(), "Creating Thumbnail"), 1u);
    EXPECT_TRUE(logged(capture.entries(), level::debug, "Worker: send Thumbnail of 0 to exporter"));
    data::SessionFile const stored(folder / "s_007.vx3s", data::SessionFile::IOmode::Read, {});
    ASSERT_EQ(stored.frames(data::SessionFile::ReadType::FramesWithoutGaps), 2u);
    auto const first =
        stored.read(0, data::SessionFile::ReadType::FramesWithoutGaps, data::SessionFile::RefType::DontCare);
    EXPECT_FALSE(first->has_tag("cube")) << "stored before processing";
    EXPECT_FALSE(stored.get_thumbnail().empty());
}

// A clock that the test moves.
struct test_clock {
    std::atomic<std::chrono::system_clock::time_point> now{std::chrono::system_clock::time_point(1000s)};
    Worker::statistics_clock function() {
        return [this] { return now.load(); };
    }
};

// The line names the stages that have tasks: the first (an exporter), the second (processing alone), both (a
// cube exporter without full export and processing) or neither.
TEST_F(WorkerTasksTest, TheStatisticsLineSumsUpAnInterval) {
    struct case_t {
        bool exporter;
        bool processing;
        std::string line;
    };
    std::string const received = "Measurements received  20 -  2.00 Hz | ";
    for (auto const& [with_exporter, with_processing, line] :
         {case_t{true, false, received + "Processed: 100.00% | Returned: 100.00%"},
          case_t{false, true, received + "Processed: 100.00% | Returned: 100.00%"},
          case_t{true, true, received + "Processed: 100.00% / 100.00% | Returned: 100.00%"},
          case_t{false, false, received + "Returned: 100.00%"}}) {
        test_clock clock;
        hooked_processing processing;
        Worker worker(worker_settings({40, 1, 1, 40, false, false, false}), clock.function());
        if (with_exporter && with_processing) worker.setExporter(std::make_shared<cube_exporter_double>(false));
        if (with_exporter && !with_processing) worker.setExporter(std::make_shared<exporter_double>());
        if (with_processing) worker.setProcessingContext(processing.context);
        scoped_capture capture;
        worker.startProcessing();
        for (std::uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(worker.ingestMeasurement(frame(i)));
        take(worker, 20);
        auto const statistics = [&] { return lines_starting(capture.entries(), "Measurements received"); };
        EXPECT_TRUE(statistics().empty()) << "not before the interval has passed";
        clock.now = clock.now.load() + 10s;
        ASSERT_TRUE(eventually([&] { return !statistics().empty(); }));
        EXPECT_EQ(statistics(), (std::vector<std::string>{line})) << with_exporter << with_processing;
    }
}

// The counters start again from 0 after a line, and an interval without measurements writes nothing.
TEST_F(WorkerTasksTest, EachStatisticsLineCountsItsOwnInterval) {
    test_clock clock;
    Worker worker(worker_settings({40, 1, 1, 40, false, false, false}), clock.function());
    worker.setExporter(std::make_shared<exporter_double>());
    scoped_capture capture;
    worker.startProcessing();
    auto const statistics = [&] { return lines_starting(capture.entries(), "Measurements received"); };
    for (std::uint64_t i = 0; i < 2; ++i) ASSERT_TRUE(worker.ingestMeasurement(frame(i)));
    take(worker, 2);
    clock.now = clock.now.load() + 10s;
    ASSERT_TRUE(eventually([&] { return statistics().size() == 1; }));
    clock.now = clock.now.load() + 10s;
    ASSERT_TRUE(worker.ingestMeasurement(frame(99)));
    take(worker, 1);
    clock.now = clock.now.load() + 10s;
    ASSERT_TRUE(eventually([&] { return statistics().size() == 2; }));
    EXPECT_TRUE(statistics().back().starts_with("Measurements received   1 - ")) << statistics().back();
    EXPECT_TRUE(statistics().back().ends_with("Hz | Processed: 100.00% | Returned: 100.00%")) << statistics().back();
}

// The application reads and changes an ingested measurement through its own handle while the worker processes
// it: the worker reads and changes it only under the measurement's lock.
TEST_F(WorkerTasksTest, AnIngestedMeasurementStaysReadableWhileTheWorkerChangesIt) {
    hooked_processing processing;
    processing.product->cubalize_raw_hook = [](measurement_ptr& shot, auto) { add_cube(*shot); };
    Worker worker(worker_settings(roomy));
    worker.setProcessingContext(processing.context);
    auto const shot = frame(1);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            {
                auto const reading = shot->lock_for_reading();
                (void)shot->has_tag("cube");
                (void)shot->getName();
            }
            {
                auto const changing = shot->lock_for_changing();
                shot->setComment("read " + std::to_string(reads));
            }
            ++reads;
        }
    });
    ASSERT_TRUE(eventually([&] { return reads > 0; }));
    auto const result = run_one(worker, shot);
    done = true;
    reader.join();
    EXPECT_EQ(result->measurement, shot);
    EXPECT_TRUE(shot->has_tag("cube"));
}

}  // namespace
}  // namespace vexlar::processing
