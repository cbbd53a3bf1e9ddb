#pragma once
// Session files recorded for the tests of the contexts built from one, written with the library's ordered
// session writer: a calibration of the simulated product, a header and frames under chosen sequence numbers
// (a gap becomes a dropped-frame entry).
#include "vexlar/data/Measurement.h"
#include "vexlar/data/session_file.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexlar::acquisition::test {

// A stored frame: its comment says "frame " and its sequence number.
std::shared_ptr<data::Measurement> recorded_frame(std::uint32_t sequence_no, double integration_time = 10.0,
                                                  std::uint64_t averages = 1);

struct recording {
    std::optional<std::string> calibration;  // none: the file stores no calibration
    data::SessionFileHeader header;
    std::vector<std::uint32_t> sequence_nos;
    // Makes each frame; recorded_frame by default.
    std::function<std::shared_ptr<data::Measurement>(std::uint32_t)> make = [](std::uint32_t sequence_no) {
        return recorded_frame(sequence_no);
    };
    // Stored frames (counted without gaps) whose bytes are spoilt after writing.
    std::vector<std::size_t> damaged;
};

// Writes the recording into a fresh folder named after `name` below the temporary directory.
std::filesystem::path record(std::string const& name, recording const& what);

// The file, opened for reading.
std::shared_ptr<data::SessionFile> open_recorded(std::filesystem::path const& path);

}  // namespace vexlar::acquisition::test
