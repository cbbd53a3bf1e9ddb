#include "vexlar/baltora_processing/CpuLutProcessor.hpp"

#include "lut_call.hpp"
#include "vexlar/baltora_common/processing_thread_pool.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/translate.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace vexlar::baltora_processing {
namespace {

using baltora_common::lut_data_t;
using kernels::arithmetic;

// Elements evaluated together: one vector of eight floats on the AVX2 path.
constexpr std::size_t lanes = 8;
// A row is walked in blocks; a block's staging arrays (below 12 kB) stay in the first-level cache.
constexpr std::size_t block_elements = 128;
constexpr std::size_t block_chunks = block_elements / lanes;

// The border flags of a position ride in the top bits of its sample index, which the frames indexed with
// `Index` leave free: no right neighbour (the last column), no lower neighbour (the last row).
template <class Index>
constexpr Index last_column_flag = Index{1} << (8 * sizeof(Index) - 2);
template <class Index>
constexpr Index last_row_flag = Index{1} << (8 * sizeof(Index) - 3);
template <class Index>
constexpr Index index_mask = last_row_flag<Index> - 1;

// The neighbourhoods of eight elements, one array per field so that a field is one vector load: for each of an
// element's two positions the index of its top-left sample with the border flags, the position's weights
// towards that sample (kernels::locate) and its weight.
template <class Index>
struct alignas(32) chunk {
    Index at[2][lanes];
    float fx0[2][lanes], fy0[2][lanes], w[2][lanes];

    // Lane j from a table entry. A lane past the end of a row takes an empty entry: evaluated, never stored.
    HSPEX_ELEMENT_INLINE void set(std::size_t j, lut_data_t const& entry, Index columns, Index rows) {
        set(0, j, entry.x1, entry.y1, entry.w1, columns, rows);
        set(1, j, entry.x2, entry.y2, entry.w2, columns, rows);
    }

private:
    HSPEX_ELEMENT_INLINE void set(std::size_t p, std::size_t j, float x, float y, float weight, Index columns,
                                  Index rows) {
        auto const n = kernels::locate<std::is_same_v<Index, std::int32_t>>(x, y, columns, rows);
        at[p][j] = n.p00 | (n.right == 0 ? last_column_flag<Index> : Index{0}) |
                   (n.below == 0 ? last_row_flag<Index> : Index{0});
        fx0[p][j] = n.fx0, fy0[p][j] = n.fy0, w[p][j] = weight;
    }
};

// Chunks needed for `elements` elements, the last one padded.
constexpr std::size_t chunks_for(std::size_t elements) { return (elements + lanes - 1) / lanes; }

// The lanes of `out` past its first `count` up to a whole chunk take empty entries.
template <class Index>
HSPEX_ELEMENT_INLINE void pad_chunks(chunk<Index>* out, std::size_t count, Index columns, Index rows) {
    for (std::size_t j = count; j < chunks_for(count) * lanes; ++j) out[j / lanes].set(j % lanes, {}, columns, rows);
}

// The chunks of `count` entries lying in walk order.
template <class Index>
HSPEX_ELEMENT_INLINE void set_chunks(chunk<Index>* out, lut_data_t const* entries, std::size_t count, Index columns,
                                     Index rows) {
    for (std::size_t j = 0; j < count; ++j) out[j / lanes].set(j % lanes, entries[j], columns, rows);
    pad_chunks(out, count, columns, rows);
}

// The prepared form: every row's chunks in walk order, for frames of one size.
class cpu_table_form final : public baltora_common::prepared_table {
public:
    cpu_table_form(std::shared_ptr<data::IGenericData const> const& table, std::int64_t frame_columns,
                   std::int64_t frame_rows)
        : table(table),
          frame_columns(frame_columns),
          frame_rows(frame_rows),
          chunk_count(table->getRows() * chunks_for(table->getColumns() * table->getChannels())),
          chunks(new chunk<std::int32_t>[chunk_count]) {}

    std::size_t bytes() const override { return chunk_count * sizeof(chunk<std::int32_t>); }

    bool serves(data::IGenericData const* lut, std::int64_t columns, std::int64_t rows) const {
        return table.lock().get() == lut && frame_columns == columns && frame_rows == rows;
    }

