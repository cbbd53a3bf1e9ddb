#include "call_frame.hpp"
#include "image_buffer.hpp"
#include "stores.hpp"
#include "text_field.hpp"

#include "vexlar/data/IGenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/processing/viewer.hpp"

#include "hspex.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

using namespace vexlar;
using processing::Viewer;
using processing::ViewerSettings;

namespace {

constexpr char const* create_function = "hspex_viewer_create";
constexpr char const* get_data_function = "hspex_view_get_data";

// The plug-in text is copied at once. Enumeration values the interface does not have are refused, as
// everywhere in it, rather than cut to their low byte.
std::shared_ptr<ViewerSettings const> settings_of(hspex_viewer_settings_t const& settings) {
    // Reported as the frame reports a failed copy of a null text.
    if (settings.userplugin == nullptr) throw sdk::unhandled_error(create_function);
    auto const interpolation = sdk::checked_enum<ViewerSettings::InterpolationType>(
        sdk::raw_enum(settings.pan_interpolation_type), pan_interpolation_nearest, pan_interpolation_lanczos,
        "pan_interpolation_type", create_function);
    auto const algorithm = sdk::checked_enum<ViewerSettings::Algorithm>(sdk::raw_enum(settings.pan_algorithm), Noop,
                                                                        Alphablend, "pan_algorithm", create_function);
    return std::make_shared<ViewerSettings const>(std::string(settings.userplugin), settings.pan_scale, interpolation,
                                                  algorithm, settings.pre_pan_sharpen_cube != 0, settings.complete != 0,
                                                  settings.blend_opacity);
}

// A copy of output number `index` (sharing its array); nothing when the view has no such output.
std::optional<userplugin::output_t> output_at(int view, int index) {
    auto const store = sdk::_viewVault.load();
    auto const& outputs = store->get_accessor()->at(view);
    // Sign-extended, so that a negative index is past the end too.
    if (static_cast<std::uint64_t>(static_cast<std::int64_t>(index)) >= outputs.size()) return std::nullopt;
    return outputs[static_cast<std::size_t>(index)];
}

}  // namespace

extern "C" int hspex_viewer_create(int* viewer, hspex_viewer_settings_t settings) {
    return sdk::call(create_function, {{viewer, "viewer"}}, [&] {
        *viewer = 0;
        auto made = std::make_shared<Viewer>(settings_of(settings));
        *viewer = sdk::vault_add(sdk::_viewerVault, std::move(made));
    });
}

extern "C" int hspex_viewer_apply(int viewer, int mesu, int* view) {
    return sdk::call("hspex_viewer_apply", {{view, "view"}}, [&] {
        *view = 0;
        auto const found = sdk::vault_get(sdk::_viewerVault, viewer);
        auto const measurement = sdk::vault_get(sdk::_mesuVault, mesu);
        auto outputs = found->apply(measurement);
        *view = sdk::vault_add(sdk::_viewVault, std::move(outputs));
    });
}

extern "C" int hspex_view_get_data_count(int view, int* count) {
    return sdk::call("hspex_view_get_data_count", {{count, "count"}}, [&] {
        std::size_t outputs = 0;
        {
            auto const store = sdk::_viewVault.load();
            outputs = store->get_accessor()->at(view).size();
        }
        *count = static_cast<int>(outputs);  // a plug-in document is far too small for more
    });
}

extern "C" int hspex_view_get_data(int view, int index, hspex_view_data_t* data) {
    return sdk::call(get_data_function, {{data, "data"}}, [&] {
        auto const output = output_at(view, index);
        if (!output) throw sdk::unhandled_error(get_data_function);
        // Described before anything is written, so that a refusal leaves the struct as it was.
        auto const buffer = output->data ? sdk::array_buffer(*output->data) : std::nullopt;
        data->category = static_cast<hspex_view_category_t>(output->kind);
        data->show = output->show ? 1 : 0;
        sdk::copy_text(output->id, data->id);
        if (buffer) data->data = *buffer;
    });
}

extern "C" int hspex_viewer_free(int* viewer) {
    return sdk::call("hspex_viewer_free", {{viewer, "viewer"}}, [&] { sdk::vault_free(sdk::_viewerVault, *viewer); });
}

extern "C" int hspex_view_free(int* view) {
    return sdk::call("hspex_view_free", {{view, "view"}}, [&] { sdk::vault_free(sdk::_viewVault, *view); });
}
