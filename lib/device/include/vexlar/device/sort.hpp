#pragma once
// Ascending key sorts through the device layer, in the order of sort_key.hpp: CUB's radix sort on the CUDA
// back end (see sort_cuda.cuh, which only .cu units include), a stable sort on the host back end. The input
// is never changed.
#include "vexlar/device/sort_key.hpp"

#include <algorithm>
#include <cstddef>

namespace vexlar::device {

// Defined in sort_cuda.cuh; each sorting .cu unit instantiates them for its key types.
template <class Key>
status sort_scratch_bytes_on_cuda(std::size_t count, std::size_t* bytes);
template <class Key>
status sort_keys_on_cuda(Key const* keys, Key* sorted, std::size_t count, void* scratch, std::size_t scratch_bytes,
                         stream_t stream);

// The device scratch bytes a sort of `count` keys needs, answered on the host without queuing anything (the
// host back end needs none).
template <class Key>
status sort_scratch_bytes([[maybe_unused]] std::size_t count, std::size_t* bytes) {
#ifdef HSPEX_HAVE_CUDA
    if (active_backend() == backend::cuda) return sort_scratch_bytes_on_cuda<Key>(count, bytes);
#endif
    *bytes = 0;
    return success;
}

// Queues the ascending sort of `count` keys (device addresses) into `sorted` (distinct from `keys`) on the
// stream, with at least sort_scratch_bytes() bytes of device scratch.
template <class Key>
status sort_keys(Key const* keys, Key* sorted, std::size_t count, void* scratch, std::size_t scratch_bytes,
                 stream_t stream) {
    return on_backend(
        [&] {
            if (status const refused = host_call_status(host_call::sort, stream); refused != success) return refused;
            std::copy(keys, keys + count, sorted);
            std::stable_sort(sorted, sorted + count, [](Key a, Key b) { return sorts_before(a, b); });
            return success;
        },
        [&] { return sort_keys_on_cuda(keys, sorted, count, scratch, scratch_bytes, stream); });
}

}  // namespace vexlar::device
