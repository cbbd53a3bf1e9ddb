#include "vexlar/processing/viewer.hpp"

#include "vexlar/threads/immortal.hpp"
#include "vexlar/processing/first_item.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/common/xml_validator.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/IProcData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/userplugin/computation_target.hpp"
#include "vexlar/userplugin/userplugin.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vexlar::processing {

struct Viewer::pimpl {
    std::optional<userplugin::Userplugin<std::uint8_t>> plugin;
    std::shared_ptr<ViewerSettings const> settings;
    threads::mutex mutex;  // one apply at a time
};

namespace {

namespace names = data::literals;
using clock = std::chrono::system_clock;
using Factory = pansharpening::PanSharpeningAlgorithmFactory;
using sharpened_t = pansharpening::IPanSharpeningAlgorithm::return_t;
using item_t = std::shared_ptr<data::IData const>;

constexpr char const* channel = "hspex_libs";

template <class Kind>
std::shared_ptr<Kind const> as(item_t const& item) {
    return std::dynamic_pointer_cast<Kind const>(item);
}

// What one view reads of the measurement: shares of its first items, taken under the measurement's lock.
struct view_items {
    std::shared_ptr<data::Cube const> cube;  // null unless "cube" holds a processed item with an array
    item_t pan;
    item_t preview;
    item_t pan_ratio;
    data::CaptureMode::CaptureMode mode;
};

view_items take_items(data::Measurement const& measurement) {
    auto const lock = measurement.lock_for_reading();
    auto const& items = measurement.getData();
    view_items taken{nullptr, first_item(items, names::pan_name), first_item(items, names::preview_name),
                     first_item(items, names::pan_ratio_name), measurement.get_Mode()};
    // Anything else under "cube" counts as no cube.
    if (auto const processed = as<data::IProcData>(first_item(items, names::cube_name))) {
        auto cube = processed->get_const_cube();
        if (cube && cube->data) taken.cube = std::move(cube);
    }
    return taken;
}

// The step from `enter` to now, when the measurement keeps a profiling record.
void record_step(data::Measurement& measurement, std::string const& name, clock::time_point enter) {
    auto const leave = clock::now();
    auto const lock = measurement.lock_for_reading();  // the profiling record guards itself
    measurement.addProfileStep(name, enter, leave);
}

std::vector<std::uint32_t> const& wavelengths_of(data::Cube const& cube) {
    static threads::immortal<std::vector<std::uint32_t>> const none;
    return cube.wavelengths ? *cube.wavelengths : *none;
}

// The built-in fallback plug-in, one per process; the engine runs one pass at a time per plug-in.
struct fallback_plugin {
    threads::mutex mutex;
    userplugin::Userplugin<std::uint8_t> const plugin{fallback_plugin_document()};
};

userplugin::output_t evaluate_fallback(data::Cube const& cube) {
    // Kept until the process ends, whatever the order of static destruction.
    static threads::immortal<fallback_plugin> fallback;
    std::lock_guard const lock(fallback->mutex);
    auto outputs = fallback->plugin.evaluate(&cube);
    // The document has exactly one output.
    return {"", 0, std::move(outputs.at(0).data), true};
}

userplugin::output_t fallback_output(item_t const& item) { return {"", 0, as<data::IGenericData>(item), true}; }

// One evaluation: runs on a thread of the "Userplugin" pool (or inline on the caller when it is one).
class view_task {
public:
    view_task(Viewer::pimpl const& viewer, data::Measurement& measurement, clock::time_point start)
        : viewer(viewer),
          settings(*viewer.settings),
          measurement(measurement),
          start(start),
          // Made on every call, so that a bad enumeration value fails even without a cube.
          algorithm(Factory::generate(settings.get_pan_sharpening_algorithm(),
                                      settings.get_pan_sharpening_interpolation_type())),
          items(take_items(measurement)) {
        auto pan_item = items.pan;
        if (!pan_item && settings.get_pan_sharpening_algorithm() == Factory::Algorithm::Alphablend)
            pan_item = items.preview;
        pan = as<data::IGenericData>(pan_item);
        pan_ratio = as<data::GenericData<float const>>(items.pan_ratio);
    }

    userplugin::return_t run() const {
        userplugin::return_t outputs;
        if (items.cube) {
            // Sharpened with or without a plug-in, so that its refusals and its step do not depend on one.
            auto const working = settings.get_pre_pan_sharpen_cube() ? sharpened_cube() : items.cube;
            if (viewer.plugin) add_plugin_outputs(*working, outputs);
        }
        if (outputs.empty()) {
            if (items.preview) {
                outputs.push_back(fallback_output(items.preview));
            } else if (items.pan) {
                outputs.push_back(fallback_output(items.pan));
            } else if (!items.cube) {
                log_error(translate("View could not be generated - No cube in measurement!"), channel);
                return outputs;
            } else {
                // Always the cube as stored, never a sharpened one.
                outputs.push_back(evaluate_fallback(*items.cube));
            }
        }
        record_step(measurement, "Viewer", start);
        return outputs;
    }

private:
    sharpened_t sharpen(data::IGenericData const* image, data::CaptureMode::CaptureMode mode) const {
        return algorithm->sharp_and_select(wavelengths_of(*items.cube), "all", image, pan.get(), pan_ratio.get(),
                                           settings.get_pan_scale(), 1.0f, false, settings.get_opacity(), mode);
    }

