#pragma once
// The interface of the pan-sharpening algorithms: a cube and the panchromatic image of the same shot in, the
// selected channels at the panchromatic image's resolution (times a scale) out. The algorithms work on the
// CPU, keep no state between calls and are never changed after construction, so one object may serve any
// number of threads at once, as long as nobody changes the input arrays during a call.
#include "vexlar/common/data_enums.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexlar::data {
class IGenericData;
template <class T>
class GenericData;
}  // namespace vexlar::data

namespace vexlar::pansharpening {

class IPanSharpeningAlgorithm {
public:
    // The result of one call. `cube` is the caller's own input cube where an algorithm hands it back
    // untouched (then `cube_owner` is empty and the record is valid only while the caller keeps that cube).
    struct return_t {
        data::IGenericData const* cube;
        data::IGenericData const* pan;  // the panchromatic image at the result's size
        double cube_scale;              // result columns ÷ input cube columns
        double pan_shrink;              // panchromatic image columns ÷ result columns
        std::shared_ptr<data::IGenericData const> cube_owner;
        std::shared_ptr<data::IGenericData const> pan_owner;
        std::vector<std::string> channel_names;  // "PAN" first when the pan was put in front, then e.g. "550nm"

        return_t(data::IGenericData const* cube, data::IGenericData const* pan, double cube_scale, double pan_shrink,
                 std::shared_ptr<data::IGenericData const> cube_owner,
                 std::shared_ptr<data::IGenericData const> pan_owner, std::vector<std::string> channel_names);
    };

    virtual ~IPanSharpeningAlgorithm();

    // `cube`: rows × columns × channels of uint8, uint16, uint32 or float, read-only, channels adjacent per
    // pixel; `pan`: one channel of uint8 or uint16, read-only. A null cube gives a record with two null
    // pointers, factors 1.0 and no names. Refusals are exceptions of the exception_base family.
    virtual return_t sharp_and_select(std::vector<std::uint32_t> const& wavelengths, std::string const& selection,
                                      data::IGenericData const* cube, data::IGenericData const* pan,
                                      data::GenericData<float const> const* pan_ratio, double pan_scale,
                                      float spectra_multiplier, bool add_pan, double blend_opacity,
                                      data::CaptureMode::CaptureMode mode) const = 0;
};

// The indices of the channels whose wavelengths a selection text ("" for none, "all", "500-600",
// "450,550") picks, ascending and without repetitions: each selected value takes its nearest channel (the
// lower index on a tie), kept when its wavelength lies within the selection's lowest and highest value, or
// always when the selection is a single value. The errors of range_selection pass unchanged.
std::vector<std::uint32_t> parseSelection(std::string const& selection, std::vector<std::uint32_t> const& wavelengths);

}  // namespace vexlar::pansharpening