    std::weak_ptr<data::IGenericData const> const table;  // identifies it; the manager holds both
    std::int64_t const frame_columns, frame_rows;
    std::size_t const chunk_count;
    std::unique_ptr<chunk<std::int32_t>[]> const chunks;  // written whole once, so not cleared first
};

// One element from a uint16 frame of at least two columns, eight at a time. Each horizontal sample pair is one
// 32-bit load; on the last column the pair starts one sample to the left and its upper half serves as both
// samples, so nothing outside the frame is read.
#if defined(__x86_64__) && defined(__GNUC__)
#define HSPEX_WIDE_ASSEMBLY 1
struct wide_position {
    __m256 value;
    __m256i flags;
};

// The eight 32-bit words of 16-bit samples starting at `at`: scalar loads and inserts, which beat a gather here.
__attribute__((target("avx2"))) inline __m256i pairs_at(std::uint16_t const* samples, __m256i at) {
    alignas(32) std::int32_t index[lanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(index), at);
    auto const pair = [&](std::size_t j) {
        std::int32_t both;
        std::memcpy(&both, samples + index[j], sizeof both);
        return both;
    };
    __m128i const low = _mm_insert_epi32(
        _mm_insert_epi32(_mm_insert_epi32(_mm_cvtsi32_si128(pair(0)), pair(1), 1), pair(2), 2), pair(3), 3);
    __m128i const high = _mm_insert_epi32(
        _mm_insert_epi32(_mm_insert_epi32(_mm_cvtsi32_si128(pair(4)), pair(5), 1), pair(6), 2), pair(7), 3);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

template <bool with_info>
__attribute__((target("avx2"))) inline wide_position wide_sample(chunk<std::int32_t> const& c, std::size_t p,
                                                                 kernels::raw_frame<std::uint16_t> const& frame) {
    __m256i const at = _mm256_load_si256(reinterpret_cast<__m256i const*>(c.at[p]));
    __m256i const column_flag = _mm256_set1_epi32(last_column_flag<std::int32_t>);
    __m256i const row_flag = _mm256_set1_epi32(last_row_flag<std::int32_t>);
    __m256i const last_column = _mm256_cmpeq_epi32(_mm256_and_si256(at, column_flag), column_flag);
    __m256i const last_row = _mm256_cmpeq_epi32(_mm256_and_si256(at, row_flag), row_flag);
    __m256i const upper_pair =
        _mm256_add_epi32(_mm256_and_si256(at, _mm256_set1_epi32(index_mask<std::int32_t>)), last_column);
    __m256i const lower_pair = _mm256_add_epi32(
        upper_pair, _mm256_andnot_si256(last_row, _mm256_set1_epi32(static_cast<std::int32_t>(frame.columns))));
    __m256i const upper = pairs_at(frame.samples, upper_pair);
    __m256i const lower = pairs_at(frame.samples, lower_pair);
    __m256i const low_half = _mm256_set1_epi32(0xffff);
    __m256i const s10 = _mm256_srli_epi32(upper, 16), s11 = _mm256_srli_epi32(lower, 16);
    __m256i const s00 = _mm256_blendv_epi8(_mm256_and_si256(upper, low_half), s10, last_column);
    __m256i const s01 = _mm256_blendv_epi8(_mm256_and_si256(lower, low_half), s11, last_column);

    __m256i const threshold = _mm256_set1_epi32(kernels::saturation_threshold<std::uint16_t>());
    __m256i const highest = _mm256_max_epi32(_mm256_max_epi32(s00, s10), _mm256_max_epi32(s01, s11));
    __m256i flags = _mm256_srli_epi32(_mm256_cmpgt_epi32(highest, threshold), 31);
    if constexpr (with_info) {
        __m256i const both = _mm256_or_si256(pairs_at(frame.info, upper_pair), pairs_at(frame.info, lower_pair));
        // The upper halves always count, the lower ones except on the last column.
        flags =
            _mm256_or_si256(flags, _mm256_or_si256(_mm256_srli_epi32(both, 16),
                                                   _mm256_and_si256(_mm256_andnot_si256(last_column, both), low_half)));
    }

    // kernels::bilinear<arithmetic::separate>, operation for operation.
    __m256 const fx0 = _mm256_load_ps(c.fx0[p]), fy0 = _mm256_load_ps(c.fy0[p]);
    __m256 const one = _mm256_set1_ps(1.0f);
    __m256 const fx1 = _mm256_sub_ps(one, fx0), fy1 = _mm256_sub_ps(one, fy0);
    __m256 value = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s00), fx0), fy0), _mm256_setzero_ps());
    value = _mm256_add_ps(value, _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s01), fx0), fy1));
    value = _mm256_add_ps(value, _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s10), fx1), fy0));
    value = _mm256_add_ps(value, _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s11), fx1), fy1));
    return {value, flags};
}

