#pragma once
// The evaluation tree of a loaded plug-in: its outputs, built from the configuration element, and the pass
// that evaluates them on a cube. One tree exists per cube element type, each with its own caches; a pass runs
// on the caller's thread and one tree serves one pass at a time: two passes over one tree must not overlap
// (nothing in it is guarded). The results of a pass may be kept and read on any thread, also while later
// passes run, which never write what a result still held shows.
#include "vexlar/userplugin/display.hpp"
#include "vexlar/userplugin/expression.hpp"
#include "vexlar/userplugin/output.hpp"

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexlar::userplugin {

// One output element of the plug-in.
template <class R, class T>
class Output {
public:
    using storage_type = typename expression_interface<R, T>::storage_type;

    virtual ~Output() = default;
    virtual std::string to_string() const = 0;
    // The output's result of this pass; may be empty.
    virtual std::shared_ptr<IExpressionData const> evaluate(data::Cube const* cube, bool formatChanged) const = 0;
    virtual void invalidateBuffers() const = 0;
    virtual void gather_cube_reads(cube_reads& reads) const = 0;

    bool show = true;
    std::string id;
    uint8_t kind = 0;  // 0 image, 1 data

protected:
    // Reads `id` and `show` (pugixml's boolean reading) of the output's element.
    void read_attributes(pugi::xml_node const& element);
};

// An "output_data" element: the float result of its calculation.
template <class R, class T>
class Output_data final : public Output<R, T> {
public:
    using typename Output<R, T>::storage_type;

    Output_data(pugi::xml_node const& configuration, pugi::xml_node const& element, storage_type& storage);

    // "<id>(output_variable) := <calculation>".
    std::string to_string() const override;
    std::shared_ptr<IExpressionData const> evaluate(data::Cube const* cube, bool formatChanged) const override;
    void invalidateBuffers() const override { expression->invalidateBuffers(); }
    void gather_cube_reads(cube_reads& reads) const override { expression->gather_cube_reads(reads); }

private:
    std::unique_ptr<expression_interface<R, T>> expression;
};

// An "output_image" element, or the configuration itself in the legacy form: the RGB frame of its display,
// the first of gray, labeled, R + G + B and fast RGB that it holds.
template <class I, class R, class T>
class Output_image final : public Output<R, T> {
public:
    using typename Output<R, T>::storage_type;

    // exception_xml_error "Failed to initialize user plug-in" without a display.
    Output_image(pugi::xml_node const& configuration, pugi::xml_node const& element, storage_type& storage);

    // "<id>(img) := <display>".
    std::string to_string() const override;
    std::shared_ptr<IExpressionData const> evaluate(data::Cube const* cube, bool formatChanged) const override;
    void invalidateBuffers() const override { display->invalidateBuffers(); }
    void gather_cube_reads(cube_reads& reads) const override { display->gather_cube_reads(reads); }

private:
    std::unique_ptr<GenDisplay<I>> display;
};

// Adjacent bands of a cube: `count` channels from `first`.
struct band_run {
    uint32_t first;
    uint32_t count;
};

// The outputs of one cube element type T, their named results and the format of the previous pass.
template <class I, class T>
class AlgorithmTree_specific {
public:
    explicit AlgorithmTree_specific(pugi::xml_node const& configuration);
    virtual ~AlgorithmTree_specific() = default;

    // One pass over `cube`, whose array `factor` scales into the tree's float cube: the data outputs first,
    // then the image outputs, each in host memory, a read-only view of its result (a copy of a result on the
    // device) that keeps its values while it is held; outputs without a result are left out.
    return_t evaluate(data::Cube const* cube, float factor);
    // The named results in ascending id, then the outputs, one per line.
    virtual std::string to_string() const;

private:
    using storage_type = typename expression_interface<float, T>::storage_type;

    // True, and remembered, when the cube's extents or wavelengths differ from the previous pass.
    bool format_changed(data::Cube const& cube);
    // The pass's float cube over the tree's own array, made anew on a format change and while a view of it that
    // left the tree is still held: of the bands the outputs read, in order, where they read only some of them by
    // wavelength and the cube converts on the CPU; else of every band.
    std::shared_ptr<data::Cube const> converted(data::Cube const& cube, float factor, bool formatChanged);
    // The bands the outputs read of a cube of this format, in order; empty for every band.
    std::vector<uint32_t> bands_read(data::Cube const& cube) const;

    storage_type storage;
    std::vector<std::shared_ptr<Output<float, T>>> outputs;
    uint64_t last_columns = 0;
    uint64_t last_rows = 0;
    uint64_t last_channels = 0;
    std::vector<uint32_t> last_wavelengths;
    std::shared_ptr<data::GenericData<float>> converted_array;  // shared by every node reading the cube
    std::vector<band_run> converted_runs;                       // the cube's bands it holds; empty: every band
    std::vector<uint32_t> converted_wavelengths;                // theirs
};

// The four trees of a plug-in, one per cube element type.
template <class I>
class AlgorithmTree {
public:
    explicit AlgorithmTree(pugi::xml_node const& configuration);
    virtual ~AlgorithmTree() = default;

    // Picks the tree and the scale for the cube's array: uint8 by 10000 / 255, uint16 by 10000 / 4095 (1 for
    // reflectance), uint32 on the float tree while CUDA is in use, float as it is. exception_unspecified for
    // no cube ("Cannot operate with empty cube.") and for any other array, writable arrays included.
    return_t evaluate(data::Cube const* cube);
    // The text of the uint16 tree (all four give the same).
    virtual std::string to_string() const;

private:
    AlgorithmTree_specific<I, uint8_t> tree_uint8;
    AlgorithmTree_specific<I, uint16_t> tree_uint16;
    AlgorithmTree_specific<I, uint32_t> tree_uint32;
    AlgorithmTree_specific<I, float> tree_float;
};

#define HSPEX_USERPLUGIN_TREE(T)                           \
    extern template class Output<float, T>;                \
    extern template class Output_data<float, T>;           \
    extern template class Output_image<uint8_t, float, T>; \
    extern template class AlgorithmTree_specific<uint8_t, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_TREE)
#undef HSPEX_USERPLUGIN_TREE
extern template class AlgorithmTree<uint8_t>;

}  // namespace vexlar::userplugin
