// Writes the example's sample session file with the library's own session writer: a dark reference and three
// small reflectance measurements (a cube, a raw frame, a text, a GPS fix, camera information and a point
// spectrum each), the third frame dropped on purpose. Run it to renew examples/sample_session.vx3s:
//     make_sample_session <path of the session file>
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GPSData.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/StringData.h"
#include "vexlar/data/session_file.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

using namespace vexlar::data;
using namespace std::chrono_literals;

namespace {

// Builds four measurements in memory and stores them in one session file: a dark reference through
// save_ref, then shots 0, 1 and 3 through write. The helpers make the single data elements, shot()
// assembles them into a measurement, and main() stores it. Sample values and times follow from the
// sequence number, not from a clock or a random source. These three sizes tie the elements
// together: cube, raw frame, spectrum and thumbnail are all derived from them.
constexpr uint64_t rows = 8, columns = 10, channels = 16;
time_point const first_shot{1'765'000'000'000'000'000ns};

// Pairs the new object with ForeignDelete::static_release as its deleter, so the last shared_ptr
// releases it through that function instead of a plain delete.
template <class Item, class... Args>
std::shared_ptr<IData const> item(Args&&... args) {
    return std::shared_ptr<IData const>(new Item(std::forward<Args>(args)...), &ForeignDelete::static_release);
}

// One entry per channel, 450 to 825 in steps of 25. Cube and point spectrum both use it, so their
// axes agree.
std::vector<uint32_t> wavelengths() {
    std::vector<uint32_t> made(channels);
    for (uint64_t k = 0; k < channels; ++k) made[k] = static_cast<uint32_t>(450 + 25 * k);
    return made;
}

// A smooth reflectance that changes from shot to shot, so that the frames differ.
std::shared_ptr<Cube const> cube(uint32_t shot) {
    auto array = GenericData<float>::create(rows, columns, channels, MemoryFactory::FactoryArgs{});
    // The element at (0, 0, 0) is 0.2 in shot 0 and 0.35 in shot 3, since the sine is zero there
    // and only the offset moves.
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < columns; ++c)
            for (uint64_t k = 0; k < channels; ++k)
                array->at(r, c, k) = 0.2f + 0.05f * shot + 0.4f * static_cast<float>(std::sin(0.3 * (r + c + k)));
    return std::make_shared<Cube const>(std::make_shared<std::vector<uint32_t>>(wavelengths()), array->freeze(),
                                        CaptureMode::Cube_Reflectance, 12);
}

std::shared_ptr<Measurement> shot(std::string const& name, uint32_t sequence, std::string const& comment,
                                  bool with_cube) {
    // Shot 3 lies 1.5 s after the first, so the skipped sequence 2 also shows as a one-second gap
    // in time.
    time_point const time = first_shot + sequence * 500ms;
    auto measurement =
        std::make_shared<Measurement>("", name, 8.0, AssemblyData::currentAssemblyData(),
                                      std::make_shared<ProductData const>(ProductData{"Baltora1", "SN-EXAMPLE"}), time,
                                      first_shot - 30 * 24h, "init_example", nullptr, nullptr, nullptr, nullptr, "",
                                      comment, "example_session", sequence, 1u, 2, 100 + sequence,
                                      Measurement::capability_set{OperatingModeCapabilities::ACQUISITION_CAPTURE,
                                                                  OperatingModeCapabilities::PROCESSING_CUBE_REF},
                                      true, OperatingMode::Software, 2.0);
    auto raw = GenericData<uint16_t>::create(rows * 2, columns * 2, 1, MemoryFactory::FactoryArgs{});
    // The modulo keeps values within 12 bits, in line with the Mono12 format given below: for
    // sequence 0, i = 111 gives 4107 and wraps to 11.
    for (uint64_t i = 0; i < raw->length(); ++i) raw->get_data()[i] = static_cast<uint16_t>((i * 37 + sequence) % 4096);
    measurement->addDataElement("raw", {raw});
    if (with_cube) measurement->addDataElement("cube", {item<ProcDataGen>(cube(sequence))});
    measurement->addDataElement("note", {item<StringData>("sample shot " + std::to_string(sequence))});
    measurement->addDataElement("GPS_data", {item<GPSData>(48.137 + 0.0001 * sequence, 11.575, 519.0, time)});
    auto info = std::make_shared<CamDataInfo>();
    info->timestamp = time;
    info->integration_time = 8.0;
    info->gain = 1.0;
    info->temperature = 35.0;
    // Width and height must repeat the raw frame's size above, 20 by 16.
    info->width = static_cast<int32_t>(columns * 2);
    info->height = static_cast<int32_t>(rows * 2);
    info->raw_frame_id = 1000 + sequence;
    info->pixel_format = "Mono12";
    measurement->addDataElement("cam0_info", {info});
    std::vector<float> spectrum(channels);
    // Counts up by 1 per channel from the start value: shot 3 holds 0.3, 1.3 and so on to about
    // 15.3.
    std::iota(spectrum.begin(), spectrum.end(), 0.1f * sequence);
    measurement->addDataElement("spectrum", {item<PointSpectrumData>(wavelengths(), spectrum, 8.0, 0.5)});
    return measurement;
}

}  // namespace

// Returns 2 for a wrong argument count, 1 when a measurement is refused and 0 on success.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <session file>\n", argv[0]);
        return 2;
    }
    std::filesystem::path const path = argv[1];
    {
        // The enclosing block destroys the session file before its size is read below.
        SessionFile file(path, SessionFile::IOmode::Overwrite, {});
        // save_ref signals failure by a negative number, whereas write returns a truth value.
        bool written = file.save_ref(shot("dark", 0, "dark reference", false), SessionFile::RefType::Dark) >= 0;
        for (uint32_t const sequence : {0u, 1u, 3u})
            written = file.write(shot("shot", sequence, "frame " + std::to_string(sequence), true)) && written;
        if (!written) {
            std::fprintf(stderr, "the session file refused a measurement\n");
            return 1;
        }
        // Mode and 2.0 repeat what shot() gives each measurement; change them together.
        SessionFileHeader const header{static_cast<uint8_t>(OperatingMode::Software), 2.0};
        file.write(&header);
        // cv::Mat takes rows first: 128 high, 160 wide.
        file.set_thumbnail(cv::Mat(rows * 16, columns * 16, CV_8UC3, cv::Scalar(40, 120, 200)));
    }
    std::printf("wrote %s (%ju bytes)\n", path.c_str(), static_cast<std::uintmax_t>(std::filesystem::file_size(path)));
    return 0;
}
