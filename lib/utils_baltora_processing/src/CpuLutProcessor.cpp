#include "vexlar/baltora_processing/CpuLutProcessor.hpp"

#include "lut_call.hpp"
#include "vexlar/baltora_common/processing_thread_pool.hpp"

#include <numeric>
#include <vector>

namespace vexlar::baltora_processing {
namespace {

using kernels::arithmetic;

// Everything a row job reads, resolved once per call: host pointers and the arrays' strides.
template <class TIn, class TOut>
struct row_assembly {
    kernels::raw_frame<TIn> frame;
    baltora_common::lut_data_t const* lut;
    float const* factors;
    TOut* cube;
    std::uint16_t* info;
    kernels::strides lut_strides, cube_strides, info_strides;
    std::size_t columns;
    std::size_t first_channel, end_channel;  // table channels

    // One row, the table walked in its stored order and the cube written in the same order. The fields are
    // copied to locals first: stores into a uint8 cube may alias anything, which would reload them per element.
    void operator()(std::size_t row) const {
        kernels::raw_frame<TIn> const source = frame;
        float const* const weights = factors;
        kernels::strides const from = lut_strides, to = cube_strides;
        std::size_t const first = first_channel, end = end_channel, width = columns;
        for (std::size_t column = 0; column < width; ++column) {
            std::uint16_t flags = 0;
            baltora_common::lut_data_t const* entry = lut + from.at(row, column, first);
            TOut* out = cube + to.at(row, column, 0);
            for (std::size_t k = first; k < end; ++k) {
                float const factor = weights != nullptr ? weights[k] : 1.0f;
                kernels::element_result const element = kernels::lut_element<arithmetic::separate>(source, *entry, factor);
                *out = kernels::store_element<TOut>(element.value);
                flags |= element.flags;
                entry += from.channel;
                out += to.channel;
            }
            info[info_strides.at(row, column, 0)] |= flags;
        }
    }
};

template <class TIn, class TOut>
void assemble(detail::lut_call const& call) {
    auto const& raw = dynamic_cast<data::GenericData<TIn const> const&>(*call.raw);
    auto& cube = dynamic_cast<data::GenericData<TOut>&>(*call.cube);
    std::size_t const channels = call.lut->getChannels();
    row_assembly<TIn, TOut> const job{
        {raw.get_data(), call.info_in ? call.info_in->get_data() : nullptr, static_cast<std::int64_t>(raw.getColumns()),
         static_cast<std::int64_t>(raw.getRows())},
        call.lut->get_data(),
        call.factors ? call.factors->get_data() : nullptr,
        cube.get_data(),
        call.info->get_data(),
        call.lut_strides,
        call.cube_strides,
        call.info_strides,
        call.lut->getColumns(),
        call.channel ? *call.channel : 0,
        call.channel ? *call.channel + 1 : channels};
    std::vector<std::size_t> rows(call.lut->getRows());
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    // The waited run passes the first failing row's error on once every row has ended.
    common::runOnThreadPool(rows, [&job](std::size_t row) { job(row); }, baltora_common::getProcessingThreadPool(),
                            true);
}

}  // namespace

baltora_common::cubalize_return_t CpuLutProcessor::processPrepared(
    std::shared_ptr<data::IGenericData const> raw, std::shared_ptr<data::IGenericData const> info_in,
    std::shared_ptr<data::IGenericData const> factors, std::shared_ptr<data::IGenericData const> lut,
    baltora_common::offsets const& offsets, baltora_common::ProcessingDataType type,
    std::optional<unsigned long> channel) {
    auto result = detail::create_outputs(raw.get(), lut.get(), offsets, type, channel, data::MemoryFactory::host_args());
    cubalizePrepared(result.cube, result.info, std::move(raw), std::move(lut), std::move(info_in), std::move(factors),
                     channel);
    return result;
}

void CpuLutProcessor::cubalizePrepared(std::shared_ptr<data::IGenericData> cube,
                                       std::shared_ptr<data::IGenericData> info,
                                       std::shared_ptr<data::IGenericData const> raw,
                                       std::shared_ptr<data::IGenericData const> lut,
                                       std::shared_ptr<data::IGenericData const> info_in,
                                       std::shared_ptr<data::IGenericData const> factors,
                                       std::optional<unsigned long> channel) {
    detail::lut_call const call = detail::checked_call(std::move(cube), std::move(info), std::move(raw), std::move(lut),
                                                       std::move(info_in), std::move(factors), channel);
    detail::visit_element_type(call.raw_type, [&]<class TIn>(std::type_identity<TIn>) {
        detail::visit_element_type(call.cube_type,
                                   [&]<class TOut>(std::type_identity<TOut>) { assemble<TIn, TOut>(call); });
    });
}

void CpuLutProcessor::cubalize(std::shared_ptr<data::IGenericData> cube, std::shared_ptr<data::IGenericData> info,
                               std::shared_ptr<data::IGenericData const> raw,
                               std::shared_ptr<data::IGenericData const> lut, std::optional<unsigned long> channel) {
    cubalizePrepared(std::move(cube), std::move(info), std::move(raw), std::move(lut), {}, {}, channel);
}

}  // namespace vexlar::baltora_processing
