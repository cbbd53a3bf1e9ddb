#pragma once
// The colour maps of the gray display: a one-channel float image becomes a three-channel 8-bit image (red,
// green, blue per pixel). Each map places a value in the window from `min` to `max`, or, discretised, marks
// the values that reach a threshold. When plug-ins compute with CUDA the whole image goes to the GPU's
// colour mapping (continuous, with its own colours for NaN); a failure there is logged and the image is
// rendered here instead. A map holds only its constructor's values: `calc` may run on any thread, also
// concurrently.
#include "vexlar/data/GenericData.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vexlar::userplugin {

// Instance: OutT = uint8_t, InT = float.
template <class OutT, class InT>
class IColormap {
public:
    IColormap(float min, float max, bool discretize);

    // Renders `in` (one channel) into `out` (three channels, as many pixels). On the CPU a wrong shape is
    // refused with exception_xml_error ("Invalid output format.", "Input / output mismatch.") before
    // anything is written.
    virtual void calc(std::shared_ptr<data::GenericData<InT>> in,
                      std::shared_ptr<data::GenericData<OutT>> out) const = 0;
    virtual ~IColormap() = default;

    IColormap(IColormap const&) = delete;
    IColormap& operator=(IColormap const&) = delete;

protected:
    // Renders by the map `Rule` (one of the rules in the module's source).
    template <class Rule>
    void render(std::shared_ptr<data::GenericData<InT>> const& in,
                std::shared_ptr<data::GenericData<OutT>> const& out) const;

    float const min;
    float const max;
    float const range;      // max − min
    float const threshold;  // the discretised mode's mark: min + range as an integer, kept to OutT's low bits
    bool const discretize;
};

#define HSPEX_COLORMAP_CLASS(name)                                              \
    template <class OutT, class InT>                                            \
    class name final : public IColormap<OutT, InT> {                            \
    public:                                                                     \
        using IColormap<OutT, InT>::IColormap;                                  \
        void calc(std::shared_ptr<data::GenericData<InT>> in,                   \
                  std::shared_ptr<data::GenericData<OutT>> out) const override; \
    };
HSPEX_COLORMAP_CLASS(GrayColormap)
HSPEX_COLORMAP_CLASS(GrayColormapInverted)
HSPEX_COLORMAP_CLASS(HotColormap)
HSPEX_COLORMAP_CLASS(RedYellowColormap)
HSPEX_COLORMAP_CLASS(JetColormap)
HSPEX_COLORMAP_CLASS(HSVColormap)
HSPEX_COLORMAP_CLASS(NDVIColormap)
#undef HSPEX_COLORMAP_CLASS

// The map named `name` ("gray_inverted", "hot", "jet", "ndvi", "red_yellow", "hsv", compared exactly); any
// other name gives the gray map.
std::unique_ptr<IColormap<std::uint8_t, float>> make_colormap(std::string const& name, float min, float max,
                                                              bool discretize);

}  // namespace vexlar::userplugin
