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
    std::size_t const n = values.size();
    if (n == 0) return std::numeric_limits<float>::quiet_NaN();
    // The middle ranks of the stable sort, found by selection, which neither sorts all nor allocates. A value is
    // known by its key except the two zeros, which share one and keep their input order: rank r holds the
    // (r − below)-th zero of the input, read before the selection moves them.
    auto const before = [](float a, float b) { return device::sorts_before(a, b); };
    std::size_t const upper = n / 2;
    std::size_t const lower = n % 2 == 1 ? upper : upper - 1;
    std::size_t const below = std::ranges::count_if(values, [&](float v) { return before(v, 0.0F); });
    float zero_at_lower = 0.0F, zero_at_upper = 0.0F;
    std::size_t zeros = 0;
    for (float const v : values) {
        if (v != 0.0F) continue;
        if (below + zeros == lower) zero_at_lower = v;
        if (below + zeros == upper) zero_at_upper = v;
        ++zeros;
    }
    std::ranges::nth_element(values, values.begin() + upper, before);
    float const high = values[upper] == 0.0F ? zero_at_upper : values[upper];
    if (lower == upper) return high;
    float const found = *std::ranges::max_element(values.first(upper), before);
    float const low = found == 0.0F ? zero_at_lower : found;
    return static_cast<float>(0.5 * static_cast<double>(low) + 0.5 * static_cast<double>(high));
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
