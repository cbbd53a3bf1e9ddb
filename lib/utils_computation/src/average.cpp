#include "vexlar/computation/average.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/cuda/computation/average.hpp"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/GPSData.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/device/launch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <type_traits>

namespace vexlar::computation {
namespace {

using data::ForeignDelete;
using data::IData;
using item_list = std::vector<std::shared_ptr<IData>>;

// The leading items that are non-null U accepted by `fits`, up to the first that is not.
template <class U, class Fits>
std::vector<std::shared_ptr<U>> leading(item_list const& items, Fits fits) {
    std::vector<std::shared_ptr<U>> found;
    for (auto const& item : items) {
        auto typed = std::dynamic_pointer_cast<U>(item);
        if (!typed || !fits(*typed)) break;
        found.push_back(std::move(typed));
    }
    return found;
}

template <class T>
void average_arrays(item_list& items) {
    auto const first = std::dynamic_pointer_cast<data::GenericData<T>>(items.front());
    if (!first) return;
    auto const arrays = leading<data::GenericData<T>>(items, [&](data::GenericData<T> const& array) {
        return std::equal(array.size(), array.size() + 3, first->size());
    });
    if (arrays.size() == items.size()) items = {GenericDataHelper<T>::math::average(arrays)};
}

void average_infos(item_list& items) {
    auto const first = std::dynamic_pointer_cast<data::CamDataInfo>(items.front());
    if (!first) return;
    std::shared_ptr<data::CamDataInfo> const copy(new data::CamDataInfo(*first), &ForeignDelete::static_release);
    copy->averages = static_cast<uint8_t>(std::min<std::size_t>(items.size(), 255));
    items = {copy};
}

void average_spectra(item_list& items) {
    auto const first = std::dynamic_pointer_cast<data::PointSpectrumData>(items.front());
    if (!first) return;
    std::size_t const count = first->get_values().size();
    auto const spectra = leading<data::PointSpectrumData>(
        items, [&](data::PointSpectrumData const& spectrum) { return spectrum.get_values().size() == count; });
    if (spectra.size() != items.size()) return;
    std::vector<float> means(count);
    for (std::size_t i = 0; i < count; ++i) {
        double sum = 0.0;
        for (auto const& spectrum : spectra) sum += spectrum->get_values()[i];
        means[i] = static_cast<float>(sum / static_cast<double>(spectra.size()));
    }
    items = {std::shared_ptr<data::PointSpectrumData>(
        new data::PointSpectrumData(first->get_wavelengths(), means, first->get_exposure_time(),
                                    first->get_load_level()),
        &ForeignDelete::static_release)};
}

// The stored element of a double mean, as the CPU path rounds and clamps it.
template <class T>
T stored(double mean) {
    if constexpr (std::is_integral_v<T>) {
        constexpr double largest = std::numeric_limits<T>::max();
        if (mean < 0.0) return 0;
        if (mean > largest) return std::numeric_limits<T>::max();
        return static_cast<T>(mean + 0.5);
    } else if constexpr (std::is_same_v<T, float>) {
        // The double clamped to float's range, as a float clamped after the conversion: a double beyond the
        // range becomes an infinity or the largest float, either clamped to the largest, and NaN passes. The
        // conversion done whatever the value lets the loop over the means vectorise.
        constexpr float largest = std::numeric_limits<float>::max();
        auto const single = static_cast<float>(mean);
        float const raised = single < -largest ? -largest : single;
        return largest < raised ? largest : raised;
    } else {
        return mean;
    }
}

// Elements summed at a time: the block's sums stay in the first-level cache while every source passes over it.
constexpr std::size_t block = 4096;

// Frames of integers whose sums fit in 31 bits with room for the rounding: at most (2^31 - 1) / (2 max + 2).
template <class T>
constexpr std::size_t small_count = 2147483647 / (2 * std::size_t{std::numeric_limits<T>::max()} + 2);
// uint8 frames whose sums plus half their count fit in 16 bits: 255 × 256 + 128 < 2^16.
constexpr std::size_t few_bytes = 256;

// The sum of one element over the sources as the element-wise double mean makes it, NaNs included: once the
// sum is NaN it keeps that NaN (the processor's choice when both operands of an addition are NaN, which a
// vector addition whose operands the compiler may swap does not promise).
template <class T>
double element_sum(std::vector<T const*> const& sources, std::size_t index) {
    double sum = 0.0;
    for (T const* source : sources) {
        if (std::isnan(sum)) break;
        sum += static_cast<double>(source[index]);
    }
    return sum;
}

// The sums of a block, source by source in the sources' order: the order of the element-wise double sum, so
// that float and double sums meet the same roundings, and integer sums are exact. A double sum starts from
// +0.0 as that one does (a -0.0 in the first frame does not survive it); sums that end NaN are made again
// element by element, so that they carry the same NaN.
template <class Sum, class T>
[[gnu::always_inline]] inline void add_block(std::vector<T const*> const& sources, std::size_t begin, std::size_t size,
                                             Sum* sums) {
    T const* const first = sources.front() + begin;
    for (std::size_t i = 0; i < size; ++i) sums[i] = Sum{0} + static_cast<Sum>(first[i]);
    for (std::size_t k = 1; k < sources.size(); ++k) {
        T const* const source = sources[k] + begin;
        for (std::size_t i = 0; i < size; ++i) sums[i] += static_cast<Sum>(source[i]);
    }
    if constexpr (std::is_floating_point_v<Sum>) {
        unsigned unordered = 0;
        for (std::size_t i = 0; i < size; ++i) unordered |= sums[i] != sums[i] ? 1u : 0u;
        if (unordered == 0) return;
        for (std::size_t i = 0; i < size; ++i)
            if (std::isnan(sums[i])) sums[i] = element_sum(sources, begin + i);
    }
}

// The stored mean of each sum, as the element-wise double mean gives it.
template <class T, class Sum>
[[gnu::always_inline]] inline void store_means(Sum const* sums, std::size_t size, double count, T* means) {
    for (std::size_t i = 0; i < size; ++i) means[i] = stored<T>(static_cast<double>(sums[i]) / count);
}

// Integer means rounded half up without a double division: floor((2 sum + n) / 2n), the value of
// (T)(sum / n + 0.5) in double while n < 2^35 (the quotient then lies at least 1 / 2n away from the next
// integer, further than the two roundings reach). The float quotient is off by at most one (its relative error
// is below 2^-22 on quotients below 2^16) and is mended with the exact remainder; no clamp is needed.
template <class T>
[[gnu::always_inline]] inline void store_means(std::int32_t const* sums, std::size_t size, double count, T* means) {
    auto const n = static_cast<std::int32_t>(count);
    std::int32_t const divisor = 2 * n;
    float const inverse = 1.0f / static_cast<float>(divisor);
    for (std::size_t i = 0; i < size; ++i) {
        std::int32_t const dividend = 2 * sums[i] + n;
        auto quotient = static_cast<std::int32_t>(static_cast<float>(dividend) * inverse);
        std::int32_t const remainder = dividend - quotient * divisor;
        quotient += (remainder >= divisor ? 1 : 0) - (remainder < 0 ? 1 : 0);
        means[i] = static_cast<T>(quotient);
    }
}

// uint8 means rounded half up from 16-bit sums of at most 256 frames, in 16-bit lanes: floor((sum + n / 2) / n)
// in integers, which is floor((2 sum + n) / 2n). With r = min(floor(2^16 / n), 2^16 - 1), the quotient
// (x r) >> 16 of x < 2^16 lies within one below floor(x / n) (x r / 2^16 > x / n - 1), and the remainder,
// below 2n, mends it.
template <class T>
[[gnu::always_inline]] inline void store_means(std::uint16_t const* sums, std::size_t size, double count, T* means) {
    static_assert(std::is_same_v<T, std::uint8_t>);
    auto const n = static_cast<std::uint16_t>(count);
    auto const half = static_cast<std::uint16_t>(n / 2);
    auto const reciprocal = static_cast<std::uint16_t>(std::min(65536 / n, 65535));
    for (std::size_t i = 0; i < size; ++i) {
        auto const dividend = static_cast<std::uint16_t>(sums[i] + half);
        auto quotient = static_cast<std::uint16_t>((std::uint32_t{dividend} * reciprocal) >> 16);
        auto const remainder = static_cast<std::uint16_t>(dividend - quotient * n);
        quotient = static_cast<std::uint16_t>(quotient + (remainder >= n ? 1 : 0));
        means[i] = static_cast<T>(quotient);
    }
}

// The means of `count` elements of every source, a block at a time: all sources summed into the block, then
// one pass of the means. Whole blocks are summed with their size known, so that the loops are vectorised.
template <class Sum, class T>
HSPEX_HOST_LOOP void average_sources(std::vector<T const*> const& sources, std::uint64_t count, T* means) {
    std::array<Sum, block> sums;
    auto const n = static_cast<double>(sources.size());
    std::uint64_t begin = 0;
    for (; count - begin >= block; begin += block) {
        add_block(sources, begin, block, sums.data());
        store_means(sums.data(), block, n, means + begin);
    }
    auto const rest = static_cast<std::size_t>(count - begin);
    add_block(sources, begin, rest, sums.data());
    store_means(sums.data(), rest, n, means + begin);
}

// The means of `count` elements of every source in the narrowest exact sums.
template <class T>
void average_on_host(std::vector<T const*> const& sources, std::uint64_t count, T* means) {
    if constexpr (!std::is_integral_v<T>) {
        average_sources<double>(sources, count, means);
    } else {
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            if (sources.size() <= few_bytes) {
                average_sources<std::uint16_t>(sources, count, means);
                return;
            }
        }
        if (sources.size() <= small_count<T>)
            average_sources<std::int32_t>(sources, count, means);
        else
            average_sources<std::uint64_t>(sources, count, means);
    }
}

}  // namespace

