#include "vexlar/mods/kestrelon/worker730.hpp"

#include "optional_setting.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/settings_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

#include <emmintrin.h>

namespace vexlar::mods::kestrelon {
namespace {

struct extraction_settings {
    double fine_tuning_column = 0;  // "kestrelon_fintune_offset_x"
    double fine_tuning_row = 0;     // "kestrelon_fintune_offset_y"
    unsigned int first_bright_channel = 0;
    unsigned int last_bright_channel = 99999;
    std::optional<unsigned int> bright_threshold;
    std::optional<int> selected_offset;
    bool truncate = true;

    // A value that is not a number fails as well.
    bool fine_tuning_within_limits() const {
        return std::abs(fine_tuning_column) <= 2.01 && std::abs(fine_tuning_row) <= 2.01;
    }
};

void log_fine_tuning(extraction_settings const& settings) {
    char line[64];
    std::snprintf(line, sizeof line, "settings_y_off = %f", settings.fine_tuning_row);
    log_debug(line);
    std::snprintf(line, sizeof line, "settings_x_off = %f", settings.fine_tuning_column);
    log_debug(line);
}

extraction_settings read_extraction_settings() {
    auto const& file = common::settings_file::instance("");
    extraction_settings settings;
    settings.fine_tuning_column = file.get<double>("kestrelon_fintune_offset_x", 0.0);
    settings.fine_tuning_row = file.get<double>("kestrelon_fintune_offset_y", 0.0);
    settings.first_bright_channel =
        optional_setting<unsigned int>(file, "il_pos_min").value_or(settings.first_bright_channel);
    settings.last_bright_channel =
        optional_setting<unsigned int>(file, "il_pos_max").value_or(settings.last_bright_channel);
    settings.bright_threshold = optional_setting<unsigned int>(file, "overillumination_threshold");
    settings.selected_offset = optional_setting<int>(file, "kestrelon_select_spec");
    settings.truncate = file.get<bool>("kestrelon_truncate_spec", true);
    log_fine_tuning(settings);
    return settings;
}

// The process-wide settings, read at the first extraction of the process. Fine-tuning beyond its limits fails
// that and every later extraction, each logging the values again.
extraction_settings const& settings_for_extraction() {
    static std::once_flag once;
    static extraction_settings settings;
    bool read_now = false;
    std::call_once(once, [&] {
        settings = read_extraction_settings();
        read_now = true;
    });
    if (!settings.fine_tuning_within_limits()) {
        if (!read_now) log_fine_tuning(settings);
        throw common::exception_invalid_value(translate("Fine-tuning option values exceed limits."), 1);
    }
    return settings;
}

[[noreturn]] void refuse_calibration(message_t const& message) {
    throw common::exception_corrupted_calibration(message, 1);
}

// a × b elements of `element_size` bytes, refused when they cannot be addressed.
std::size_t addressable(std::uint64_t a, std::uint64_t b, std::size_t element_size) {
    std::uint64_t product = 0;
    auto const limit = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / element_size;
    if (__builtin_mul_overflow(a, b, &product) || product > limit)
        refuse_calibration(translate("The spectral grid of the calibration is too large."));
    return static_cast<std::size_t>(product);
}

// What turning a position `turns` times adds up to when the angle is converted from degrees to radians again
// before each turn: the sum of angle × (π/180)^k for k = 1 … turns.
double effective_turn(double degrees, std::uint32_t turns) {
    if (!std::isfinite(degrees)) return std::numeric_limits<double>::quiet_NaN();
    constexpr double radians_per_degree = std::numbers::pi / 180;
    double turn = 0;
    double term = degrees;
    for (std::uint32_t k = 0; k < turns; ++k) {
        term *= radians_per_degree;
        if (turn + term == turn) break;  // the later terms are smaller still
        turn += term;
    }
    return turn;
}

}  // namespace

struct Worker730::pimpl {
    struct streak {
        double start_row, start_column, stretch;
        double row_step, column_step;   // unit direction from start to end; (0, 0) when they coincide
        double position_x, position_y;  // column and row of the point, turned
    };
    struct neighbour {
        std::uint32_t point = 0;
        double weight = 0;
    };

