#include "vexlar/baltora_processing/CpuLutProcessor.hpp"

#include "lut_call.hpp"
#include "vexlar/baltora_common/processing_thread_pool.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

namespace vexlar::baltora_processing {
namespace {

using kernels::arithmetic;

// Elements assembled together. A row is walked in blocks, each in passes over arrays of one quantity: the
// table entries and the neighbourhoods' arithmetic vectorise, and only the sample reads stay scalar. The
// block's arrays (12 to 17 kB) stay in the first-level cache.
constexpr std::size_t block_elements = 128;

// One position of each element of a block.
template <class TIn, class Index>
struct block_position {
    float x[block_elements], y[block_elements], w[block_elements];
    Index p00[block_elements], right[block_elements], below[block_elements];
    float fx0[block_elements], fy0[block_elements];
    TIn s00[block_elements], s10[block_elements], s01[block_elements], s11[block_elements];
    std::uint16_t info[block_elements];

    HSPEX_ELEMENT_INLINE void take(std::size_t j, float at_x, float at_y, float weight) {
        x[j] = at_x, y[j] = at_y, w[j] = weight;
    }

    HSPEX_ELEMENT_INLINE void locate(std::size_t count, Index columns, Index rows) {
        constexpr bool narrow = std::is_same_v<Index, std::int32_t>;
        for (std::size_t j = 0; j < count; ++j) {
            auto const n = kernels::locate<narrow>(x[j], y[j], columns, rows);
            p00[j] = n.p00, right[j] = n.right, below[j] = n.below, fx0[j] = n.fx0, fy0[j] = n.fy0;
        }
    }

    template <bool with_info>
    HSPEX_ELEMENT_INLINE void read(std::size_t count, kernels::raw_frame<TIn> const& frame) {
        for (std::size_t j = 0; j < count; ++j) {
            Index const a = p00[j], b = a + right[j], c = a + below[j], d = c + right[j];
            s00[j] = frame.samples[a], s10[j] = frame.samples[b], s01[j] = frame.samples[c], s11[j] = frame.samples[d];
            if constexpr (with_info) info[j] = frame.info[b] | frame.info[c] | frame.info[a] | frame.info[d];
        }
    }

    HSPEX_ELEMENT_INLINE float value(std::size_t j) const {
        return kernels::bilinear<arithmetic::separate>(static_cast<float>(s00[j]), static_cast<float>(s10[j]),
                                                       static_cast<float>(s01[j]), static_cast<float>(s11[j]),
                                                       fx0[j], fy0[j]);
    }

    HSPEX_ELEMENT_INLINE std::uint16_t flags(std::size_t j) const {
        return kernels::any_saturated(s00[j], s10[j], s01[j], s11[j]) ? 1 : 0;
    }
};

template <class TIn, class TOut, class Index>
struct block_state {
    block_position<TIn, Index> first, second;
    float factor[block_elements];
    TOut out[block_elements];
    std::uint16_t flags[block_elements];
};

// Everything a row job reads, resolved once per call: host pointers and the arrays' strides.
template <class TIn, class TOut, class Index, bool prepared>
struct row_assembly {
    kernels::raw_frame<TIn> frame;
    baltora_common::lut_data_t const* lut;
    float const* factors;  // given exactly when frame.info is: a prepared frame
    TOut* cube;
    std::uint16_t* info;
    kernels::strides lut_strides, cube_strides, info_strides;
    std::size_t columns;
    std::size_t first_channel, end_channel;  // table channels

    // Calls segment(column, first element of the block, first channel, count) for the runs of one column's
    // channels among the row's elements [begin, begin + count), counted column-major.
    template <class Segment>
    void for_each_run(std::size_t begin, std::size_t count, Segment&& segment) const {
        std::size_t const channels = end_channel - first_channel;
        std::size_t column = begin / channels, k = begin % channels;
        for (std::size_t j = 0; j < count; ++column, k = 0) {
            std::size_t const run = std::min(channels - k, count - j);
            segment(column, j, first_channel + k, run);
            j += run;
        }
    }