// kernels::store_element of eight values. The integer forms round half up as the double sum x + 0.5 does,
// in float: floor(x) and x - floor(x) are exact, and so is adding the carried one.
template <class TOut>
__attribute__((target("avx2"))) inline void wide_store(__m256 value, TOut* out) {
    if constexpr (std::is_same_v<TOut, float>) {
        _mm256_storeu_ps(out, value);
    } else {
        __m256 const whole = _mm256_round_ps(value, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        __m256 const carry = _mm256_and_ps(_mm256_cmp_ps(_mm256_sub_ps(value, whole), _mm256_set1_ps(0.5f), _CMP_GE_OQ),
                                           _mm256_set1_ps(1.0f));
        __m256 rounded = _mm256_max_ps(_mm256_add_ps(whole, carry), _mm256_setzero_ps());  // NaN gives 0
        rounded = _mm256_min_ps(rounded, _mm256_set1_ps(65535.0f));
        __m256 const finite = _mm256_cmp_ps(_mm256_sub_ps(value, value), _mm256_setzero_ps(), _CMP_EQ_OQ);
        __m256i const counts = _mm256_and_si256(_mm256_cvttps_epi32(rounded), _mm256_castps_si256(finite));
        __m128i const packed = _mm_packus_epi32(_mm256_castsi256_si128(counts), _mm256_extracti128_si256(counts, 1));
        if constexpr (std::is_same_v<TOut, std::uint16_t>) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
        } else {
            static_assert(std::is_same_v<TOut, std::uint8_t>);
            __m128i const coarse = _mm_min_epu16(_mm_srli_epi16(packed, 4), _mm_set1_epi16(255));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(coarse, coarse));
        }
    }
}

template <class TOut, bool with_info>
__attribute__((target("avx2"))) inline void wide_evaluate(chunk<std::int32_t> const& c,
                                                          kernels::raw_frame<std::uint16_t> const& frame,
                                                          float const* factor, TOut* out, std::uint16_t* flags) {
    wide_position const first = wide_sample<with_info>(c, 0, frame), second = wide_sample<with_info>(c, 1, frame);
    // kernels::weighted<arithmetic::separate> of a 16-bit frame.
    __m256 value = _mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(c.w[0]), first.value),
                                 _mm256_mul_ps(_mm256_load_ps(c.w[1]), second.value));
    if constexpr (with_info) value = _mm256_mul_ps(_mm256_loadu_ps(factor), value);
    wide_store(value, out);
    __m256i const both = _mm256_or_si256(first.flags, second.flags);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(flags),
                     _mm_packus_epi32(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1)));
}
#endif

// The same eight elements one sample at a time, for every frame.
template <class TIn, class TOut, class Index, bool with_info>
HSPEX_ELEMENT_INLINE void evaluate(chunk<Index> const& c, kernels::raw_frame<TIn> const& frame, float const* factor,
                                   TOut* out, std::uint16_t* flags) {
    auto const columns = static_cast<Index>(frame.columns);
    float value[2][lanes];
    std::uint16_t found[2][lanes];
    for (std::size_t p = 0; p < 2; ++p)
        for (std::size_t j = 0; j < lanes; ++j) {
            Index const at = c.at[p][j];
            Index const right = (at & last_column_flag<Index>) != 0 ? 0 : 1;
            Index const a = at & index_mask<Index>, b = a + right;
            Index const below = a + ((at & last_row_flag<Index>) != 0 ? 0 : columns), d = below + right;
            TIn const s00 = frame.samples[a], s10 = frame.samples[b], s01 = frame.samples[below],
                      s11 = frame.samples[d];
            value[p][j] = kernels::bilinear<arithmetic::separate>(static_cast<float>(s00), static_cast<float>(s10),
                                                                  static_cast<float>(s01), static_cast<float>(s11),
                                                                  c.fx0[p][j], c.fy0[p][j]);
            std::uint16_t f = kernels::any_saturated(s00, s10, s01, s11) ? 1 : 0;
            if constexpr (with_info) f |= frame.info[b] | frame.info[below] | frame.info[a] | frame.info[d];
            found[p][j] = f;
        }
    for (std::size_t j = 0; j < lanes; ++j) {
        float const scale = with_info ? factor[j] : 1.0f;
        out[j] = kernels::store_element<TOut>(
            kernels::weighted<arithmetic::separate, TIn>(c.w[0][j], value[0][j], c.w[1][j], value[1][j], scale));
        flags[j] = found[0][j] | found[1][j];
    }
}

