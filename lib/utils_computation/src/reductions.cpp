// The CPU reductions of plug-in operators: a whole array to one value, and the median that band statistics
// share.
#include "vexlar/computation/average.hpp"
#include "vexlar/computation/median.hpp"
#include "vexlar/device/sort_key.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace vexlar::computation {

float median_of(std::span<float> values) {
    if (values.empty()) return std::numeric_limits<float>::quiet_NaN();
    std::ranges::stable_sort(values, [](float a, float b) { return device::sorts_before(a, b); });
    std::size_t const n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return static_cast<float>(0.5 * static_cast<double>(values[n / 2 - 1]) + 0.5 * static_cast<double>(values[n / 2]));
}

namespace {

template <class U>
U const* elements_of(data::GenericData<U> const& source) {
    return static_cast<U const*>(source.getMemory()->get_const());
}

void store(data::GenericData<float>& out, float value) {
    static_cast<float*>(out.getMemory()->get_mutable())[0] = value;
}

}  // namespace

template <class T>
template <class U>
void GenericDataHelper<T>::math::accumulate_sum(data::GenericData<T>* out, data::GenericData<U> const* source) {
    uint64_t const n = source->length();
    long double sum = 0;
    if (n != 0) {
        U const* const x = elements_of(*source);
        // First element first, then the others from the last back.
        sum += x[0];
        for (uint64_t k = n - 1; k >= 1; --k) sum += x[k];
    }
    store(*out, static_cast<float>(sum));
}

template <class T>
template <class U>
void GenericDataHelper<T>::math::accumulate_avg(data::GenericData<T>* out, data::GenericData<U> const* source) {
    uint64_t const n = source->length();
    long double sum = 0;
    if (n != 0) {
        U const* const x = elements_of(*source);
        for (uint64_t k = 0; k < n; ++k) sum += x[k];
    }
    store(*out, static_cast<float>(sum / static_cast<long double>(n)));
}

template <class T>
template <class U>
void GenericDataHelper<T>::math::accumulate_median(data::GenericData<T>* out, data::GenericData<U> const* source) {
    uint64_t const n = source->length();
    std::vector<float> scratch;
    if (n != 0) {
        U const* const x = elements_of(*source);
        scratch.assign(x, x + n);
    }
    store(*out, median_of(scratch));
}

template void GenericDataHelper<float>::math::accumulate_sum<float>(data::GenericData<float>*,
                                                                    data::GenericData<float> const*);
template void GenericDataHelper<float>::math::accumulate_avg<float>(data::GenericData<float>*,
                                                                    data::GenericData<float> const*);
template void GenericDataHelper<float>::math::accumulate_median<float>(data::GenericData<float>*,
                                                                       data::GenericData<float> const*);

}  // namespace vexlar::computation
