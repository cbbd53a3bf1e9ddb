/*
 * Builds the evaluation trees of a plug-in from its configuration and renders cubes through them.
 * AlgorithmTree keeps one tree per element type, picks one by the type of the cube's array and
 * gives it the factor that brings the values to the reflectance scale. That tree drops the last
 * pass's results, compares the cube's format with the remembered one, converts the cube to float
 * and lets its outputs evaluate the converted cube in turn. The remembered format, the chosen
 * bands and the float array live on between passes, so a tree serves one pass at a time and the
 * order of these steps matters.
 */
#include "vexlar/userplugin/algorithm_tree.hpp"

#include "vexlar/common/data_enums.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/cuda/computation/convertTo.h"
#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/device/launch.hpp"
#include "vexlar/userplugin/display_fast_rgb.hpp"
#include "vexlar/userplugin/display_gray.hpp"
#include "vexlar/userplugin/display_labeled.hpp"
#include "vexlar/userplugin/display_rgb.hpp"
#include "vexlar/userplugin/expression_factory.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace vexlar::userplugin {
namespace {

// Results in host memory leave the tree as read-only views of the nodes' own memory, which no later pass writes
// while a view is held (see viewed_elsewhere); results on the device leave as copies in pinned host memory.
std::shared_ptr<data::IGenericData const> leaving(data::IGenericData const& result) {
    if (result.getMemoryType() == 0) return result.freeze();
    return result.copy_const({0, true, std::nullopt, false});
}

// The whole cube: a loop over plain pointers, so that it vectorises.
template <class S>
HSPEX_HOST_LOOP void scale(S const* from, float* to, uint64_t count, float factor) {
    // The cast comes before the product, so uint32 values above 2^24 are rounded to the nearest
    // float first.
    for (uint64_t i = 0; i < count; ++i) to[i] = static_cast<float>(from[i]) * factor;
}

// Eight elements at `from` scaled into eight at `to`, as vectors: the element-wise conversion and product.
constexpr uint64_t chunk = 8;
template <class S>
[[gnu::always_inline]] inline void scale_chunk(S const* from, float* to, float factor) {
    typedef S source_vector __attribute__((vector_size(chunk * sizeof(S))));
    typedef float float_vector __attribute__((vector_size(chunk * sizeof(float))));
    source_vector values;
    // Copied through memcpy because a band may start at any element, so neither pointer needs to
    // be aligned for a whole vector.
    std::memcpy(&values, from, sizeof values);
    float_vector const scaled = __builtin_convertvector(values, float_vector) * factor;
    std::memcpy(to, &scaled, sizeof scaled);
}

// The bands of `runs`, in order, of every pixel: the same products, one pass over the cube. A run goes in
// whole chunks, the last one reading past it in the source and writing past it into what the pixel's next
// run, or the next pixel, writes afterwards; the last pixels, where that would pass the end of either array,
// go element by element.
template <class S>
HSPEX_HOST_LOOP void scale_runs(S const* from, uint64_t from_channels, float* to, band_run const* runs,
                                uint64_t run_count, uint64_t to_channels, uint64_t pixels, float factor) {
    // A chunk can pass the end of its run by up to 7 elements, so the pixels kept back must hold
    // at least 7: this is 7 / to_channels rounded up. With 3 channels (7 + 2) / 3 = 3 pixels, or 9
    // elements, stay behind; with 10 channels one pixel does. The source has at least as many
    // channels per pixel, so its end is covered too. to_channels must not be 0.
    uint64_t const last_pixels = std::min(pixels, (chunk - 1 + to_channels - 1) / to_channels);
    uint64_t p = 0;
    for (; p < pixels - last_pixels; ++p) {
        S const* const pixel = from + p * from_channels;
        float* out = to + p * to_channels;
        // Runs must be written in ascending order, since each one overwrites the surplus of the
        // one before. With runs of 3 and 2 bands the first chunk fills out[0] to out[7], the
        // second out[3] to out[10], and the next pixel starts at out[5]. The comma adds the
        // finished run's count before the step to the next run.
        for (band_run const* run = runs; run != runs + run_count; out += run->count, ++run)
            for (uint64_t k = 0; k < run->count; k += chunk) scale_chunk(pixel + run->first + k, out + k, factor);
    }
    // Continues at the p where the chunked loop stopped; with few pixels that loop does not run at
    // all and everything is done here.
    for (; p < pixels; ++p) {
        float* out = to + p * to_channels;
        for (band_run const* run = runs; run != runs + run_count; ++run)
            for (uint64_t k = 0; k < run->count; ++k)
                *out++ = static_cast<float>(from[p * from_channels + run->first + k]) * factor;
    }
}

// Each element of `source` times `factor`, into `target` of the same extents; or, with `runs`, the elements
// of those bands (ascending) into `target` of as many channels.
template <class S>
void scale_on_cpu(data::GenericData<S const> const& source, data::GenericData<float>& target, float factor,
                  std::vector<band_run> const& runs) {
    auto const* const from = static_cast<S const*>(source.get_const_anonymous());
    float* const to = target.get_data();
    // Without runs the two arrays have equal extents, so the target's length also bounds the reads
    // from the source.
    if (runs.empty()) return scale(from, to, target.length(), factor);
    scale_runs(from, source.getChannels(), to, runs.data(), runs.size(), target.getChannels(),
               target.getColumns() * target.getRows(), factor);
}

// Finds the element type at run time and passes on to the template above, which wins overload
// resolution for a typed array because it needs no conversion to the base class. Another element
// type needs a branch here as well as in AlgorithmTree::evaluate.
void scale_on_cpu(data::IGenericData const& source, data::GenericData<float>& target, float factor,
                  std::vector<band_run> const& runs) {
    if (auto const* bytes = dynamic_cast<data::GenericData<uint8_t const> const*>(&source))
        return scale_on_cpu(*bytes, target, factor, runs);
    if (auto const* shorts = dynamic_cast<data::GenericData<uint16_t const> const*>(&source))
        return scale_on_cpu(*shorts, target, factor, runs);
    if (auto const* ints = dynamic_cast<data::GenericData<uint32_t const> const*>(&source))
        return scale_on_cpu(*ints, target, factor, runs);
    if (auto const* floats = dynamic_cast<data::GenericData<float const> const*>(&source))
        return scale_on_cpu(*floats, target, factor, runs);
    throw common::exception_unspecified(translate("Failed to use user plug-in. Unsupported cube format."), 1);
}

}  // namespace