    std::shared_ptr<data::Cube const> sharpened_cube() const {
        auto const enter = clock::now();
        auto const result = sharpen(items.cube->data.get(), items.mode);
        if (!result.cube_owner) {
            log_debug("pre pansharpen was active but did not do anything");
            return items.cube;
        }
        auto sharpened = std::make_shared<data::Cube const>(
            std::make_shared<std::vector<std::uint32_t>>(wavelengths_of(*items.cube)), result.cube_owner->freeze(),
            items.cube->capture_mode, items.cube->bit_depth);
        record_step(measurement, "Pansharpening (cube)", enter);
        return sharpened;
    }

    void add_plugin_outputs(data::Cube const& working, userplugin::return_t& outputs) const {
        auto const enter = clock::now();
        auto const evaluated = viewer.plugin->evaluate(&working);
        record_step(measurement, "Userplugin", enter);
        for (auto const& output : evaluated) {
            if (!output.show && !settings.get_complete()) continue;
            if (output.kind == 1 || (output.kind == 0 && settings.get_pre_pan_sharpen_cube())) {
                outputs.push_back(output);
            } else if (output.kind == 0) {
                auto const enter_view = clock::now();
                auto const result = sharpen(output.data.get(), data::CaptureMode::CaptureMode{});
                record_step(measurement, "Pansharpening (view)", enter_view);
                outputs.push_back(output);
                if (result.cube_owner) outputs.back().data = result.cube_owner;
            }
        }
    }

    Viewer::pimpl const& viewer;
    ViewerSettings const& settings;
    data::Measurement& measurement;
    clock::time_point const start;
    std::shared_ptr<pansharpening::IPanSharpeningAlgorithm> const algorithm;
    view_items const items;
    std::shared_ptr<data::IGenericData const> pan;
    std::shared_ptr<data::GenericData<float const> const> pan_ratio;
};

}  // namespace

ViewerSettings::ViewerSettings(std::string const& plugin, double pan_scale, InterpolationType interpolation,
                               Algorithm algorithm, bool pre_pan_sharpen_cube, bool complete, double opacity)
    : plugin(plugin),
      pan_scale(std::clamp(pan_scale, 0.0, 1.0)),
      interpolation(interpolation),
      algorithm(algorithm),
      pre_pan_sharpen_cube(pre_pan_sharpen_cube),
      complete(complete),
      opacity(opacity) {}

Viewer::Viewer(std::shared_ptr<ViewerSettings const> settings) : impl(std::make_unique<pimpl>()) {
    if (!settings) throw common::exception_invalid_argument(translate("A viewer needs its settings."), 1);
    if (!settings->get_plugin_string().empty()) impl->plugin.emplace(settings->get_plugin_string());
    impl->settings = std::move(settings);
}

Viewer::~Viewer() = default;

userplugin::return_t Viewer::apply(std::shared_ptr<data::Measurement> measurement) const {
    if (!measurement) throw common::exception_invalid_argument(translate("A viewer needs a measurement."), 1);
    userplugin::return_t outputs;
    // The log and event calls of the evaluation run on this thread once the viewer is unlocked.
    threads::callback_safe_lock<threads::mutex> const lock(impl->mutex);
    auto const start = clock::now();
    // The same waited run as the displays' channel tasks: a display waiting on the pool from inside this
    // task runs its own queued work when no other worker is free, so many viewers cannot exhaust the pool.
    common::runSingleOnThreadPool([&] { outputs = view_task(*impl, *measurement, start).run(); },
                                  userplugin::getUserpluginThreadPool(), true);
    return outputs;
}

std::string const& fallback_plugin_document() {
    static threads::immortal<std::string const> const document(
        "<userplugin xmlns=\"" + common::library_namespace("/user/plugin/userplugin.xsd") +
        "\"><configuration name=\"failback\" citation=\"\" plugin_author=\"Vexlar\" plugin_version=\"2.0.1\" "
        "required_engine_version=\"2.3.0\"><comment>test</comment>"
        "<input id=\"ref_min\" type=\"wavelength\">300</input><input id=\"ref_max\" type=\"wavelength\">10000</input>"
        "<gray min=\"0\" max=\"0.8\" colormap=\"gray\"><threshold lowpass=\"true\" defaultto=\"0.8\" threshold=\"0.8\">"
        "<operator type=\"divide\"><range ref_min=\"ref_min\" ref_max=\"ref_max\" method=\"median\"/><rangemax/>"
        "</operator></threshold></gray></configuration></userplugin>");
    return *document;
}

}  // namespace vexlar::processing
