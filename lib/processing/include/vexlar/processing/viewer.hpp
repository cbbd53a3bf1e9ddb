#pragma once
// The viewer: renders a processed measurement into the outputs an application shows, by a user plug-in on the
// cube (optionally pan-sharpened with the measurement's panchromatic image), or by a fallback image when the
// plug-in gives nothing: the preview, the pan image, or the library's built-in fallback plug-in.
#include "vexlar/pansharpening/factory.hpp"
#include "vexlar/userplugin/output.hpp"

#include <memory>
#include <string>

namespace vexlar::data {
class Measurement;
}

namespace vexlar::processing {

// The choices of one viewer; immutable, so any number of threads may read it.
class ViewerSettings {
public:
    using InterpolationType = pansharpening::PanSharpeningAlgorithmFactory::InterpolationType;
    using Algorithm = pansharpening::PanSharpeningAlgorithmFactory::Algorithm;

    // `plugin`: a user plug-in document, empty for none. The pan scale is clamped into [0, 1]; nothing else is
    // checked here (the algorithm factory refuses bad enumeration values at every apply).
    ViewerSettings(std::string const& plugin, double pan_scale, InterpolationType interpolation, Algorithm algorithm,
                   bool pre_pan_sharpen_cube, bool complete, double opacity);

    std::string const& get_plugin_string() const { return plugin; }
    // Size of the sharpened result relative to the pan image.
    double get_pan_scale() const { return pan_scale; }
    InterpolationType get_pan_sharpening_interpolation_type() const { return interpolation; }
    Algorithm get_pan_sharpening_algorithm() const { return algorithm; }
    // True: the cube is sharpened once before the plug-in runs; false: each image output is sharpened.
    bool get_pre_pan_sharpen_cube() const { return pre_pan_sharpen_cube; }
    // True: outputs whose show flag is off are returned too.
    bool get_complete() const { return complete; }
    // Handed to the blending algorithm unchanged.
    double get_opacity() const { return opacity; }

private:
    std::string plugin;
    double pan_scale;
    InterpolationType interpolation;
    Algorithm algorithm;
    bool pre_pan_sharpen_cube;
    bool complete;
    double opacity;
};

// A loaded plug-in and its settings. Any thread may call apply; calls on one viewer are served one after
// another, calls on different viewers run in parallel on the "Userplugin" pool.
class Viewer {
public:
    // Loads the settings' plug-in (the loader's errors leave the constructor). A null settings pointer raises
    // exception_invalid_argument.
    explicit Viewer(std::shared_ptr<ViewerSettings const> settings);
    ~Viewer();
    Viewer(Viewer const&) = delete;
    Viewer& operator=(Viewer const&) = delete;

    // The view outputs of `measurement`, evaluated on the "Userplugin" pool while the caller waits; an empty list
    // (and a logged error) when it has no cube, preview or pan image. Raises whatever the evaluation raised,
    // in this thread. Adds the profiling steps "Viewer", "Userplugin", "Pansharpening (cube)" and
    // "Pansharpening (view)" to the measurement; changes it in no other way.
    userplugin::return_t apply(std::shared_ptr<data::Measurement> measurement) const;

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

// The document of the built-in fallback plug-in: the per-pixel median of the bands divided by the largest value
// of the cube's bit depth, as a gray image. Shared by every viewer; its evaluations never overlap.
std::string const& fallback_plugin_document();

}  // namespace vexlar::processing