std::pair<std::uint64_t, data::shot_data_map> average_by_type(data::shot_data_map const& shot, bool advanced_gps) {
    data::shot_data_map averaged = shot;
    std::uint64_t frames = 0;
    for (auto& [name, items] : averaged) {
        if (items.size() < 2 || !items.front()) continue;
        IData* const first = items.front().get();
        if (dynamic_cast<data::IGenericData*>(first) != nullptr) frames = std::max<std::uint64_t>(frames, items.size());
        if (dynamic_cast<data::GenericData<unsigned char>*>(first) != nullptr)
            average_suitable_data<unsigned char>(items);
        else if (dynamic_cast<data::GenericData<unsigned short>*>(first) != nullptr)
            average_suitable_data<unsigned short>(items);
        else if (dynamic_cast<data::GenericData<float>*>(first) != nullptr)
            average_suitable_data<float>(items);
        else if (dynamic_cast<data::GenericData<double>*>(first) != nullptr)
            average_suitable_data<double>(items);
        else if (dynamic_cast<data::GPSData*>(first) != nullptr)
            average_suitable_data<data::GPSData>(items, advanced_gps);
        else if (dynamic_cast<data::CamDataInfo*>(first) != nullptr)
            average_suitable_data<data::CamDataInfo>(items);
        else if (dynamic_cast<data::PointSpectrumData*>(first) != nullptr)
            average_suitable_data<data::PointSpectrumData>(items);
    }
    return {frames, std::move(averaged)};
}