    std::uint32_t side;
    double max_distance;
    std::uint32_t max_points;
    std::shared_ptr<double> assigned_pixels;
    std::uint32_t table_rows;
    std::shared_ptr<double> dispersion;
    std::uint32_t channel_count;
    std::uint32_t raw_columns;
    std::uint32_t raw_rows;
    // The last row and column as doubles in both lanes, for the samples' tests; within the range of the 32-bit
    // conversions.
    __m128d last_row = _mm_setzero_pd(), last_column = _mm_setzero_pd();
    double step_size;
    double rotation;
    std::uint32_t shift_x, shift_y;
    std::uint32_t width;
    double readout_offset, row_offset, column_offset;
    bool sum_mode;

    std::uint32_t point_count = 0;
    std::size_t grid_points = 0;
    // The length of every neighbour list: entries beyond the point count could only stay unfilled.
    std::uint32_t list_length = 0;
    std::vector<streak> streaks;
    std::vector<double> channel_offsets;
    std::vector<neighbour> neighbours;  // list_length entries per grid point
    // The spectra of the last extraction point by point (point k, channel c at k × channel_count + c): the point
    // buffer holds them channel by channel, which resampling would read a page apart.
    std::vector<double> spectra;
    std::optional<std::uint16_t> first_threshold;

    void init_internals();
    void FillIm2FrameTranslation();
    // Extracts point spectrum `point` of the frame into spectrum[0 … channel_count − 1] (Frame2Spec).
    void extract(std::uint16_t const* frame, std::uint32_t point, std::uint32_t* count, double* spectrum,
                 std::uint16_t threshold);

