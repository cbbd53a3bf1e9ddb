// The worker's processing under load: more cube assemblies of one Baltora calibration at once than its look-up
// table has processor slots (four). In test builds the lock audit ends the process when a thread waits for a
// slot while it holds the measurement's lock.
#include "worker_doubles.hpp"

#include "vexlar/data/MeasurementTools.h"
#include "vexlar/mods/baltora/baltora1.hpp"

#include "hspex_test/baltora_calibration.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace vexlar::processing {
namespace {

using namespace test;
namespace gen = hspex_test::baltora;

// Large enough that an assembly lasts while the other stage threads arrive at the table.
constexpr int side = 768;
constexpr std::uint64_t stage_threads = 12;
constexpr std::uint64_t measurements = 3 * stage_threads;

std::shared_ptr<factory::Calibration> square_calibration() {
    mods::baltora::register_module();
    std::vector<std::string> const raw_cubes{"PROCESSING_CUBE_RAW"};
    std::string const xml =
        gen::init_xml(gen::square(side, 4), "", mode_elements({{"Internal", raw_cubes}, {"Software", raw_cubes}}));
    return std::make_shared<factory::Calibration>(xml, xml, "load", "/cal/init.xml", true, std::nullopt, std::nullopt);
}

measurement_ptr raw_shot(factory::Calibration const& calibrated, std::uint64_t frame_id) {
    auto shot = std::make_shared<data::Measurement>(
        "", "shot" + std::to_string(frame_id), 10.0, data::AssemblyData::currentAssemblyData(),
        calibrated.getProductData(), std::chrono::system_clock::now(), calibrated.getFactoryCalibrationDate(),
        calibrated.getUniqueId(), nullptr, nullptr, nullptr, nullptr, "", "", "", 0, 0, 1, frame_id,
        data::Measurement::capability_set{}, false, data::OperatingMode::Software, std::nullopt);
    cv::Mat const frame(side, side, CV_16UC1, cv::Scalar(1000 + static_cast<double>(frame_id)));
    shot->addDataElement("raw", {data::genericdata_from_mat(frame)});
    return shot;
}

TEST(WorkerProcessingLoad, MoreConcurrentCubeAssembliesThanProcessorSlotsEachGiveTheirCube) {
    auto const calibrated = square_calibration();
    ASSERT_TRUE(calibrated->get_product());
    auto const processing = std::make_shared<ProcessingContext>(calibrated);
    processing->set_arguments(ProcessingArguments(data::CaptureMode::Cube_Raw));
    // Processing alone is a second-stage task: its threads assemble at once.
    Worker worker(worker_settings({measurements, 1, stage_threads, measurements, false, false, false}));
    worker.setProcessingContext(processing);
    std::vector<measurement_ptr> shots;
    for (std::uint64_t i = 0; i < measurements; ++i) {
        shots.push_back(raw_shot(*calibrated, i));
        ASSERT_TRUE(worker.ingestMeasurement(shots.back()));
    }
    worker.startProcessing();

    auto const results = take(worker, measurements, 120s);
    for (std::uint64_t i = 0; i < measurements; ++i) {
        EXPECT_EQ(results[i]->measurement, shots[i]) << i;
        EXPECT_EQ(results[i]->status, 0) << i;
        EXPECT_TRUE(shots[i]->has_cube()) << i;
        EXPECT_EQ(shots[i]->get_Mode(), data::CaptureMode::Cube_Raw) << i;
    }
    EXPECT_EQ(worker.getCounts().results_dropped_at_output, 0u);
}

}  // namespace
}  // namespace vexlar::processing