template <class T>
void average_suitable_data(std::vector<std::shared_ptr<data::IData>>& items) {
    if (items.empty()) return;
    if constexpr (std::is_same_v<T, data::CamDataInfo>)
        average_infos(items);
    else if constexpr (std::is_same_v<T, data::PointSpectrumData>)
        average_spectra(items);
    else
        average_arrays<T>(items);
}

template <class T>
void average_suitable_data(std::vector<std::shared_ptr<data::IData>>& items, bool advanced) {
    static_assert(std::is_same_v<T, data::GPSData>);
    auto const fixes = leading<data::GPSData>(items, [](data::GPSData const&) { return true; });
    if (!fixes.empty() && fixes.size() == items.size()) items = {data::GPSData::average(fixes, advanced)};
}

template void average_suitable_data<unsigned char>(std::vector<std::shared_ptr<data::IData>>&);
template void average_suitable_data<unsigned short>(std::vector<std::shared_ptr<data::IData>>&);
template void average_suitable_data<float>(std::vector<std::shared_ptr<data::IData>>&);
template void average_suitable_data<double>(std::vector<std::shared_ptr<data::IData>>&);
template void average_suitable_data<data::CamDataInfo>(std::vector<std::shared_ptr<data::IData>>&);
template void average_suitable_data<data::PointSpectrumData>(std::vector<std::shared_ptr<data::IData>>&);
template void average_suitable_data<data::GPSData>(std::vector<std::shared_ptr<data::IData>>&, bool);

