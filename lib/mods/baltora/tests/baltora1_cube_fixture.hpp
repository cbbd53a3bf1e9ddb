#pragma once
// A Baltora module built from a synthetic calibration, shots of its camera, and readers of what the module
// stores in a measurement.
#include "baltora1_pimpl.hpp"
#include "baltora_fixture.hpp"

#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/ProfileData.h"
#include "vexlar/data/StringData.h"
#include "vexlar/mods/baltora/baltora1.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexlar::mods::baltora::testing {

using measurement_ptr = std::shared_ptr<data::Measurement>;

inline std::shared_ptr<Baltora1> module_of(gen::geometry const& geometry) {
    gen::product_document const document(geometry);
    return std::dynamic_pointer_cast<Baltora1>(Baltora1::generate(document.product()));
}

// The module's implementation object alone, for its members that no slot reaches.
struct module_under_test {
    explicit module_under_test(gen::geometry const& geometry) : document(geometry), module(document.product()) {}
    gen::product_document const document;
    Baltora1::pimpl module;
};

// A shot of `integration_ms` holding `frame` (when given) under `name`, B4's spectral frame "raw"; with
// `profiling`, the profiling item.
inline measurement_ptr shot(std::optional<cv::Mat> const& frame, double integration_ms = 10.0, bool profiling = false,
                            std::string const& name = "raw") {
    auto made = measurement(integration_ms);
    if (frame) made->addDataElement(name, {data::genericdata_from_mat(*frame)});
    if (profiling) made->addDataElement("profiling", {std::make_shared<data::ProfileData>(1)});
    return made;
}

inline std::shared_ptr<data::Cube const> cube_of(data::Measurement const& measurement) {
    auto const found = measurement.getData().find("cube");
    if (found == measurement.getData().end() || found->second.empty()) return nullptr;
    auto const item = std::dynamic_pointer_cast<data::ProcDataGen const>(found->second.front());
    return item ? item->get_const_cube() : nullptr;
}

// The cube's array as a matrix of rows × columns with its channels (host copy).
inline cv::Mat cube_matrix(data::Measurement const& measurement) {
    auto const cube = cube_of(measurement);
    return cube && cube->data ? cube->data->to_mat_const().clone() : cv::Mat();
}

inline cv::Mat image_of(data::Measurement const& measurement, std::string const& name) {
    auto const found = data::mat_from_measurement(&measurement, name);
    return found ? found->clone() : cv::Mat();
}

inline std::optional<std::string> text_of(data::Measurement const& measurement, std::string const& name) {
    auto const found = measurement.getData().find(name);
    if (found == measurement.getData().end() || found->second.empty()) return std::nullopt;
    auto const text = std::dynamic_pointer_cast<data::StringData const>(found->second.front());
    return text ? std::optional(text->get_text()) : std::nullopt;
}

inline bool has_step(data::Measurement const& measurement, std::string const& step) {
    auto const found = measurement.getData().find("profiling");
    if (found == measurement.getData().end() || found->second.empty()) return false;
    auto const profile = std::dynamic_pointer_cast<data::ProfileData const>(found->second.front());
    if (!profile) return false;
    bool enter = false, leave = false;
    for (auto const& [name, time] : profile->get_steps()) {
        enter = enter || name == "enter_" + step;
        leave = leave || name == "leave_" + step;
    }
    return enter && leave;
}

// The CPU path: CUDA is decided once per process, so it runs in a process of its own.
inline void use_cpu() { common::settings_file::instance("").force_property("force_gpu_mode", "false"); }

// The references' integration times are corrected for (off by default).
inline void correct_integration_times() {
    common::settings_file::instance("").force_property("correct_ref_integration_time", "true");
}

inline cv::Mat frame_of(std::uint16_t value) { return cv::Mat(14, 18, CV_16UC1, cv::Scalar(value)); }

template <class T>
inline std::shared_ptr<data::GenericData<T const> const> cube_array(data::Measurement const& measurement) {
    auto const cube = cube_of(measurement);
    return cube ? std::dynamic_pointer_cast<data::GenericData<T const> const>(cube->data) : nullptr;
}

// A reference holding a `T` cube of B4's columns and channels filled with `value`, and an info layer of `flags`
// when given.
template <class T>
inline measurement_ptr crafted_dark(T value, std::optional<std::uint16_t> flags,
                                    data::MemoryFactory::FactoryArgs args = {}, std::uint64_t rows = 6) {
    auto dark = shot(std::nullopt);
    auto const cube = data::GenericData<T>::create(rows, 8, 4, args);
    std::fill_n(cube->get_data(), rows * 8 * 4, value);
    dark->addDataElement("cube", {std::make_shared<data::ProcDataGen>(std::make_shared<data::Cube>(
                                     std::make_shared<std::vector<std::uint32_t>>(4, 500), cube->freeze()))});
    if (flags)
        dark->addDataElement(
            "cube_info_layer",
            {data::genericdata_from_mat(cv::Mat(static_cast<int>(rows), 8, CV_16UC1, cv::Scalar(*flags)))});
    return dark;
}

// A reference made as the module makes it: a raw cube of a frame.
inline measurement_ptr raw_reference(Baltora1 const& module, cv::Mat const& frame, double integration_ms = 10.0) {
    auto dark = shot(frame, integration_ms);
    module.cubalize_raw(dark, nullptr);
    return dark;
}

// Whether the capture holds a record of `text` (at `level`, when given).
inline bool logged(hspex_test::scoped_capture const& capture, std::string const& text,
                   std::optional<common::level> level = std::nullopt) {
    auto const entries = capture.entries();
    return std::ranges::any_of(entries, [&](hspex_test::capturing_sink::entry const& entry) {
        return entry.text == text && (!level || entry.level == *level);
    });
}

// The first value of a float item (a stored scalar); NaN when there is none.
inline float scalar_of(data::Measurement const& measurement, std::string const& name) {
    auto const array = data::genericdata_from_measurement(&measurement, name);
    auto const typed = std::dynamic_pointer_cast<data::GenericData<float const> const>(array);
    return typed && typed->length() > 0 ? typed->get_data()[0] : std::nanf("");
}

inline std::uint16_t info_at(data::Measurement const& measurement, int row, int column) {
    return image_of(measurement, "cube_info_layer").at<std::uint16_t>(row, column);
}

}  // namespace vexlar::mods::baltora::testing
