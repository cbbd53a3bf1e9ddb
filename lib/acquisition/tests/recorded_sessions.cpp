/*
 * Writes small session files for replay tests and opens them again for reading. record() empties
 * its folder, stores the calibration and the frames the recording makes, closes the file and can
 * then overwrite the identifiers of chosen frames in the raw bytes. The compression switch is
 * static, so record() sets it before writing and turns it on again afterwards.
 */
#include "recorded_sessions.hpp"

#include "acquisition_test_devices.hpp"

#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/calib_file.hpp"

#include <fstream>
#include <iterator>

namespace vexlar::acquisition::test {

// The sequence number also goes into the comment as text, so a replayed frame can still be
// recognised after the replay has given it a new name.
std::shared_ptr<data::Measurement> recorded_frame(std::uint32_t sequence_no, double integration_time,
                                                  std::uint64_t averages) {
    return std::make_shared<data::Measurement>(
        "", "recorded", integration_time, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(data::ProductData{"simproduct", "1"}),
        std::chrono::system_clock::now(), data::time_point{}, "calib", nullptr, nullptr, nullptr, nullptr, "",
        "frame " + std::to_string(sequence_no), "rec", sequence_no, 0, averages, sequence_no,
        data::Measurement::capability_set{}, false, data::OperatingMode::Software, std::nullopt);
}

std::filesystem::path record(std::string const& name, recording const& what) {
    auto const folder = std::filesystem::temp_directory_path() / ("hspex_replay_" + name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto const path = folder / "recorded.vx3s";
    // Plain measurement bytes, so that a stored frame can be found and spoilt.
    data::Measurement::activateCompression(what.damaged.empty());
    {
        // The inner block closes the writer before the file is read back as bytes further down.
        data::SessionFile file(path, data::SessionFile::IOmode::Create, {});
        file.write(&what.header);
        std::shared_ptr<calibfile::CalibFile> stored;
        if (what.calibration)
            stored =
                std::make_shared<calibfile::CalibFile>(calibfile::CalibFile{*what.calibration, "calib", std::nullopt});
        // Frames take the calibration along through setCalibFile; without frames nothing would
        // carry it, so it is written alone.
        if (stored && what.sequence_nos.empty() && !file.write(stored)) throw std::runtime_error("calibration refused");
        for (auto const sequence_no : what.sequence_nos) {
            auto frame = what.make(sequence_no);
            frame->setCalibFile(stored);
            if (!file.write(frame)) throw std::runtime_error("frame refused");
        }
    }
    data::Measurement::activateCompression(true);
    if (!what.damaged.empty()) {
        std::string bytes;
        {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // Every stored frame carries the measurement identifier once; spoiling it makes the frame unreadable.
        std::vector<std::size_t> places;
        for (auto place = bytes.find("VX3E"); place != std::string::npos; place = bytes.find("VX3E", place + 4))
            places.push_back(place);
        // The index counts stored frames: with 0, 1 and 3 written, index 2 spoils frame 3, and an
        // index past the last one throws. The replacement is as long as the identifier, so the
        // other places stay valid.
        for (auto const frame : what.damaged) bytes.replace(places.at(frame), 4, "XXXX");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    return path;
}

std::shared_ptr<data::SessionFile> open_recorded(std::filesystem::path const& path) {
    return std::make_shared<data::SessionFile>(path, data::SessionFile::IOmode::Read,
                                               data::SessionFile::session_file_settings_t{});
}

}  // namespace vexlar::acquisition::test