template <class T>
typename GenericDataHelper<T>::array GenericDataHelper<T>::math::average(std::vector<array> const& inputs) {
    bool const all_optimised =
        std::ranges::all_of(inputs, [](array const& input) { return input->getMemoryType() == 2; });
    array const averaged = data::GenericData<T>::create(inputs.front()->size(), {2, true, std::nullopt, false}, false,
                                                        data::MemoryLayout::rows_columns_channels);
    std::uint64_t const count = inputs.front()->length();
    internals::verify_datas_length(inputs);
    if (std::ranges::any_of(inputs, [](array const& input) { return input->get_forceNoFragment(); }))
        averaged->set_forceNoFragment(true);
    if (all_optimised && common::cudaUse(false)) {
        cuda::computation::averageGenericDatasCUDA<T, T>(inputs, averaged, 1.0f);
        return averaged;
    }
    std::vector<T const*> sources;
    for (array const& input : inputs) sources.push_back(static_cast<T const*>(input->getMemory()->get_const()));
    auto* const result = static_cast<T*>(averaged->getMemory()->get_mutable());
    average_on_host(sources, count, result);
    return averaged;
}

template <class T>
void GenericDataHelper<T>::internals::verify_datas_length(std::vector<array> const& inputs) {
    std::uint64_t const first = inputs.front()->length();
    if (std::ranges::all_of(inputs, [&](array const& input) { return input->length() == first; })) return;
    std::ostringstream text;
    text << "vexlar::data::GenericData<...>::average(..) expects equal lengths in input vector but lengths are";
    for (std::size_t i = 0; i < inputs.size(); ++i) text << "\nlength of input[" << i << "]=" << inputs[i]->length();
    log_debug(text.str());
}

template <class T>
std::shared_ptr<data::GenericData<T>> GenericDataHelper<T>::allocation::allocate_slice(
    data::IGenericData const* source) {
    return data::GenericData<T>::create(source->getRows(), source->getColumns(), 1,
                                        {source->getMemoryType(), true, std::nullopt, false}, false,
                                        data::MemoryLayout::rows_columns_channels);
}

template <class T>
std::shared_ptr<data::GenericData<unsigned char>> GenericDataHelper<T>::allocation::allocate_RGB(
    data::IGenericData const* source, bool zero_fill) {
    return data::GenericData<unsigned char>::create(source->getRows(), source->getColumns(), 3,
                                                    {source->getMemoryType(), true, std::nullopt, zero_fill}, false,
                                                    data::MemoryLayout::rows_columns_channels);
}

template class GenericDataHelper<unsigned char>::math;
template class GenericDataHelper<unsigned short>::math;
template class GenericDataHelper<float>::math;
template class GenericDataHelper<double>::math;
template class GenericDataHelper<unsigned char>::internals;
template class GenericDataHelper<unsigned short>::internals;
template class GenericDataHelper<float>::internals;
template class GenericDataHelper<double>::internals;
template class GenericDataHelper<unsigned char>::allocation;
// The one-channel bands that plug-in variables copy a cube's channel into.
template std::shared_ptr<data::GenericData<float>> GenericDataHelper<float>::allocation::allocate_slice(
    data::IGenericData const*);

}  // namespace vexlar::computation
