#pragma once
// The steps that every pan-sharpening algorithm shares, written once: the no-cube and no-pan results, the type
// dispatch, the plan of a call (selection, names, nothing-to-do test, output channels, target size, factors),
// bringing an image to the target size, resampling the cube and building the output (pan channel, fill,
// returned pan, freezing; or the alpha blend in place of pan channel and fill). An algorithm adds only its own
// steps between them. Only the fill, the blend and the stores into the output are typed; everything else works
// on OpenCV matrices. No state, no locks.
#include "vexlar/pansharpening/algorithm.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexlar::pansharpening::frame {

using return_t = IPanSharpeningAlgorithm::return_t;

// Element types of cubes (all four) and pans (the first two).
enum class element : std::uint8_t { u8, u16, u32, f32 };

// No cube: two null pointers, factors 1.0, no owners, no names. Also the result of a call with nothing to do.
return_t empty_result();
// No pan: the caller's cube handed back unowned, factors 1.0, the name of every wavelength.
return_t no_pan_result(std::vector<std::uint32_t> const& wavelengths, data::IGenericData const& cube);

// exception_invalid_argument with "Panchromatic image format not supported.".
[[noreturn]] void refuse_pan();

// The arrays of one call with their element types.
struct inputs {
    data::IGenericData const& cube;
    data::IGenericData const& pan;
    element cube_type;
    element pan_type;
};

// Refuses (exception_invalid_argument) a cube that is not a read-only uint8, uint16, uint32 or float array in
// the standard layout, then a pan that is not such a uint8 or uint16 array.
inputs dispatch(data::IGenericData const& cube, data::IGenericData const& pan);

struct plan {
    std::vector<std::string> names;
    std::size_t selected = 0;   // channels the selection picked
    std::vector<int> channels;  // the cube channel behind each spectral output channel, in output order
    bool add_pan = false;
    cv::Size target;
    double cube_scale = 1.0;
    double pan_shrink = 1.0;

    bool target_is_cube_size(data::IGenericData const& cube) const;
};

// Nothing when there is nothing to do (no channel selected or a multiplier of exactly 0, without the pan
// channel). Otherwise refuses a pan of more than one channel, and a pan scale that is not finite or whose
// output could not be made (a side beyond OpenCV's sizes, a byte count beyond 64 bits), before anything is
// allocated. A scale below 1e-5, or one whose output would be smaller than the cube, gives the cube's size.
std::optional<plan> make_plan(inputs const& arrays, std::vector<std::uint32_t> const& wavelengths,
                              std::string const& selection, double pan_scale, float spectra_multiplier, bool add_pan);
// The same from the indices that parseSelection gave, for an algorithm with refusals of its own between
// reading the selection and the nothing-to-do test.
std::optional<plan> make_plan(inputs const& arrays, std::vector<std::uint32_t> const& wavelengths,
                              std::vector<std::uint32_t> const& indices, double pan_scale, float spectra_multiplier,
                              bool add_pan);

// `image` at the target size: `image` itself when it has that size already (every step only reads it and
// copies what it keeps), resized otherwise.
cv::Mat prepare(cv::Mat const& image, cv::Size target, int interpolation);

// The cube as the steps read it: a header over its elements, or, for uint32, its values as unsigned numbers in
// a double-precision matrix (OpenCV would read 2^31 and more as negative and has fewer resizes for them).
cv::Mat readable_cube(inputs const& arrays);
// The output array of a call (in memory of `memory_kind`, pinned host side), and the matrix of the target size
// that the readable cube is resampled into: a header over the front of the output's own memory where the
// resampled cube fits there (the fill then spreads it out in place), a matrix of its own otherwise. So a call
// touches one image-sized buffer instead of two.
struct output {
    std::shared_ptr<data::IGenericData> array;
    cv::Mat resampled;
};
output make_output(inputs const& arrays, plan const& planned, cv::Mat const& readable, std::int32_t memory_kind);

// The readable cube resized into `into`, all channels in one resize.
void resample(cv::Mat const& readable, cv::Mat& into, int interpolation);

// How the fill forms a spectral value from a resampled one.
struct weighting {
    // copy: unchanged (any multiplier was applied to the resampled cube); product: the single-precision
    // product with the pixel's weight, 0 for every channel of a pixel whose weight is not finite.
    // factor: the single-precision product with the pixel's factor, `constant` times its weight (`constant`
    // alone without weights), stored as any value is, whatever the factor.
    enum class kind { copy, product, factor } how = kind::copy;
    cv::Mat weights;  // one float per target pixel; empty: `constant` for every pixel
    float constant = 1.0f;
};

// The pan channel in front when the plan says so, the fill of the output, the returned pan and the frozen
// result. Stores into uint32 round half to even and clamp, NaN giving 0.
return_t finish(inputs const& arrays, plan&& planned, output&& made, cv::Mat prepared_pan, weighting const& weights);

// The alpha blend in place of finish's fill: the prepared pan converted to the output type as the pan channel
// is, then every planned channel of a pixel stored once from cube_weight × its resampled value (as the output
// type holds it) + pan_weight × the pixel's converted pan value, summed in single precision. The converted pan
// is the returned one. Stores as in finish.
return_t blend(inputs const& arrays, plan&& planned, output&& made, cv::Mat const& prepared_pan, float cube_weight,
               float pan_weight);

// The pan as the result returns it, copied from `prepared` (a uint32 pan channel as GenericData<unsigned int>).
std::shared_ptr<data::IGenericData const> pan_result(cv::Mat const& prepared);

}  // namespace vexlar::pansharpening::frame