    neighbour const* list(std::size_t grid_point) const { return neighbours.data() + grid_point * list_length; }
    // Where point spectrum k's channels lie: channel c at first[c × stride]; no values at all count as 0.
    struct channel_values {
        double const* first = nullptr;
        std::size_t stride = 1;
    };
    // Adds to channel c of grid point p (output element p × channels + c) the value of channel c of point k ×
    // weight, for every entry (k, weight) of p's list in list order; values_of(k) tells where k's values lie.
    // Grid point by grid point, so that the output is written in order.
    template <class ValuesOf>
    void resample(ValuesOf const& values_of, double* output, std::size_t channels) const {
        for (std::size_t p = 0; p < grid_points; ++p) {
            double* const out = output + p * channels;
            neighbour const* const entries = list(p);
            for (std::uint32_t i = 0; i < list_length; ++i) {
                channel_values const values = values_of(entries[i].point);
                double const weight = entries[i].weight;
                if (values.first == nullptr) continue;
                if (values.stride == 1) {
                    for (std::size_t c = 0; c < channels; ++c) out[c] += values.first[c] * weight;
                } else {
                    for (std::size_t c = 0; c < channels; ++c) out[c] += values.first[c * values.stride] * weight;
                }
            }
        }
    }
    // The bilinear samples at (rows, columns), one per lane. A bright pixel read in a lane marks the point when
    // that lane's bit (1 or 2) is set in `bright_lanes`: its channel lies in the settings' range.
    [[gnu::always_inline]] __m128d sample_pair(std::uint16_t const* frame, __m128d rows, __m128d columns,
                                               int bright_lanes, unsigned int bright, bool& marked) const;
    // One sample, for those whose four pixels are not all inside the frame: those outside add nothing.
    [[gnu::noinline]] double sample_near_edge(std::uint16_t const* frame, double row, double column,
                                              bool bright_channel, unsigned int bright, bool& marked) const;
};

void Worker730::pimpl::init_internals() {
    point_count = table_rows / 2;
    if (point_count == 0) refuse_calibration(translate("The calibration has no point spectra."));
    if (!assigned_pixels || (channel_count > 0 && !dispersion))
        refuse_calibration(translate("The calibration lacks a table of the spectral extraction."));
    grid_points = addressable(side, side, sizeof(double));
    addressable(grid_points, channel_count, sizeof(double));
    addressable(point_count, channel_count, sizeof(double));
    addressable(raw_rows, raw_columns, sizeof(std::uint16_t));
    list_length = std::min(max_points, point_count);
    addressable(grid_points, list_length, sizeof(neighbour));

    double const* table = assigned_pixels.get();
    double const turn = rotation != 0 && side > 0 ? effective_turn(rotation, side) : 0.0;
    double const cos_turn = std::cos(turn), sin_turn = std::sin(turn);
    streaks.resize(point_count);
    for (std::uint32_t k = 0; k < point_count; ++k) {
        double const* start = table + std::size_t{6} * k;
        double const* end = start + 3;
        streak& s = streaks[k];
        s.start_column = std::abs(start[0] - 1);
        s.start_row = std::abs(start[1] - 1);
        s.stretch = std::abs(start[2]);
        double const rows = std::abs(end[1] - 1) - s.start_row;
        double const columns = std::abs(end[0] - 1) - s.start_column;
        double const length = std::sqrt(rows * rows + columns * columns);
        s.row_step = length == 0 ? 0.0 : rows / length;
        s.column_step = length == 0 ? 0.0 : columns / length;
        // Unturned positions stay exactly as stored, whatever their values.
        bool const turned = turn != 0;  // a turn that is not a number included
        s.position_x = turned ? end[0] * cos_turn - end[1] * sin_turn : end[0];
        s.position_y = turned ? end[0] * sin_turn + end[1] * cos_turn : end[1];
    }

    channel_offsets.resize(channel_count);
    for (std::uint32_t j = 0; j < channel_count; ++j) channel_offsets[j] = dispersion.get()[std::size_t{2} * j + 1];
    spectra.assign(std::size_t{point_count} * channel_count, 0.0);
}

void Worker730::pimpl::FillIm2FrameTranslation() {
    neighbours.assign(grid_points * list_length, neighbour{});
    if (list_length == 0) return;
    double const squared_limit = max_distance * max_distance;
    std::vector<double> distances(list_length);
    for (std::uint32_t u = 0; u < side; ++u) {
        double const x = step_size * u + shift_x;
        for (std::uint32_t v = 0; v < side; ++v) {
            double const y = step_size * v + shift_y;
            neighbour* entries = neighbours.data() + (std::size_t{u} * side + v) * list_length;
            // The first candidates in table order, not the nearest.
            std::uint32_t found = 0;
            for (std::uint32_t k = 0; k < point_count && found < list_length; ++k) {
                double const dx = streaks[k].position_x - x, dy = streaks[k].position_y - y;
                double const squared = dx * dx + dy * dy;
                if (!(squared < squared_limit)) continue;
                double const distance = std::sqrt(squared);
                if (!(distance < max_distance)) continue;
                entries[found].point = k;
                distances[found] = distance;
                ++found;
            }
            if (found == 0) continue;
            // A point exactly on the grid point would weigh infinitely: the points there share the weight.
            auto const on_point = std::count(distances.begin(), distances.begin() + found, 0.0);
            double sum = 0;
            for (std::uint32_t i = 0; i < found; ++i) {
                entries[i].weight = on_point > 0 ? (distances[i] == 0 ? 1.0 : 0.0) : 1 / distances[i];
                sum += entries[i].weight;
            }
            for (std::uint32_t i = 0; i < found; ++i) entries[i].weight /= sum;
        }
    }
}

inline __m128d Worker730::pimpl::sample_pair(std::uint16_t const* frame, __m128d rows, __m128d columns,
                                             int bright_lanes, unsigned int bright, bool& marked) const {
    // Most samples have all four pixels inside the frame: those are read without a test each. Truncation is the
    // floor p0 of the non-negative coordinates tested first, and p − p0 their exact fraction. ⌊p + 1⌋ differs
    // from p0 + 1 only where p + 1 rounds up to the next integer, which takes a fraction within half a unit in
    // the last place of p + 1 (at most 2^-23 below 2^31) of 1: such samples take the general way.
    __m128d const one = _mm_set1_pd(1.0), zero = _mm_setzero_pd();
    __m128d const inside = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(rows, zero), _mm_cmpge_pd(columns, zero)),
                                      _mm_and_pd(_mm_cmplt_pd(rows, last_row), _mm_cmplt_pd(columns, last_column)));
    if (_mm_movemask_pd(inside) == 3) {
        __m128i const top = _mm_cvttpd_epi32(rows), left = _mm_cvttpd_epi32(columns);
        __m128d const top_row = _mm_cvtepi32_pd(top), left_column = _mm_cvtepi32_pd(left);
        __m128d const row_fraction = _mm_sub_pd(rows, top_row), column_fraction = _mm_sub_pd(columns, left_column);
        __m128d const short_of_one = _mm_set1_pd(1 - 0x1p-20);
        if (_mm_movemask_pd(_mm_and_pd(_mm_cmplt_pd(row_fraction, short_of_one),
                                       _mm_cmplt_pd(column_fraction, short_of_one))) == 3) {
            // 1 − |p − p0| and 1 − |p − p1| of rows and columns.
            __m128d const top_weight = _mm_sub_pd(one, row_fraction);
            __m128d const bottom_weight = _mm_sub_pd(one, _mm_sub_pd(_mm_add_pd(top_row, one), rows));
            __m128d const left_weight = _mm_sub_pd(one, column_fraction);
            __m128d const right_weight = _mm_sub_pd(one, _mm_sub_pd(_mm_add_pd(left_column, one), columns));
            // The top left pixel of each lane's four.
            std::uint16_t const* const first = frame + static_cast<std::size_t>(_mm_cvtsi128_si32(top)) * raw_columns +
                                               static_cast<std::size_t>(_mm_cvtsi128_si32(left));
            std::uint16_t const* const second =
                frame + static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(top, 1))) * raw_columns +
                static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(left, 1)));
            // The two pixels side by side as one 32-bit word: top of lane 0, top of lane 1, bottom of each.
            auto const pair = [](std::uint16_t const* at) {
                std::int32_t word = 0;
                std::memcpy(&word, at, sizeof word);
                return _mm_cvtsi32_si128(word);
            };
            __m128i const packed =
                _mm_unpacklo_epi64(_mm_unpacklo_epi32(pair(first), pair(second)),
                                   _mm_unpacklo_epi32(pair(first + raw_columns), pair(second + raw_columns)));
            // 32-bit (top left, top right) of lane 0, then of lane 1; the same of the bottom row.
            __m128i const upper = _mm_unpacklo_epi16(packed, _mm_setzero_si128());
            __m128i const lower = _mm_unpackhi_epi16(packed, _mm_setzero_si128());
            __m128d const top_left = _mm_cvtepi32_pd(_mm_shuffle_epi32(upper, _MM_SHUFFLE(3, 1, 2, 0)));
            __m128d const top_right = _mm_cvtepi32_pd(_mm_shuffle_epi32(upper, _MM_SHUFFLE(3, 1, 3, 1)));
            __m128d const bottom_left = _mm_cvtepi32_pd(_mm_shuffle_epi32(lower, _MM_SHUFFLE(3, 1, 2, 0)));
            __m128d const bottom_right = _mm_cvtepi32_pd(_mm_shuffle_epi32(lower, _MM_SHUFFLE(3, 1, 3, 1)));
            // value × row weight × column weight, added in the order of the four pixels.
            __m128d value = _mm_mul_pd(_mm_mul_pd(top_left, top_weight), left_weight);
            value = _mm_add_pd(value, _mm_mul_pd(_mm_mul_pd(top_right, top_weight), right_weight));
            value = _mm_add_pd(value, _mm_mul_pd(_mm_mul_pd(bottom_left, bottom_weight), left_weight));
            value = _mm_add_pd(value, _mm_mul_pd(_mm_mul_pd(bottom_right, bottom_weight), right_weight));
            if (bright_lanes != 0) {
                // At or above `bright`: above bright − 1, with `bright` held within the pixels' range.
                __m128i const below = _mm_set1_epi32(static_cast<int>(std::min(bright, 65536u)) - 1);
                int const hits =
                    _mm_movemask_epi8(_mm_or_si128(_mm_cmpgt_epi32(upper, below), _mm_cmpgt_epi32(lower, below)));
                if ((bright_lanes & 1) != 0 && (hits & 0x00FF) != 0) marked = true;
                if ((bright_lanes & 2) != 0 && (hits & 0xFF00) != 0) marked = true;
            }
            return value;
        }
    }
    double const first =
        sample_near_edge(frame, _mm_cvtsd_f64(rows), _mm_cvtsd_f64(columns), (bright_lanes & 1) != 0, bright, marked);
    double const second =
        sample_near_edge(frame, _mm_cvtsd_f64(_mm_unpackhi_pd(rows, rows)),
                         _mm_cvtsd_f64(_mm_unpackhi_pd(columns, columns)), (bright_lanes & 2) != 0, bright, marked);
    return _mm_set_pd(second, first);
}