    // One row, the table walked in its stored order and the cube written in the same order, in blocks. Where
    // the row's entries or cube elements lie in walk order (the interleaved layout), they are used in place.
    HSPEX_ELEMENT_INLINE void assemble_row(std::size_t row) const {
        block_state<TIn, TOut, Index> state;
        std::size_t const channels = end_channel - first_channel, total = columns * channels;
        bool const entries_in_order = lut_strides.channel == 1 && lut_strides.column == channels;
        bool const cube_in_order = cube_strides.channel == 1 && cube_strides.column == channels;
        baltora_common::lut_data_t const* const row_entries = lut + lut_strides.at(row, 0, first_channel);
        TOut* const row_cube = cube + cube_strides.at(row, 0, 0);
        std::uint16_t pixel_flags = 0;
        std::size_t flagged_column = 0;
        for (std::size_t begin = 0; begin < total; begin += block_elements) {
            std::size_t const count = std::min(block_elements, total - begin);
            auto const take = [&state](std::size_t j, baltora_common::lut_data_t const& entry) {
                state.first.take(j, entry.x1, entry.y1, entry.w1);
                state.second.take(j, entry.x2, entry.y2, entry.w2);
            };
            if (entries_in_order)
                for (std::size_t j = 0; j < count; ++j) take(j, row_entries[begin + j]);
            if (!entries_in_order || prepared) {
                for_each_run(begin, count, [&](std::size_t column, std::size_t j, std::size_t k, std::size_t run) {
                    if (!entries_in_order) {
                        baltora_common::lut_data_t const* entry = lut + lut_strides.at(row, column, k);
                        for (std::size_t i = j; i < j + run; ++i, entry += lut_strides.channel) take(i, *entry);
                    }
                    if constexpr (prepared)
                        for (std::size_t i = j; i < j + run; ++i) state.factor[i] = factors[k + (i - j)];
                });
            }
            auto const frame_columns = static_cast<Index>(frame.columns), frame_rows = static_cast<Index>(frame.rows);
            state.first.locate(count, frame_columns, frame_rows);
            state.second.locate(count, frame_columns, frame_rows);
            state.first.template read<prepared>(count, frame);
            state.second.template read<prepared>(count, frame);
            TOut* const out = cube_in_order ? row_cube + begin : state.out;
            for (std::size_t j = 0; j < count; ++j) {
                float const factor = prepared ? state.factor[j] : 1.0f;
                float const value = kernels::weighted<arithmetic::separate, TIn>(
                    state.first.w[j], state.first.value(j), state.second.w[j], state.second.value(j), factor);
                out[j] = kernels::store_element<TOut>(value);
                state.flags[j] = state.first.flags(j) | state.second.flags(j);
                if constexpr (prepared) state.flags[j] |= state.first.info[j] | state.second.info[j];
            }
            for_each_run(begin, count, [&](std::size_t column, std::size_t j, std::size_t k, std::size_t run) {
                if (!cube_in_order) {
                    TOut* to = cube + cube_strides.at(row, column, k - first_channel);
                    for (std::size_t i = j; i < j + run; ++i, to += cube_strides.channel) *to = state.out[i];
                }
                std::uint16_t flags = 0;
                for (std::size_t i = j; i < j + run; ++i) flags |= state.flags[i];
                // A column's flags may span two blocks: written when the column changes.
                if (column != flagged_column) {
                    info[info_strides.at(row, flagged_column, 0)] |= pixel_flags;
                    pixel_flags = 0;
                    flagged_column = column;
                }
                pixel_flags |= flags;
            });
        }
        if (total != 0) info[info_strides.at(row, flagged_column, 0)] |= pixel_flags;
    }

    void operator()(std::size_t row) const { assemble_row(row); }
#if defined(__x86_64__) && defined(__GNUC__)
    // The same row with twice the vector width; the arithmetic is the same (no fused multiply-adds).
    __attribute__((target("avx2"))) void wide(std::size_t row) const { assemble_row(row); }
#endif
};

// Extents a float holds exactly and a sample count that fits 32 bits: the frame is indexed in 32 bits with
// the float clamp; other frames in 64 bits.
template <class TIn>
bool fits_narrow_indices(kernels::raw_frame<TIn> const& frame) {
    constexpr std::int64_t exact_in_float = std::int64_t{1} << 24;
    return frame.columns <= exact_in_float && frame.rows <= exact_in_float &&
           frame.columns * frame.rows <= std::numeric_limits<std::int32_t>::max();
}

template <class TIn, class TOut, class Index, bool prepared>
void run_rows(detail::lut_call const& call, kernels::raw_frame<TIn> const& frame, TOut* cube) {
    std::size_t const channels = call.lut->getChannels();
    row_assembly<TIn, TOut, Index, prepared> const job{frame,
                                                       call.lut->get_data(),
                                                       call.factors ? call.factors->get_data() : nullptr,
                                                       cube,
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
    auto const pool = baltora_common::getProcessingThreadPool();
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx2")) {
        common::runOnThreadPool(rows, [&job](std::size_t row) { job.wide(row); }, pool, true);
        return;
    }
#endif
    common::runOnThreadPool(rows, [&job](std::size_t row) { job(row); }, pool, true);
}

template <class TIn, class TOut>
void assemble(detail::lut_call const& call) {
    auto const& raw = dynamic_cast<data::GenericData<TIn const> const&>(*call.raw);
    auto& cube = dynamic_cast<data::GenericData<TOut>&>(*call.cube);
    kernels::raw_frame<TIn> const frame{raw.get_data(), call.info_in ? call.info_in->get_data() : nullptr,
                                        static_cast<std::int64_t>(raw.getColumns()),
                                        static_cast<std::int64_t>(raw.getRows())};
    bool const narrow = fits_narrow_indices(frame);
    auto const run = [&]<bool prepared>() {
        if (narrow)
            run_rows<TIn, TOut, std::int32_t, prepared>(call, frame, cube.get_data());
        else
            run_rows<TIn, TOut, std::int64_t, prepared>(call, frame, cube.get_data());
    };
    if (frame.info != nullptr)
        run.template operator()<true>();
    else
        run.template operator()<false>();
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