// The OR of `count` flag words, four at a time.
HSPEX_ELEMENT_INLINE std::uint16_t or_of(std::uint16_t const* flags, std::size_t count) {
    std::uint64_t four = 0;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        std::uint64_t next;
        std::memcpy(&next, flags + i, sizeof next);
        four |= next;
    }
    auto result = static_cast<std::uint16_t>(four | four >> 16 | four >> 32 | four >> 48);
    for (; i < count; ++i) result |= flags[i];
    return result;
}

// Everything a row job reads, resolved once per call: host pointers and the arrays' strides. `prepared`: the
// frame comes with an info layer and the channels with factors.
template <class TIn, class TOut, class Index, bool prepared>
struct row_assembly {
    kernels::raw_frame<TIn> frame;
    lut_data_t const* lut;
    chunk<Index> const* planes;  // the prepared form's chunks, or null: each block's are found from the table
    float const* factors;        // given exactly when frame.info is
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
    template <bool wide>
    HSPEX_ELEMENT_INLINE void assemble_row(std::size_t row) const {
        chunk<Index> found[block_chunks];
        float factor[block_elements];
        TOut staged[block_elements];
        std::uint16_t flags[block_elements];
        std::size_t const channels = end_channel - first_channel, total = columns * channels;
        bool const entries_in_order = lut_strides.channel == 1 && lut_strides.column == channels;
        bool const cube_in_order = cube_strides.channel == 1 && cube_strides.column == channels;
        lut_data_t const* const row_entries = lut + lut_strides.at(row, 0, first_channel);
        TOut* const row_cube = cube + cube_strides.at(row, 0, 0);
        auto const frame_columns = static_cast<Index>(frame.columns), frame_rows = static_cast<Index>(frame.rows);
        std::uint16_t pixel_flags = 0;
        std::size_t flagged_column = 0;
        for (std::size_t begin = 0; begin < total; begin += block_elements) {
            std::size_t const count = std::min(block_elements, total - begin);
            std::size_t const chunks = chunks_for(count);
            chunk<Index> const* const block = planes ? planes + row * chunks_for(total) + begin / lanes : found;
            if (!planes && entries_in_order) {
                set_chunks(found, row_entries + begin, count, frame_columns, frame_rows);
            } else if (!planes) {
                for_each_run(begin, count, [&](std::size_t column, std::size_t j, std::size_t k, std::size_t run) {
                    lut_data_t const* entry = lut + lut_strides.at(row, column, k);
                    for (std::size_t i = j; i < j + run; ++i, entry += lut_strides.channel)
                        found[i / lanes].set(i % lanes, *entry, frame_columns, frame_rows);
                });
                pad_chunks(found, count, frame_columns, frame_rows);
            }
            if constexpr (prepared) {
                for_each_run(begin, count, [&](std::size_t, std::size_t j, std::size_t k, std::size_t run) {
                    for (std::size_t i = j; i < j + run; ++i) factor[i] = factors[k + (i - j)];
                });
                std::fill(factor + count, factor + chunks * lanes, 1.0f);  // lanes past the row's end
            }
            // Whole chunks go straight to an in-order cube; a row's last, partial one through the staging array.
            TOut* const out = cube_in_order ? row_cube + begin : staged;
            for (std::size_t i = 0; i < chunks; ++i) {
                std::size_t const first = i * lanes;
                TOut* const to = cube_in_order && first + lanes > count ? staged + first : out + first;
#ifdef HSPEX_WIDE_ASSEMBLY
                if constexpr (wide && std::is_same_v<TIn, std::uint16_t> && std::is_same_v<Index, std::int32_t>) {
                    if (frame.columns >= 2) {
                        wide_evaluate<TOut, prepared>(block[i], frame, factor + first, to, flags + first);
                        continue;
                    }
                }
#endif
                evaluate<TIn, TOut, Index, prepared>(block[i], frame, factor + first, to, flags + first);
            }
            if (cube_in_order && count % lanes != 0) {
                std::size_t const first = count - count % lanes;
                std::copy(staged + first, staged + count, out + first);
            }
            for_each_run(begin, count, [&](std::size_t column, std::size_t j, std::size_t k, std::size_t run) {
                if (!cube_in_order) {
                    TOut* to = cube + cube_strides.at(row, column, k - first_channel);
                    for (std::size_t i = j; i < j + run; ++i, to += cube_strides.channel) *to = staged[i];
                }
                std::uint16_t const run_flags = or_of(flags + j, run);
                // A column's flags may span two blocks: written when the column changes.
                if (column != flagged_column) {
                    info[info_strides.at(row, flagged_column, 0)] |= pixel_flags;
                    pixel_flags = 0;
                    flagged_column = column;
                }
                pixel_flags |= run_flags;
            });
        }
        if (total != 0) info[info_strides.at(row, flagged_column, 0)] |= pixel_flags;
    }

