#include "vexlar/computation/average.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/cuda/computation/average.hpp"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/GPSData.h"
#include "vexlar/data/PointSpectrumData.h"

#include <algorithm>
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
        constexpr double largest = std::numeric_limits<float>::max();
        return static_cast<float>(std::clamp(mean, -largest, largest));
    } else {
        return mean;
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
    bool const all_optimised = std::ranges::all_of(inputs, [](array const& input) {
        return input->getMemoryType() == 2;
    });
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
    auto const n = static_cast<double>(inputs.size());
    for (std::uint64_t i = 0; i < count; ++i) {
        double sum = 0.0;
        for (T const* source : sources) sum += static_cast<double>(source[i]);
        result[i] = stored<T>(sum / n);
    }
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
std::shared_ptr<data::GenericData<unsigned char>> GenericDataHelper<T>::allocation::allocate_slice(
    data::IGenericData const* source) {
    return data::GenericData<unsigned char>::create(source->getRows(), source->getColumns(), 1,
                                                    {source->getMemoryType(), true, std::nullopt, false}, false,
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

}  // namespace vexlar::computation