// An absent attribute leaves its member as it was, so the defaults come from the class.
template <class R, class T>
void Output<R, T>::read_attributes(pugi::xml_node const& element) {
    if (auto const attribute = element.attribute("id")) id = attribute.as_string();
    if (auto const attribute = element.attribute("show")) show = attribute.as_bool();
}

// The element's first child is the calculation. Named evaluates met while building it are
// registered in `storage`, where outputs built later find them instead of building them again.
template <class R, class T>
Output_data<R, T>::Output_data(pugi::xml_node const& configuration, pugi::xml_node const& element,
                               storage_type& storage) {
    this->kind = 1;
    this->read_attributes(element);
    expression = expression_factory<R, T>(configuration, element.first_child(), storage);
}

template <class R, class T>
std::string Output_data<R, T>::to_string() const {
    return this->id + "(output_variable) := " + expression->to_string();
}

template <class R, class T>
std::shared_ptr<IExpressionData const> Output_data<R, T>::evaluate(data::Cube const* cube, bool formatChanged) const {
    return expression->evaluate(cube, formatChanged);
}

// The first form that matches wins, so an element with both "gray" and the three colour children
// becomes a gray display. RGBDisplay receives the element itself because R, G and B are siblings
// in it; the other displays receive their own child.
template <class I, class R, class T>
Output_image<I, R, T>::Output_image(pugi::xml_node const& configuration, pugi::xml_node const& element,
                                    storage_type& storage) {
    this->kind = 0;
    this->read_attributes(element);
    if (auto const gray = element.child("gray"))
        display = std::make_unique<GrayDisplay<R, T, I>>(configuration, gray, storage);
    else if (auto const labeled = element.child("labeled"))
        display = std::make_unique<LabeledDisplay<R, T, I>>(configuration, labeled, storage);
    else if (element.child("R") && element.child("G") && element.child("B"))
        display = std::make_unique<RGBDisplay<R, T, I>>(configuration, element, storage);
    else if (auto const fast_rgb = element.child("fast_rgb"))
        display = std::make_unique<FastRGBDisplay<R, T, I>>(configuration, fast_rgb, storage);
    else
        throw common::exception_xml_error(translate("Failed to initialize user plug-in"), 1);
}

template <class I, class R, class T>
std::string Output_image<I, R, T>::to_string() const {
    return this->id + "(img) := " + display->to_string();
}

template <class I, class R, class T>
std::shared_ptr<IExpressionData const> Output_image<I, R, T>::evaluate(data::Cube const* cube,
                                                                       bool formatChanged) const {
    return display->evaluate(cube, formatChanged);
}

// Data outputs are built before image outputs, each group in document order, and evaluate returns
// its results in this same order.
template <class I, class T>
AlgorithmTree_specific<I, T>::AlgorithmTree_specific(pugi::xml_node const& configuration) {
    for (auto const& element : configuration.children("output_data"))
        outputs.push_back(std::make_shared<Output_data<float, T>>(configuration, element, storage));
    for (auto const& element : configuration.children("output_image"))
        outputs.push_back(std::make_shared<Output_image<I, float, T>>(configuration, element, storage));
    // The legacy form: one display directly in the configuration.
    if (outputs.empty())
        outputs.push_back(std::make_shared<Output_image<I, float, T>>(configuration, configuration, storage));
}