double Worker730::pimpl::sample_near_edge(std::uint16_t const* frame, double row, double column, bool bright_channel,
                                          unsigned int bright, bool& marked) const {
    double const rows[2] = {std::floor(row), std::floor(row + 1)};
    double const columns[2] = {std::floor(column), std::floor(column + 1)};
    // Tested as doubles, so that a coordinate that is not a number or lies far out reads nothing.
    double value = 0;
    for (double const r : rows) {
        if (!(r >= 0 && r < raw_rows)) continue;
        double const row_weight = 1 - std::abs(row - r);
        for (double const c : columns) {
            if (!(c >= 0 && c < raw_columns)) continue;
            std::uint16_t const pixel = frame[static_cast<std::size_t>(r) * raw_columns + static_cast<std::size_t>(c)];
            value += pixel * row_weight * (1 - std::abs(column - c));
            if (bright_channel && pixel >= bright) marked = true;
        }
    }
    return value;
}

Worker730::Worker730(std::uint32_t resolution_x, std::uint32_t resolution_y, double max_distance, double max_points,
                     std::shared_ptr<double> assigned_pixels, std::uint32_t assigned_pixel_rows,
                     std::shared_ptr<double> dispersion, std::uint32_t channel_count, std::uint32_t raw_columns,
                     std::uint32_t raw_rows, double step_size, double rotation, std::uint32_t shift_x,
                     std::uint32_t shift_y, std::uint32_t width, double readout_offset, double row_offset,
                     double column_offset, bool sum_mode)
    : impl(std::make_unique<pimpl>()) {
    // The cube and pixel-flag layouts are those of a square grid: other sides would overrun the caller's buffers.
    if (resolution_x != resolution_y)
        refuse_calibration(translate("The spectral grid of the calibration is not square."));
    if (width == 0 && !sum_mode) refuse_calibration(translate("The spectral width of the calibration is 0."));
    double const whole_points = std::trunc(max_points);
    if (!(whole_points >= 0 && whole_points <= std::numeric_limits<std::uint32_t>::max()))
        refuse_calibration(translate("The number of point spectra per grid point of the calibration is invalid."));
    pimpl& w = *impl;
    w.side = resolution_x;
    w.max_distance = std::trunc(max_distance);
    w.max_points = static_cast<std::uint32_t>(whole_points);
    w.assigned_pixels = std::move(assigned_pixels);
    w.table_rows = assigned_pixel_rows;
    w.dispersion = std::move(dispersion);
    w.channel_count = channel_count;
    w.raw_columns = raw_columns;
    w.raw_rows = raw_rows;
    double constexpr largest_converted = std::numeric_limits<std::int32_t>::max() - 1;
    w.last_row = _mm_set1_pd(std::min(static_cast<double>(raw_rows) - 1, largest_converted));
    w.last_column = _mm_set1_pd(std::min(static_cast<double>(raw_columns) - 1, largest_converted));
    w.step_size = step_size;
    w.rotation = rotation;
    w.shift_x = shift_x;
    w.shift_y = shift_y;
    w.width = width;
    w.readout_offset = readout_offset;
    w.row_offset = row_offset;
    w.column_offset = column_offset;
    w.sum_mode = sum_mode;
    w.init_internals();
    w.FillIm2FrameTranslation();
}