    void operator()(std::size_t row) const { assemble_row<false>(row); }
#ifdef HSPEX_WIDE_ASSEMBLY
    // The same row with AVX2: sample pairs for 16-bit frames, twice the vector width elsewhere; the arithmetic is
    // the same (no fused multiply-adds). Flattened, so that the AVX2 helpers are inlined here.
    __attribute__((target("avx2"), flatten)) void wide(std::size_t row) const { assemble_row<true>(row); }
#endif
};

// Frames whose extents a float holds exactly and whose sample indices leave the border flags free in 32 bits
// are indexed in 32 bits with the float clamp; other frames in 64 bits.
bool fits_narrow_indices(std::uint64_t columns, std::uint64_t rows) {
    constexpr std::uint64_t exact_in_float = std::uint64_t{1} << 24;
    return columns <= exact_in_float && rows <= exact_in_float &&
           columns * rows <= static_cast<std::uint64_t>(index_mask<std::int32_t>);
}

template <class TIn, class TOut, class Index, bool prepared>
void run_rows(detail::lut_call const& call, kernels::raw_frame<TIn> const& frame, TOut* cube,
              cpu_table_form const* form) {
    chunk<Index> const* planes = nullptr;
    if constexpr (std::is_same_v<Index, std::int32_t>)
        if (form != nullptr) planes = form->chunks.get();
    std::size_t const channels = call.lut->getChannels();
    row_assembly<TIn, TOut, Index, prepared> const job{frame,
                                                       call.lut->get_data(),
                                                       planes,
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
#ifdef HSPEX_WIDE_ASSEMBLY
    if (__builtin_cpu_supports("avx2")) {
        common::runOnThreadPool(
            rows, [&job](std::size_t row) { job.wide(row); }, pool, true);
        return;
    }
#endif
    common::runOnThreadPool(
        rows, [&job](std::size_t row) { job(row); }, pool, true);
}

template <class TIn, class TOut>
void assemble(detail::lut_call const& call, cpu_table_form const* form) {
    auto const& raw = dynamic_cast<data::GenericData<TIn const> const&>(*call.raw);
    auto& cube = dynamic_cast<data::GenericData<TOut>&>(*call.cube);
    kernels::raw_frame<TIn> const frame{raw.get_data(), call.info_in ? call.info_in->get_data() : nullptr,
                                        static_cast<std::int64_t>(raw.getColumns()),
                                        static_cast<std::int64_t>(raw.getRows())};
    // The prepared form holds every channel of this table for frames of this size (indexed in 32 bits).
    if (form != nullptr && (call.channel || !form->serves(call.lut.get(), frame.columns, frame.rows))) form = nullptr;
    bool const narrow = fits_narrow_indices(raw.getColumns(), raw.getRows());
    auto const run = [&]<bool prepared>() {
        if (narrow)
            run_rows<TIn, TOut, std::int32_t, prepared>(call, frame, cube.get_data(), form);
        else
            run_rows<TIn, TOut, std::int64_t, prepared>(call, frame, cube.get_data(), nullptr);
    };
    if (frame.info != nullptr)
        run.template operator()<true>();
    else
        run.template operator()<false>();
}

void assemble_call(detail::lut_call const& call, cpu_table_form const* form) {
    detail::visit_element_type(call.raw_type, [&]<class TIn>(std::type_identity<TIn>) {
        detail::visit_element_type(call.cube_type,
                                   [&]<class TOut>(std::type_identity<TOut>) { assemble<TIn, TOut>(call, form); });
    });
}

}  // namespace