// Compares the cube with the remembered format and, when they differ, remembers the new one, so a
// pass asks only once. A list that is a prefix of the remembered one counts as the same: after
// {500, 600, 700} the list {500, 600} is no change, {500, 600, 700, 800} is one. A cube without
// wavelengths matches on extents alone, but once such a cube is remembered the next one counts as
// changed, because the remembered list is empty.
template <class I, class T>
bool AlgorithmTree_specific<I, T>::format_changed(data::Cube const& cube) {
    uint64_t const* const extents = cube.size();
    static threads::immortal<std::vector<uint32_t>> const none;
    auto const& wavelengths = cube.wavelengths ? *cube.wavelengths : *none;
    bool const same =
        !last_wavelengths.empty() && extents[0] == last_columns && extents[1] == last_rows &&
        extents[2] == last_channels &&
        (wavelengths.empty() || (wavelengths.size() <= last_wavelengths.size() &&
                                 std::equal(wavelengths.begin(), wavelengths.end(), last_wavelengths.begin())));
    // The longer remembered list is kept, so later cubes are still compared with all of it.
    if (same) return false;
    last_columns = extents[0];
    last_rows = extents[1];
    last_channels = extents[2];
    last_wavelengths = wavelengths;
    log_debug("newvexlar::userplugin format!: " + std::to_string(last_columns) + "/" + std::to_string(last_rows) + "/" +
              std::to_string(last_channels));
    return true;
}

// Collects the bands that the outputs together read, since one converted array serves them all. An
// empty answer means converting the whole cube: when the wavelengths do not match the channels one
// to one, when some node needs everything, when no band was named, or when every band is read
// anyway.
template <class I, class T>
std::vector<uint32_t> AlgorithmTree_specific<I, T>::bands_read(data::Cube const& cube) const {
    uint64_t const channels = cube.data->getChannels();
    if (!cube.wavelengths || cube.wavelengths->size() != channels) return {};
    cube_reads reads{*cube.wavelengths, channels, {}, false, {}};
    for (auto const& output : outputs) output->gather_cube_reads(reads);
    if (reads.whole || reads.bands.empty() || reads.bands.size() == channels) return {};
    return {reads.bands.begin(), reads.bands.end()};
}

// Returns a float cube whose values are the source's times `factor`, either with all channels or
// with just the bands the outputs read. The array is a member reused from pass to pass, so a pass
// overwrites it unless it has to be made anew.
template <class I, class T>
std::shared_ptr<data::Cube const> AlgorithmTree_specific<I, T>::converted(data::Cube const& cube, float factor,
                                                                          bool formatChanged) {
    bool const cuda = common::cudaUse(false);
    // Arrays in host memory have no device side to convert on.
    bool const on_device = cuda && cube.data->getMemoryType() == 2;
    // The array can still be missing although the format is unchanged, when an earlier pass failed
    // after format_changed had stored the format.
    bool const new_format = formatChanged || !converted_array;
    if (new_format) {
        // The nodes choose their bands on a format change only, so the choice holds until the next one; a
        // later cube on the device of a compact format converts on the CPU too.
        auto const bands = on_device ? std::vector<uint32_t>{} : bands_read(cube);
        // Both lists are cleared together: the runs say where the bands lie in the source, the
        // wavelengths name the channels they become.
        converted_runs.clear();
        converted_wavelengths.clear();
        for (uint32_t const band : bands) {
            // Joins neighbouring bands into one run. Bands 3, 4, 5 and 9 give the runs {3, 3} and
            // {9, 1}: band 4 equals 3 + 1 and band 5 equals 3 + 2, while 9 differs from 3 + 3 and
            // opens a run, which starts at count 0 and is raised to 1 below.
            if (converted_runs.empty() || converted_runs.back().first + converted_runs.back().count != band)
                converted_runs.push_back({band, 0});
            ++converted_runs.back().count;
            converted_wavelengths.push_back((*cube.wavelengths)[band]);
        }
    }
    // A cube output hands out a view of this array, which therefore is made anew too while such a view is held.
    if (new_format || viewed_elsewhere(*converted_array)) {
        uint64_t const channels = converted_runs.empty() ? cube.data->getChannels() : converted_wavelengths.size();
        // create takes rows before columns, whereas size() lists columns first. The memory kind
        // follows the use of CUDA, not the path of the conversion, so it is 2 also when the CPU
        // fills the array.
        converted_array = data::GenericData<float>::create(cube.data->getRows(), cube.data->getColumns(), channels,
                                                           {cuda ? 2 : 0, true, std::nullopt, false});
    }
    if (!converted_runs.empty()) {
        scale_on_cpu(*cube.data, *converted_array, factor, converted_runs);
        // The compact cube carries the wavelengths of the kept bands only, so a node searching by
        // wavelength finds the right channel: if bands 3 and 9 were kept, they are now channels 0
        // and 1.
        return std::make_shared<data::Cube const>(std::make_shared<std::vector<uint32_t>>(converted_wavelengths),
                                                  converted_array, cube.capture_mode, cube.bit_depth);
    }
    if (on_device)
        cuda::computation::convertTo<float>(cube.data, converted_array, factor);
    else
        scale_on_cpu(*cube.data, *converted_array, factor, {});
    // A cube without a wavelength list gets an empty one here, so the nodes receive a list object
    // in either case.
    auto wavelengths =
        std::make_shared<std::vector<uint32_t>>(cube.wavelengths ? *cube.wavelengths : std::vector<uint32_t>{});
    return std::make_shared<data::Cube const>(std::move(wavelengths), converted_array, cube.capture_mode,
                                              cube.bit_depth);
}