Worker730::~Worker730() = default;

bool Worker730::check_preview(std::uint64_t columns, std::uint64_t rows) const {
    return columns < impl->raw_columns || rows < impl->raw_rows;
}

bool Worker730::Frame2Spec(std::uint16_t const* frame, std::uint32_t point, std::uint32_t* count,
                           std::vector<double>& spectrum, std::uint16_t threshold) const {
    spectrum.resize(impl->channel_count);
    impl->extract(frame, point, count, spectrum.data(), threshold);
    return true;
}

void Worker730::pimpl::extract(std::uint16_t const* frame, std::uint32_t point, std::uint32_t* count, double* spectrum,
                               std::uint16_t threshold) {
    extraction_settings const& settings = settings_for_extraction();
    pimpl& w = *this;
    if (frame == nullptr || point >= w.point_count)
        throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    if (!w.first_threshold) w.first_threshold = threshold;
    unsigned int const bright = settings.bright_threshold.value_or(*w.first_threshold);

    std::int64_t const half = w.width / 2;
    std::int64_t first = -half, last = half;
    if (settings.selected_offset && w.channel_count > 0) {
        if (*settings.selected_offset < -half - 1 || *settings.selected_offset > half + 1)
            throw common::exception_invalid_value(translate("Invalid value for property 'kestrelon_select_spec'."), 1);
        first = last = *settings.selected_offset;
    }

    pimpl::streak const& s = w.streaks[point];
    bool marked = false;
    // The channel value of a sum; outside sum mode the sums are divided by the width after the last channel,
    // where the division does not hold up the next channels.
    auto const finish = [&](std::uint32_t j, double sum) {
        if (w.sum_mode && settings.truncate) {
            if (sum > threshold) marked = true;
            sum = std::min(sum, static_cast<double>(threshold));
        }
        spectrum[j] = sum;
    };
    auto const bright_channel = [&](std::uint32_t j) {
        return settings.first_bright_channel <= j && j <= settings.last_bright_channel;
    };
    __m128d const row_step = _mm_set1_pd(s.row_step), column_step = _mm_set1_pd(s.column_step);
    // Two channels at once, one per lane; with an odd count the last pair takes its channel twice.
    for (std::uint32_t j = 0; j < w.channel_count; j += 2) {
        std::uint32_t const other = j + 1 < w.channel_count ? j + 1 : j;
        __m128d const along =
            _mm_add_pd(_mm_mul_pd(_mm_set1_pd(s.stretch), _mm_set_pd(w.channel_offsets[other], w.channel_offsets[j])),
                       _mm_set1_pd(w.readout_offset));
        // start + along × step + offset + fine-tuning, added in that order.
        __m128d const rows = _mm_add_pd(
            _mm_add_pd(_mm_add_pd(_mm_set1_pd(s.start_row), _mm_mul_pd(along, row_step)), _mm_set1_pd(w.row_offset)),
            _mm_set1_pd(settings.fine_tuning_row));
        __m128d const columns =
            _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_set1_pd(s.start_column), _mm_mul_pd(along, column_step)),
                                  _mm_set1_pd(w.column_offset)),
                       _mm_set1_pd(settings.fine_tuning_column));
        int const bright_lanes = (bright_channel(j) ? 1 : 0) | (bright_channel(other) ? 2 : 0);
        // Each sample's products are added up first: a channel sum's chain grows by one addition per sample.
        __m128d sums = _mm_setzero_pd();
        for (std::int64_t across = first; across <= last; ++across) {
            __m128d const offset = _mm_set1_pd(static_cast<double>(across));
            // across the streak: (row − s × column step, column + s × row step)
            sums = _mm_add_pd(
                sums, w.sample_pair(frame, _mm_sub_pd(rows, _mm_mul_pd(offset, column_step)),
                                    _mm_add_pd(columns, _mm_mul_pd(offset, row_step)), bright_lanes, bright, marked));
        }
        finish(j, _mm_cvtsd_f64(sums));
        if (other != j) finish(other, _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums)));
    }
    if (!w.sum_mode) {
        __m128d const width = _mm_set1_pd(static_cast<double>(w.width));
        std::uint32_t j = 0;
        for (; j + 1 < w.channel_count; j += 2)
            _mm_storeu_pd(&spectrum[j], _mm_div_pd(_mm_loadu_pd(&spectrum[j]), width));
        if (j < w.channel_count) spectrum[j] /= w.width;
    }

    if (marked) {
        ++*count;
        if (*count <= 99)
            log_debug("OI ASSPIX LINE: " + std::to_string(2 * std::uint64_t{point} + 1));
        else if (*count == 100)
            log_debug("OI output truncated.");
    }
}

