/*
 * Hands the nine arrays, the two factors and a launch callback to the shared detail::prepare_sprad
 * with the device memory side selected, so that what is local to this wrapper is the choice of
 * stream and the check of the launch result.
 */
#include "vexlar/baltora_processing/cudaPrepareSprad.hpp"

#include "vexlar/baltora_common/sprad_preparation.hpp"
#include "vexlar/device/check.hpp"

namespace vexlar::cuda::baltora {

void cudaPrepareSprad(std::shared_ptr<vexlar::data::IGenericData> prepared,
                      std::shared_ptr<vexlar::data::IGenericData> prepared_info,
                      std::shared_ptr<vexlar::data::IGenericData const> raw,
                      std::shared_ptr<vexlar::data::IGenericData const> dark,
                      std::shared_ptr<vexlar::data::IGenericData const> dark_info,
                      std::shared_ptr<vexlar::data::IGenericData const> sprad_white,
                      std::shared_ptr<vexlar::data::IGenericData const> sprad_white_info,
                      std::shared_ptr<vexlar::data::IGenericData const> sprad_dark,
                      std::shared_ptr<vexlar::data::IGenericData const> sprad_dark_info, double dark_factor,
                      double scale, std::optional<cudaStream_t> stream) {
    namespace detail = baltora_common::detail;
    // The raw pointers follow the order of the parameters, and the shared_ptr arguments keep the
    // arrays alive until this call returns. value_or evaluates its argument even when a stream is
    // given, so prepared is dereferenced for its stream either way.
    detail::prepare_sprad(
        {prepared.get(), prepared_info.get(), raw.get(), dark.get(), dark_info.get(), sprad_white.get(),
         sprad_white_info.get(), sprad_dark.get(), sprad_dark_info.get()},
        dark_factor, scale, detail::memory_side::device, "cudaPrepareSprad",
        [&](auto const& kernel, std::uint64_t count) {
            // A launch that cannot start is reported here rather than lost.
            HSPEX_CUDA_CHECK(device::launch(kernel, count, stream.value_or(prepared->get_cuda_stream())));
        });
}

}  // namespace vexlar::cuda::baltora