// One pass; `cube` must not be null, which AlgorithmTree::evaluate checks before it calls this.
template <class I, class T>
return_t AlgorithmTree_specific<I, T>::evaluate(data::Cube const* cube, float factor) {
    // Must come first: named results are kept once computed, and without this the outputs would
    // return those of the previous cube.
    for (auto const& output : outputs) output->invalidateBuffers();
    bool const formatChanged = format_changed(*cube);
    // Held until the loop ends, because the nodes get only a plain pointer to the converted cube.
    auto const floats = converted(*cube, factor, formatChanged);
    return_t results;
    for (auto const& output : outputs) {
        auto const result = output->evaluate(floats.get(), formatChanged);
        // An output without a result is left out, so the list can be shorter than `outputs` and
        // positions need not correspond.
        if (!result) continue;
        results.push_back({output->id, output->kind, leaving(*result->get_gendata()), output->show});
    }
    return results;
}

template <class I, class T>
std::string AlgorithmTree_specific<I, T>::to_string() const {
    std::string text;
    for (auto const& [id, record] : storage) text += id + ":= " + record->expression->to_string() + "\n";
    for (auto const& output : outputs) text += output->to_string() + "\n";
    return text;
}

// Each tree is built from the whole configuration and has its own nodes, remembered format and
// float array, so a uint8 cube between two equal uint16 cubes does not cause a format change for
// the latter.
template <class I>
AlgorithmTree<I>::AlgorithmTree(pugi::xml_node const& configuration)
    : tree_uint8(configuration), tree_uint16(configuration), tree_uint32(configuration), tree_float(configuration) {}

template <class I>
return_t AlgorithmTree<I>::evaluate(data::Cube const* cube) {
    if (cube == nullptr) throw common::exception_unspecified(translate("Cannot operate with empty cube."), 1);
    auto const* array = cube->data.get();
    // The largest 8-bit and 12-bit values become 10000, the reflectance scale.
    if (dynamic_cast<data::GenericData<uint8_t const> const*>(array))
        return tree_uint8.evaluate(cube, 10000.0F / 255.0F);
    // A 12-bit value of 2048 becomes about 5001; a reflectance cube is on the scale already and
    // keeps its values.
    if (dynamic_cast<data::GenericData<uint16_t const> const*>(array))
        return tree_uint16.evaluate(
            cube, cube->capture_mode == data::CaptureMode::Cube_Reflectance ? 1.0F : 10000.0F / 4095.0F);
    // While CUDA is in use, uint32 cubes go through the float tree and share its remembered format
    // and array with float cubes.
    if (dynamic_cast<data::GenericData<uint32_t const> const*>(array))
        return common::cudaUse(false) ? tree_float.evaluate(cube, 1.0F) : tree_uint32.evaluate(cube, 1.0F);
    if (dynamic_cast<data::GenericData<float const> const*>(array)) return tree_float.evaluate(cube, 1.0F);
    throw common::exception_unspecified(translate("Failed to use user plug-in. Unsupported cube format."), 1);
}

template <class I>
std::string AlgorithmTree<I>::to_string() const {
    // The trees come from the same configuration, so the text of one stands for them all.
    return tree_uint16.to_string();
}

#define HSPEX_USERPLUGIN_TREE(T)                    \
    template class Output<float, T>;                \
    template class Output_data<float, T>;           \
    template class Output_image<uint8_t, float, T>; \
    template class AlgorithmTree_specific<uint8_t, T>;
// The member templates are defined in this source only, so they are instantiated here for each
// element type of the list. A type added to the list also needs a tree in AlgorithmTree and a
// branch in its evaluate.
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_TREE)
template class AlgorithmTree<uint8_t>;

}  // namespace vexlar::userplugin