void Worker730::Im2Frame(std::uint16_t const* frame, std::uint32_t* count, double* points, std::uint16_t threshold,
                         std::uint16_t* point_flags) const {
    pimpl& w = *impl;
    if (frame == nullptr || w.point_count < 2) return;
    std::size_t const stride = w.point_count;
    for (std::uint32_t k = 0; k + 1 < w.point_count; ++k) {
        std::uint32_t const before = *count;
        double* const spectrum = w.spectra.data() + std::size_t{k} * w.channel_count;
        w.extract(frame, k, count, spectrum, threshold);
        point_flags[k] = *count != before ? 1 : 0;
        for (std::uint32_t c = 0; c < w.channel_count; ++c) points[c * stride + k] = spectrum[c];
    }
}

bool Worker730::DeScatter(std::vector<double> const& input, std::vector<double>& output) const {
    pimpl const& w = *impl;
    if (input.size() < w.point_count || output.size() < w.grid_points)
        throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    w.resample([&](std::uint32_t k) { return pimpl::channel_values{&input[k], 1}; }, output.data(), 1);
    return true;
}

bool Worker730::DeScatter_info(std::vector<std::uint16_t> const& input, std::vector<std::uint16_t>& output) const {
    pimpl const& w = *impl;
    if (input.size() < w.point_count || output.size() < w.grid_points)
        throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    for (std::size_t p = 0; p < w.grid_points; ++p) {
        auto const* entries = w.list(p);
        for (std::uint32_t i = 0; i < w.list_length; ++i) output[p] |= input[entries[i].point];
    }
    return true;
}

