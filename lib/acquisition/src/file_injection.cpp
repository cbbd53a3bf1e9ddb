// File injection: a frame set read from image files, assembled and delivered on the caller's thread like
// one that the coordinator completed.
#include "live_acquisition_context_impl.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/data/MeasurementTools.h"

#include <chrono>
#include <utility>

#include <opencv2/imgcodecs.hpp>

namespace vexlar::acquisition {

namespace {

// One channel (colour becomes grey); 16-bit and float samples keep their depth, others become 8 bits.
// exception_cast_error "Data to be casted is empty." for a file that holds no readable image.
std::shared_ptr<data::IData> read_image(std::filesystem::path const& path) {
    return data::genericdata_from_mat(cv::imread(path.string(), cv::IMREAD_ANYDEPTH), false);
}

}  // namespace

bool AcquisitionContext::pimpl::inject(std::uint64_t index, std::map<std::string, std::filesystem::path> files) {
    data::shot_data_map frames;
    for (auto const& [name, path] : files) {
        log_debug("# " + std::to_string(index) + " as '" + name + "' load '" + path.string() + "'");
        if (std::filesystem::exists(std::filesystem::status(path)))
            frames[name] = {read_image(path)};
        else
            log_debug("file does not exist");
    }
    if (frames.empty()) return false;
    log_debug("injecting data tuple index nr " + std::to_string(index));
    auto const numbered = advance_sequence();
    return process_raw_data(index, numbered, frames, 1.0, std::chrono::system_clock::now());
}

// --- the facade

std::int32_t AcquisitionContext::inject(unsigned long id, std::map<std::string, std::filesystem::path> files) {
    return impl->inject(id, std::move(files)) ? 1 : 0;
}

}  // namespace vexlar::acquisition
