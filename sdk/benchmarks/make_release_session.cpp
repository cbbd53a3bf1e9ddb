// Writes the session file that the context release benchmark replays: the calibration of a simulated product
// stored with four small frames. The benchmark itself reaches the library through its C interface alone,
// which writes no session files.
//     make_release_session <path of the session file>
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/data/session_file.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

using namespace vexlar;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_release_session <path of the session file>\n");
        return 2;
    }
    auto const calibration = std::make_shared<calibfile::CalibFile>(calibfile::CalibFile{
        R"(<configuration><product plugin="SIMPRODUCT" displayName="S"><property id="serialNumber" value="1"/></product>)"
        R"(<operation><mode name="Software"><capability>ACQUISITION_CAPTURE</capability></mode></operation></configuration>)",
        "calib", std::nullopt});
    // A session file is never written over: the one of an earlier build goes first.
    std::filesystem::remove(argv[1]);
    data::SessionFile file(argv[1], data::SessionFile::IOmode::Create, {});
    data::SessionFileHeader header{};
    header.fps = 50.0;
    file.write(&header);
    for (std::uint32_t sequence_no = 0; sequence_no < 4; ++sequence_no) {
        auto const frame = std::make_shared<data::Measurement>(
            "", "recorded", 10.0, data::AssemblyData::currentAssemblyData(),
            std::make_shared<data::ProductData const>(data::ProductData{"simproduct", "1"}),
            std::chrono::system_clock::now(), data::time_point{}, "calib", nullptr, nullptr, nullptr, nullptr, "",
            "frame " + std::to_string(sequence_no), "rec", sequence_no, 0, 1, sequence_no,
            data::Measurement::capability_set{}, false, data::OperatingMode::Software, std::nullopt);
        frame->setCalibFile(calibration);
        if (!file.write(frame)) {
            std::fprintf(stderr, "frame %u was not written\n", sequence_no);
            return 1;
        }
    }
    return 0;
}