void Worker730::calc(std::uint16_t const* frame, double* cube, double* points, std::uint32_t* count,
                     std::uint16_t threshold, std::uint16_t* point_flags, std::uint16_t* pixel_flags,
                     bool preview) const {
    if (preview)
        throw common::exception_not_implemented(translate("preview mode not implemented for this camera model"), 1);
    pimpl const& w = *impl;
    *count = 0;
    Im2Frame(frame, count, points, threshold, point_flags);

    // Point spectrum 0 is where unfilled entries point: it never flags a grid point.
    std::vector<std::uint16_t> flags(point_flags, point_flags + w.point_count);
    flags[0] = 0;
    std::vector<std::uint16_t> grid_flags(w.grid_points, 0);
    DeScatter_info(flags, grid_flags);
    std::uint64_t flagged = 0;
    for (std::size_t p = 0; p < w.grid_points; ++p) {
        pixel_flags[p] = grid_flags[p];
        flagged += grid_flags[p];
    }
    *count = static_cast<std::uint32_t>(flagged);

    // Every channel at once, as DeScatter would resample each. Point spectrum 0 counts as 0; the last one, never
    // extracted, and every one when nothing was extracted, as the point buffer holds them.
    bool const extracted = frame != nullptr && w.point_count >= 2;
    std::size_t const stride = w.point_count;
    std::fill(cube, cube + w.grid_points * w.channel_count, 0.0);
    w.resample(
        [&](std::uint32_t k) {
            if (k == 0) return pimpl::channel_values{};
            if (extracted && k + 1 < w.point_count)
                return pimpl::channel_values{w.spectra.data() + std::size_t{k} * w.channel_count, 1};
            return pimpl::channel_values{points + k, stride};
        },
        cube, w.channel_count);
}

}  // namespace vexlar::mods::kestrelon
