/*
 * Turns a raw frame into a spectral cube: segments of the frame are sampled bilinearly into
 * spectra, and each grid point mixes the spectra of its segments by weight. The constructor
 * validates the sizes, computes the weights and, if the frame is small enough, plans the samples
 * for the default offsets. cubalize follows that plan when frame and offsets match it and
 * otherwise calls spectra, which works the positions out again. Both routes share
 * sample_positions, taps_of and weigh, so they produce the same values.
 */
#include "vexlar/dunmarra_common/sensor_readout.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/data/GenericData_impl.h"
#include "vexlar/data/MemoryFactory.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <type_traits>

namespace vexlar::dunmarra_common::sensor_readout {

namespace {

using dispersion_correction::spectra_line;

[[noreturn]] void refuse_argument(std::string const& text) {
    throw common::exception_invalid_argument(to_wmsg(text), 1);
}

[[noreturn]] void refuse_value(std::string const& text) { throw common::exception_invalid_value(to_wmsg(text), 1); }

// `value` truncated towards zero and clamped into the range of the integer T; not a number gives 0. Between
// the limits the conversion itself truncates, which is far cheaper than std::trunc on the baseline ISA.
template <class T>
T to_element(double value) {
    static_assert(std::is_integral_v<T>);
    // Must come first: comparisons with NaN are false, so it would slip past both limits into the
    // cast.
    if (std::isnan(value)) return T{};
    // Casting a double outside the range of T is undefined, so both limits are tested before the
    // cast. For 16 unsigned bits 70000 gives 65535, -3.2 gives 0 and 12.9 gives 12.
    if (value <= static_cast<double>(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
    if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// trunc(value) clamped to [0, last], as an index.
std::int64_t clamped_index(double value, std::int64_t last) {
    // Clamping lets NaN through, and casting it is undefined, so callers have to keep it out.
    return static_cast<std::int64_t>(std::clamp(std::trunc(value), 0.0, static_cast<double>(last)));
}

// A fraction as the float the interpolation weighs with; far beyond the frame it saturates instead of leaving
// the range of float.
float fraction(double value) {
    double const largest = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(value, -largest, largest));
}

// Where a bilinear sample of a width × height image at (x, y) reads: the four neighbours, clamped into the
// image, and the weights of the left column and the upper row.
struct taps {
    std::int64_t x0, x1, y0, y1;
    float left, upper;
};

// In an image 4 wide, x = 1.25 reads columns 1 and 2 with left = 0.75. At x = 3 both columns are 3
// and left is 0, so the whole weight falls on the last column without reading beyond it.
taps taps_of(std::int64_t width, std::int64_t height, double x, double y) {
    std::int64_t const x0 = clamped_index(x, width - 1);
    std::int64_t const y0 = clamped_index(y, height - 1);
    std::int64_t const x1 = std::min(x0 + 1, width - 1);
    std::int64_t const y1 = std::min(y0 + 1, height - 1);
    return {x0, x1, y0, y1, fraction(static_cast<double>(x1) - x), fraction(static_cast<double>(y1) - y)};
}

// The four neighbours weighed: weights in float, sum in double.
template <class T>
inline T weigh(T v00, T v01, T v10, T v11, float a, float b) {
    // The first digit of a name is the column and the second the row, so v01 is the lower left
    // neighbour. With a = 0.75, b = 1, v00 = 100 and v10 = 200 the result is 75 + 50 = 125.
    float const p00 = static_cast<float>(v00) * a * b;
    float const p01 = static_cast<float>(v01) * a * (1 - b);
    float const p10 = static_cast<float>(v10) * (1 - a) * b;
    float const p11 = static_cast<float>(v11) * (1 - a) * (1 - b);
    double sum = 0;
    sum += p00;
    sum += p01;
    sum += p10;
    sum += p11;
    return to_element<T>(sum);
}

// Bilinear sample of a width × height image at (x, y), which are numbers.
template <class T>
T bilinear(T const* values, std::int64_t width, std::int64_t height, double x, double y) {
    taps const t = taps_of(width, height, x, y);
    auto const v = [&](std::int64_t column, std::int64_t row) { return values[column + row * width]; };
    return weigh<T>(v(t.x0, t.y0), v(t.x0, t.y1), v(t.x1, t.y0), v(t.x1, t.y1), t.left, t.upper);
}

// The frame's elements with the extents that the samples read them by.
template <class T>
struct frame_view {
    T const* values;
    std::int64_t width;
    std::int64_t height;
};

template <class T>
frame_view<T> view_of(std::shared_ptr<data::GenericData<T const> const> const& data, std::int64_t width,
                      std::int64_t height) {
    // Extents that are not positive are refused before the casts below, which would turn a
    // negative one into a huge unsigned number.
    if (!data || width <= 0 || height <= 0)
        refuse_argument("a frame of " + std::to_string(width) + " x " + std::to_string(height) + " cannot be sampled");
    // With one channel and an element size of 1 the product counts elements, which is what
    // length() is compared with. An empty result is refused as well.
    auto const needed =
        data::detail::array_bytes(static_cast<std::uint64_t>(height), static_cast<std::uint64_t>(width), 1, 1);
    if (!needed || *needed > data->length() || !data->get_data())
        refuse_argument("the frame does not hold " + std::to_string(width) + " x " + std::to_string(height) +
                        " elements");
    // The view holds a bare pointer, so the caller's shared pointer must outlive it.
    return {data->get_data(), width, height};
}

// Whether an array of these extents can be addressed.
bool addressable(std::uint64_t rows, std::uint64_t columns, std::uint64_t channels, std::size_t element) {
    auto const bytes = data::detail::array_bytes(rows, columns, channels, element);
    // Larger arrays would have pointer differences that ptrdiff_t cannot express.
    return bytes && *bytes <= static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
}

}  // namespace

// A regular grid: the resolutions count its points along both axes, the shifts place the first
// point, and step_size is the spacing on both axes.
struct sensor_layout::record {
    std::uint32_t resolution_x;
    std::uint32_t resolution_y;
    std::uint32_t shift_x;
    std::uint32_t shift_y;
    double step_size;
};

sensor_layout::sensor_layout(std::uint32_t resolution_x, std::uint32_t resolution_y, std::uint32_t shift_x,
                             std::uint32_t shift_y, double step_size)
    : layout(std::make_unique<record>(record{resolution_x, resolution_y, shift_x, shift_y, step_size})) {}

// Copies the record itself, so two layouts do not share one.
sensor_layout::sensor_layout(sensor_layout const& other) : layout(std::make_unique<record>(*other.layout)) {}

sensor_layout& sensor_layout::operator=(sensor_layout const& other) {
    *layout = *other.layout;
    return *this;
}

// Defaulted here, where record is a complete type, as the unique_ptr needs that to delete it.
sensor_layout::~sensor_layout() = default;

sensor_layout sensor_layout::load_from_node(pugi::xml_node node) {
    pugi::xpath_node const product(node);
    using common::pugixml::evaluate_id;
    double const step_size = evaluate_id<double>(product, "SpecStepSize");
    auto const shift_y = evaluate_id<std::uint32_t>(product, "SpecShiftY");
    auto const shift_x = evaluate_id<std::uint32_t>(product, "SpecShiftX");
    auto const resolution_y = evaluate_id<std::uint32_t>(product, "SpecResolutionY");
    auto const resolution_x = evaluate_id<std::uint32_t>(product, "SpecResolutionX");
    return {resolution_x, resolution_y, shift_x, shift_y, step_size};
}

std::uint32_t sensor_layout::resolution_x() const { return layout->resolution_x; }

std::uint32_t sensor_layout::resolution_y() const { return layout->resolution_y; }

// The points come with x as the outer index: point (i, j) stands at i * resolution_y + j, so with
// 100 points along y, (2, 5) is number 205. cubalize relies on this order to match weights with
// cube elements.
std::vector<cv::Point_<double>> sensor_layout::get_coordinates(utility::sensor_orientation const& orientation,
                                                               utility::data_size const& size) const {
    std::vector<cv::Point_<double>> points;
    // Widened before multiplying, since the product of two 32-bit resolutions can overflow.
    points.reserve(static_cast<std::size_t>(layout->resolution_x) * layout->resolution_y);
    for (std::uint64_t i = 0; i < layout->resolution_x; ++i) {
        for (std::uint64_t j = 0; j < layout->resolution_y; ++j) {
            // With a shift of 10 and a step of 0.5, i = 3 lies at 11.5, before the orientation is
            // applied.
            cv::Point_<double> const grid(layout->shift_x + static_cast<double>(i) * layout->step_size,
                                          layout->shift_y + static_cast<double>(j) * layout->step_size);
            points.push_back(utility::orient(grid, orientation, size.width, size.height));
        }
    }
    return points;
}

template <class T>
T generic_data_at_antialiased(std::shared_ptr<data::GenericData<T const> const> data, double x, double y, int width,
                              int height) {
    frame_view<T> const frame = view_of<T>(data, width, height);
    // A NaN coordinate has no neighbouring element to read, so it is refused before taps_of turns
    // it into an index.
    if (std::isnan(x) || std::isnan(y))
        refuse_argument("a frame cannot be sampled at a coordinate that is not a number");
    return bilinear(frame.values, frame.width, frame.height, x, y);
}

// Does the work that does not depend on the frame's contents, so that it is paid for once. The
// body reads lookup, asspix and criterion through this->, because the parameters of the same name
// have been moved from. The cube's rows follow the grid's x and its columns the grid's y.
template <class T>
sensor_readout<T>::sensor_readout(dispersion_correction::dispersion_lookup lookup, assigned_pixel::asspix_calib asspix,
                                  sensor_layout layout, distance_criterion criterion, utility::data_size frame_size,
                                  utility::sensor_orientation orientation, double readout_offset)
    : lookup(std::move(lookup)),
      asspix(std::move(asspix)),
      criterion(std::move(criterion)),
      frame_size(frame_size),
      orientation(orientation),
      readout_offset(readout_offset),
      cube_rows(layout.resolution_x()),
      cube_columns(layout.resolution_y()) {
    // A zero extent would make the unsigned width - 1 or height - 1 of the clamp limits wrap
    // around.
    if (frame_size.width == 0 || frame_size.height == 0)
        refuse_value("a frame of " + std::to_string(frame_size.width) + " x " + std::to_string(frame_size.height) +
                     " cannot be read out");
    // Three arrays must fit: the frame, the cube and the list of grid points. The channel count is
    // taken as at least 1 because the info layer has one channel even when the lookup is empty; a
    // factor of 0 would hide a grid that is too large.
    if (!addressable(frame_size.height, frame_size.width, 1, sizeof(T)) ||
        !addressable(cube_rows, cube_columns, std::max<std::uint64_t>(this->lookup.size(), 1), sizeof(T)) ||
        !addressable(cube_rows, cube_columns, 1, sizeof(cv::Point_<double>)))
        refuse_value("a frame of " + std::to_string(frame_size.width) + " x " + std::to_string(frame_size.height) +
                     " or a grid of " + std::to_string(cube_rows) + " x " + std::to_string(cube_columns) +
                     " points is too large to read out");
    // Segments and scales are read with the same index from here on.
    if (this->asspix.scales.size() != this->asspix.lines.size())
        refuse_value("assigned pixels of " + std::to_string(this->asspix.lines.size()) + " segments carry " +
                     std::to_string(this->asspix.scales.size()) + " scales");

    coordinates = layout.get_coordinates(orientation, frame_size);
    // From here the member frame_size differs from the parameter for quarter turns: 1024 x 512
    // becomes 512 x 1024 in the member. The grid points above were computed with the raw extents,
    // while the weights and sample positions use the swapped ones.
    if (orientation.rotation % 2 == 1) std::swap(this->frame_size.width, this->frame_size.height);
    weights.reserve(coordinates.size());
    for (auto const& point : coordinates) {
        weights.push_back(this->criterion.calculate_weights(point, this->asspix, this->frame_size));
        // The weighting function can be exchanged, so its indices are checked once here; cubalize
        // uses them to address the spectra without a further check.
        for (auto const& [index, weight] : weights.back())
            if (index >= this->asspix.lines.size())
                refuse_value("the distance criterion weighs segment " + std::to_string(index) + " of " +
                             std::to_string(this->asspix.lines.size()));
    }
    // sample_positions clamps with these limits, so they must be set before the plan is built.
    clamp_x.set_limits(0, static_cast<double>(this->frame_size.width - 1));
    clamp_y.set_limits(0, static_cast<double>(this->frame_size.height - 1));

    // Every call reads the same positions of a frame of the raw extents: found once, with their neighbours and
    // weights, they leave a call only the gather.
    planned_columns = frame_size.width;
    planned_rows = frame_size.height;
    // A planned sample packs its upper left element index into the low 30 bits. Bit 30 says that
    // there is a column to the right, bit 31 that there is a row below.
    constexpr std::uint32_t index_bits = (1u << 30) - 1;
    // The index of a larger frame would run into the flag bits. The plan then stays empty, which
    // sends cubalize to spectra.
    if (static_cast<std::uint64_t>(planned_columns) * planned_rows > index_bits) return;
    // The samples are stored by segment, then channel, then offset, the order in which cubalize
    // walks them with a single pointer.
    planned_samples.reserve(this->asspix.lines.size() * this->lookup.size() * planned_offsets.size());
    for (std::size_t i = 0; i < this->asspix.lines.size(); ++i)
        for (cv::Point_<double> const& q :
             sample_positions({this->asspix.lines[i], this->asspix.scales[i], readout_offset}, planned_offsets)) {
            taps const t = taps_of(planned_columns, planned_rows, q.x, q.y);
            // For 100 columns, x0 = 5 and y0 = 2 give 205. In the last column or row the flag
            // stays clear and the neighbour is the element itself.
            auto const index = static_cast<std::uint32_t>(t.x0 + t.y0 * planned_columns);
            planned_samples.push_back(
                {index | (t.x1 > t.x0 ? 1u << 30 : 0u) | (t.y1 > t.y0 ? 1u << 31 : 0u), t.left, t.upper});
        }
}

// Positions come out channel by channel, with the offsets of a channel next to one another;
// spectra and the plan both count on that order.
template <class T>
std::vector<cv::Point_<double>> sensor_readout<T>::sample_positions(spectra_line const& line,
                                                                    std::vector<int> const& offsets) const {
    auto const& segment = line.segment;
    double const length = geometry::base::length(segment);
    // A segment of length 0 has no normal: its samples all lie on the segment.
    cv::Point_<double> const normal = length > 0 ? cv::Point_<double>(-(segment.end_y - segment.start_y) / length,
                                                                      (segment.end_x - segment.start_x) / length)
                                                 : cv::Point_<double>(0, 0);
    // The direction is the same for the whole segment, so the trigonometry is done once outside
    // the loop.
    cv::Point_<double> const direction = geometry::base::unit_direction(segment);
    std::vector<cv::Point_<double>> positions;
    positions.reserve(lookup.size() * offsets.size());
    for (std::uint64_t i = 0; i < lookup.size(); ++i) {
        // Places the channel along the segment, measured from its start: a table offset of 4 with
        // scale 1.5 and a position offset of 2 lies at 8.
        double const position = line.offset_scale * lookup.get_pix_offset_by_index(i) + line.position_offset;
        cv::Point_<double> const on_line = geometry::base::point_along(segment, direction, position);
        for (int const offset : offsets) {
            // Offsets step sideways across the segment: on a line along +x the normal is (0, 1),
            // so an offset of -1 reads one row higher up.
            cv::Point_<double> const q =
                utility::orient(on_line + offset * normal, orientation, frame_size.width, frame_size.height);
            // set changes the object it is called on, so a const method works on copies, which
            // also keeps concurrent calls apart.
            common::clampy<double> qx = clamp_x;
            common::clampy<double> qy = clamp_y;
            qx.set(q.x);
            qy.set(q.y);
            positions.emplace_back(qx.value, qy.value);
        }
    }
    return positions;
}

template <class T>
typename sensor_readout<T>::spec_and_overill sensor_readout<T>::spectra(frame_type const& frame,
                                                                        spectra_line const& line,
                                                                        std::vector<int> const& offsets) const {
    // Without offsets the mean below would divide by zero.
    if (offsets.empty()) refuse_argument("a spectrum needs at least one sampling offset");
    if (!frame) refuse_argument("a spectrum needs a frame");
    // The frame's size()[0] is read as its columns and size()[1] as its rows.
    frame_view<T> const view =
        view_of<T>(frame, static_cast<std::int64_t>(frame->size()[0]), static_cast<std::int64_t>(frame->size()[1]));
    std::vector<cv::Point_<double>> const positions = sample_positions(line, offsets);
    spec_and_overill result;
    result.spectrum.assign(lookup.size(), T{});
    cv::Point_<double> const* q = positions.data();
    for (std::uint64_t i = 0; i < lookup.size(); ++i) {
        double sum = 0;
        for (std::size_t o = 0; o < offsets.size(); ++o, ++q)
            sum += bilinear(view.values, view.width, view.height, q->x, q->y);
        // The mean is truncated: samples of 10, 11 and 11 give 10.
        result.spectrum[i] = to_element<T>(sum / static_cast<double>(offsets.size()));
    }
    return result;
}

template <class T>
typename sensor_readout<T>::cubalize_return sensor_readout<T>::cubalize(frame_type const& frame,
                                                                        std::vector<int> const& offsets) const {
    std::uint64_t const channels = lookup.size();
    data::MemoryFactory::FactoryArgs args;
    args.type = 0;
    args.pinned = true;
    cubalize_return result{data::GenericData<T>::create(cube_rows, cube_columns, channels, args, false,
                                                        data::MemoryLayout::rows_columns_channels),
                           data::GenericData<T>::create(cube_rows, cube_columns, 1, args, false,
                                                        data::MemoryLayout::rows_columns_channels)};

    // Each segment is read once, however many grid points it feeds: segment i's spectrum at i × channels of
    // the calling thread's scratch, grown to the largest readout it served, so that a call does not fault in
    // fresh pages for it.
    static thread_local std::vector<T> scratch;
    std::size_t const spectra_values = asspix.lines.size() * channels;
    // The buffer only grows and keeps values from earlier calls. That does no harm, as both
    // branches below write the whole range that the mixing reads.
    if (scratch.size() < spectra_values) scratch.resize(spectra_values);
    T* const spectra_of_segments = scratch.data();
    // The plan holds only for the default offsets and the raw extents given to the constructor. A
    // null frame fails the test too, and spectra refuses it as soon as there is a segment to read.
    bool const planned = frame && offsets == planned_offsets && !planned_samples.empty() &&
                         frame->size()[0] == planned_columns && frame->size()[1] == planned_rows;
    if (planned) {
        // Matching extents do not prove that the frame holds that many elements, so view_of checks
        // this once before the loop reads through bare pointers.
        T const* values = view_of<T>(frame, planned_columns, planned_rows).values;
        std::size_t const across = planned_offsets.size();
        planned_sample const* sample = planned_samples.data();
        // k runs over segment * channels + channel and uses up one group of across samples per
        // step.
        for (std::size_t k = 0; k < spectra_values; ++k) {
            double sum = 0;
            for (std::size_t o = 0; o < across; ++o, ++sample) {
                T const* top = values + (sample->where & ((1u << 30) - 1));
                // Moves one row down if bit 31 is set and otherwise stays on the same row, so the
                // bottom row is not left.
                T const* bottom = top + ((sample->where >> 31) ? planned_columns : 0);
                std::uint32_t const right = (sample->where >> 30) & 1u;
                sum += weigh<T>(top[0], bottom[0], top[right], bottom[right], sample->left, sample->upper);
            }
            spectra_of_segments[k] = to_element<T>(sum / static_cast<double>(across));
        }
    } else {
        for (std::size_t i = 0; i < asspix.lines.size(); ++i) {
            auto const spectrum = spectra(frame, {asspix.lines[i], asspix.scales[i], readout_offset}, offsets).spectrum;
            // Puts the spectrum where the planned branch would have written it, so the mixing need
            // not know which branch ran.
            std::copy(spectrum.begin(), spectrum.end(), spectra_of_segments + i * channels);
        }
    }

    T* const cube = result.cube_data->get_data();
    T* const info = result.info_layer->get_data();
    for (std::size_t k = 0; k < weights.size(); ++k) {
        // The channels of a grid point lie side by side. With 200 columns and 100 channels, point
        // (1, 3) is k = 203 and starts at element 20300.
        T* const mixed = cube + k * channels;
        // Clears the point before adding, so one without weights ends up as zeros.
        std::fill(mixed, mixed + channels, T{});
        for (auto const& [index, weight] : weights[k]) {
            T const* spectrum = spectra_of_segments + index * channels;
            // Weights that add up to 1 never wrap the sum.
            for (std::uint64_t c = 0; c < channels; ++c)
                mixed[c] = static_cast<T>(mixed[c] + to_element<T>(weight * spectrum[c]));
        }
        info[k] = T{};
    }
    return result;
}

// The templates are defined in this source file, so other sources can link only against the
// element type instantiated here. A further type needs its own pair of lines.
template std::uint16_t generic_data_at_antialiased<std::uint16_t>(
    std::shared_ptr<data::GenericData<std::uint16_t const> const>, double, double, int, int);
template class sensor_readout<std::uint16_t>;

}  // namespace vexlar::dunmarra_common::sensor_readout