std::shared_ptr<baltora_common::prepared_table const> CpuLutProcessor::prepareTable(
    std::shared_ptr<data::IGenericData const> const& lut, std::uint64_t frame_columns, std::uint64_t frame_rows) const {
    auto const table = std::dynamic_pointer_cast<data::GenericData<lut_data_t const> const>(lut);
    if (!table || frame_columns == 0 || frame_rows == 0 || !fits_narrow_indices(frame_columns, frame_rows))
        return nullptr;
    auto const columns = static_cast<std::int64_t>(frame_columns), rows = static_cast<std::int64_t>(frame_rows);
    std::size_t const row_entries = table->getColumns() * table->getChannels();
    kernels::strides const strides = detail::strides_of(*table);
    if (strides.channel != 1 || strides.column != table->getChannels() || strides.row != row_entries) return nullptr;
    std::size_t const row_chunks = chunks_for(row_entries);
    std::shared_ptr<cpu_table_form> form;
    try {
        form = std::make_shared<cpu_table_form>(lut, columns, rows);
    } catch (std::bad_alloc const&) {
        log_warning(translate("no memory for the prepared look-up table; the stored table serves"), "hspex_libs");
        return nullptr;
    }
    lut_data_t const* const entries = table->get_data();
    std::vector<std::size_t> table_rows(table->getRows());
    std::iota(table_rows.begin(), table_rows.end(), std::size_t{0});
    common::runOnThreadPool(
        table_rows,
        [&](std::size_t row) {
            set_chunks(form->chunks.get() + row * row_chunks, entries + row * row_entries, row_entries,
                       static_cast<std::int32_t>(columns), static_cast<std::int32_t>(rows));
        },
        baltora_common::getProcessingThreadPool(), true);
    return form;
}

baltora_common::cubalize_return_t CpuLutProcessor::processPreparedTable(
    std::shared_ptr<data::IGenericData const> raw, std::shared_ptr<data::IGenericData const> info_in,
    std::shared_ptr<data::IGenericData const> factors, std::shared_ptr<data::IGenericData const> lut,
    std::shared_ptr<baltora_common::prepared_table const> const& prepared, baltora_common::offsets const& offsets,
    baltora_common::ProcessingDataType type, std::optional<unsigned long> channel) {
    auto result =
        detail::create_outputs(raw.get(), lut.get(), offsets, type, channel, data::MemoryFactory::host_args());
    detail::lut_call const call = detail::checked_call(result.cube, result.info, std::move(raw), std::move(lut),
                                                       std::move(info_in), std::move(factors), channel);
    assemble_call(call, dynamic_cast<cpu_table_form const*>(prepared.get()));
    return result;
}

baltora_common::cubalize_return_t CpuLutProcessor::processPrepared(std::shared_ptr<data::IGenericData const> raw,
                                                                   std::shared_ptr<data::IGenericData const> info_in,
                                                                   std::shared_ptr<data::IGenericData const> factors,
                                                                   std::shared_ptr<data::IGenericData const> lut,
                                                                   baltora_common::offsets const& offsets,
                                                                   baltora_common::ProcessingDataType type,
                                                                   std::optional<unsigned long> channel) {
    return processPreparedTable(std::move(raw), std::move(info_in), std::move(factors), std::move(lut), nullptr,
                                offsets, type, channel);
}

void CpuLutProcessor::cubalizePrepared(std::shared_ptr<data::IGenericData> cube,
                                       std::shared_ptr<data::IGenericData> info,
                                       std::shared_ptr<data::IGenericData const> raw,
                                       std::shared_ptr<data::IGenericData const> lut,
                                       std::shared_ptr<data::IGenericData const> info_in,
                                       std::shared_ptr<data::IGenericData const> factors,
                                       std::optional<unsigned long> channel) {
    assemble_call(detail::checked_call(std::move(cube), std::move(info), std::move(raw), std::move(lut),
                                       std::move(info_in), std::move(factors), channel),
                  nullptr);
}

void CpuLutProcessor::cubalize(std::shared_ptr<data::IGenericData> cube, std::shared_ptr<data::IGenericData> info,
                               std::shared_ptr<data::IGenericData const> raw,
                               std::shared_ptr<data::IGenericData const> lut, std::optional<unsigned long> channel) {
    cubalizePrepared(std::move(cube), std::move(info), std::move(raw), std::move(lut), {}, {}, channel);
}

}  // namespace vexlar::baltora_processing
