#pragma once
// The averaging of the frames of one shot: every list of items under one name becomes one item. Typed arrays
// are averaged element by element (on the GPU when every frame lies in CUDA-optimised memory and CUDA is in
// use, else on the CPU), GPS fixes combined, the first camera info kept with the frame count, point spectra
// averaged value by value. Runs on the caller's thread and takes no lock; the caller's items are only read.
#include "vexlar/data/GenericData.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vexlar::computation {

// The frame count (the longest list of two or more items headed by a typed array, 0 when there is none) and a
// copy of the map in which every list that qualifies for its reduction holds one new item; the other lists
// hold the caller's items. `advanced_gps` chooses the GPS combination. What a reduction raises passes on.
std::pair<std::uint64_t, data::shot_data_map> average_by_type(data::shot_data_map const& shot, bool advanced_gps);

// Reduces one list in place when every item qualifies, and otherwise leaves it as it is. T: unsigned char,
// unsigned short, float, double (lists of GenericData<T> of one size), data::CamDataInfo (always: a copy of
// the first with the averaged-frame count, at most 255) and data::PointSpectrumData (equal value counts).
template <class T>
void average_suitable_data(std::vector<std::shared_ptr<data::IData>>& items);
// T: data::GPSData, combined by GPSData::average with `advanced`.
template <class T>
void average_suitable_data(std::vector<std::shared_ptr<data::IData>>& items, bool advanced);

template <class T>
class GenericDataHelper {
public:
    using array = std::shared_ptr<data::GenericData<T>>;

    class math {
    public:
        // The element-wise mean of two or more arrays of equal size, in a new array in CUDA-optimised memory,
        // flagged force-no-fragment when any input is. On the CPU integers are rounded half up and clamped,
        // float clamped to its range, from a double mean. On the GPU the device work is queued, not finished.
        static array average(std::vector<array> const& inputs);

        // Element-wise arithmetic that folds `count` operands, left to right, into `out`, which the caller
        // sized to the largest extent of the operands on every axis: out = operand 0 op operand 1 op ... An
        // operand with fewer pixels or fewer channels than `out` is read as one value, one value per pixel,
        // one spectrum, or element by element; it must hold the elements so read. `count` 0 leaves `out` as it
        // is; null operands raise exception_invalid_argument. Single precision (the logarithm to a base in
        // double, rounded once); infinities and NaN are results. Instances: T = U = float.
        template <class U>
        static void add(data::GenericData<T>* out, data::GenericData<U> const* const* operands, std::uint8_t count);
        template <class U>
        static void subtract(data::GenericData<T>* out, data::GenericData<U> const* const* operands,
                             std::uint8_t count);
        template <class U>
        static void multiply(data::GenericData<T>* out, data::GenericData<U> const* const* operands,
                             std::uint8_t count);
        template <class U>
        static void divide(data::GenericData<T>* out, data::GenericData<U> const* const* operands, std::uint8_t count);
        // powf(acc, v).
        template <class U>
        static void power(data::GenericData<T>* out, data::GenericData<U> const* const* operands, std::uint8_t count);
        // The logarithm of acc to the base v: ln acc ÷ ln v.
        template <class U>
        static void logarithm(data::GenericData<T>* out, data::GenericData<U> const* const* operands,
                              std::uint8_t count);

        // Whole-array reductions into out's first element, nothing else of `out` touched. The sum and the mean
        // add in extended precision (a sum beyond float becomes infinite); the median sorts a copy in the
        // order of the GPU's sort (NaN with sign first, NaN without sign last) and averages the two middle
        // values in double for an even count. No elements: sum 0, mean and median NaN. Instances: U = float.
        template <class U>
        static void accumulate_sum(data::GenericData<T>* out, data::GenericData<U> const* source);
        template <class U>
        static void accumulate_avg(data::GenericData<T>* out, data::GenericData<U> const* source);
        template <class U>
        static void accumulate_median(data::GenericData<T>* out, data::GenericData<U> const* source);

        // Per-pixel statistics over the listed channels of `source` into the one-channel `out` of the same
        // pixels. Sums in extended precision; average, sum, var, std and fwhm clamp to the float range (NaN
        // passes); min and max skip NaN; var and std divide by n − 1. envelope, integral and fwhm take the
        // wavelength of each channel by channel index. No channel: average NaN, sum 0, min F, max −F,
        // median NaN, envelope 0, var, std, integral and fwhm 0. Instances: U = float.
        using channel_list = std::vector<std::uint32_t>;
        template <class U>
        static void average(data::GenericData<T>* out, data::GenericData<U> const* source,
                            channel_list const& channels);
        template <class U>
        static void median(data::GenericData<T>* out, data::GenericData<U> const* source, channel_list const& channels);
        template <class U>
        static void sum(data::GenericData<T>* out, data::GenericData<U> const* source, channel_list const& channels);
        // The trapezoid under the chord from the first to the last listed band.
        template <class U>
        static void envelope(data::GenericData<T>* out, data::GenericData<U> const* source,
                             channel_list const& wavelengths, channel_list const& channels);
        // The trapezoidal integral over the listed bands.
        template <class U>
        static void integral(data::GenericData<T>* out, data::GenericData<U> const* source,
                             channel_list const& wavelengths, channel_list const& channels);
        template <class U>
        static void minval(data::GenericData<T>* out, data::GenericData<U> const* source, channel_list const& channels);
        template <class U>
        static void maxval(data::GenericData<T>* out, data::GenericData<U> const* source, channel_list const& channels);
        template <class U>
        static void stdval(data::GenericData<T>* out, data::GenericData<U> const* source, channel_list const& channels);
        template <class U>
        static void varval(data::GenericData<T>* out, data::GenericData<U> const* source, channel_list const& channels);
        // The full width at half maximum of the highest inner peak, after the falling edges are flattened; 0
        // for a peak at an end, a zero maximum or a side that never falls to half of it.
        template <class U>
        static void fwhm(data::GenericData<T>* out, data::GenericData<U> const* source, channel_list const& wavelengths,
                         channel_list const& channels);
    };

    class internals {
    public:
        // Logs the lengths at debug level when they differ.
        static void verify_datas_length(std::vector<array> const& inputs);
    };

    class allocation {
    public:
        // An uninitialised one-channel array of T of the source's columns and rows, in memory of its kind.
        // Instances: T = unsigned char and float.
        static std::shared_ptr<data::GenericData<T>> allocate_slice(data::IGenericData const* source);
        // A three-channel uint8 array (red, green, blue per pixel) of the source's columns and rows, in memory
        // of its kind, zero-filled when asked. Instance: T = unsigned char.
        static std::shared_ptr<data::GenericData<unsigned char>> allocate_RGB(data::IGenericData const* source,
                                                                              bool zero_fill);
    };
};

}  // namespace vexlar::computation
