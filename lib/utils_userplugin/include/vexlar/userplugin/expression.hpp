#pragma once
// The nodes of a plug-in's evaluation tree: every calculation element becomes one node, which keeps its result
// in a buffer of its own and computes it at most once per evaluation pass.
//
// R is the element type of every result (float); T the element type of the cube the tree was built for
// (uint8_t, uint16_t, uint32_t or float, instances in the module's sources), which changes nothing in a node's
// behaviour. A node is evaluated by one thread at a time and holds no lock: two passes over one tree must not
// overlap. `evaluate` and `invalidateBuffers` are const and change only the cache.
#include "vexlar/data/ForeignDelete.h"
#include "vexlar/userplugin/computation_target.hpp"
#include "vexlar/userplugin/expression_data.hpp"
#include "vexlar/userplugin/gpu_fallback.hpp"
#include "vexlar/threads/mutex.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vexlar::userplugin {

// What a tree's nodes read of a pass's cube: the bands gathered here, or the whole cube once a node reads it
// some other way (by position, every band, or through a node that tells nothing more precise).
struct cube_reads {
    std::vector<uint32_t> const& wavelengths;  // the cube's, one per channel
    uint64_t channels;
    std::set<uint32_t> bands;
    bool whole = false;
    std::set<void const*> asked;  // the named results gathered already
};

template <class R, class T>
class expression_interface : public data::ForeignDelete {
public:
    using result_type = std::shared_ptr<ExpressionData<R> const>;

    // A named result (an evaluate element), shared by the tree's map and every variable naming it. Its result
    // is computed under `mutex` by the first variable that asks in a pass and emptied by every invalidation.
    struct storage_element {
        threads::mutex mutex;
        std::unique_ptr<expression_interface> expression;
        result_type result;
    };
    // The tree's named results by id.
    using storage_type = std::map<std::string, std::shared_ptr<storage_element>>;

    // The node and its operands as text.
    virtual std::string to_string() const = 0;
    // The node's own result buffer (not a copy: the next pass of the same format overwrites it, unless a view of
    // it that left the tree is still held; see Expression::renew_viewed_buffer). `cube` is the
    // pass's cube converted to float; `formatChanged` is true on the tree's first pass and whenever the cube's
    // extents or wavelengths changed. A clean node returns its buffer without reading anything.
    virtual result_type evaluate(data::Cube const* cube, bool formatChanged) const = 0;
    // Marks the node and every operand dirty.
    virtual void invalidateBuffers() const = 0;
    // Adds what the node and its operands read of the cube; a node that does not say reads all of it.
    virtual void gather_cube_reads(cube_reads& reads) const { reads.whole = true; }
};

// The base of every node: the cached buffer and the dirty flag.
template <class R, class T>
class Expression : public expression_interface<R, T> {
public:
    using typename expression_interface<R, T>::result_type;

    // Marks this node dirty; nodes with operands pass the call on to them as well.
    void invalidateBuffers() const override;

protected:
    Expression() = default;
    explicit Expression(std::shared_ptr<ExpressionData<R>> buffer) : buffer(std::move(buffer)) {}

    // The evaluation contract: returns the buffer at once while the node is clean; otherwise runs `compute`
    // (which evaluates the operands and fills the buffer, replacing it first when needs_new_buffer says so)
    // after renew_viewed_buffer, and marks the node clean only once `compute` returned, so that a failed
    // evaluation is redone in full.
    result_type evaluate_cached(std::function<void()> const& compute) const;
    // A dirty node builds a new buffer on a format change or when it has none yet; otherwise it computes into
    // the memory of its previous pass, and whoever kept an old buffer keeps its values.
    bool needs_new_buffer(bool formatChanged) const { return formatChanged || !buffer; }
    // Before the node writes its buffer again: a new one alike (ExpressionData::renewed) while a view of it that
    // left the tree is still held, so that its holders keep the values of the pass that gave it. Every node
    // writes each element of its buffer in every pass, so that new memory gives the same values.
    void renew_viewed_buffer() const;
    // The input of a node that reads its operand, or the pass's cube when it has none.
    static result_type operand_or_cube(expression_interface<R, T> const* operand, data::Cube const* cube,
                                       bool formatChanged);
    // The computing step of a node: `gpu` while plug-ins compute on the GPU, else `cpu`. A failing `gpu` is
    // logged under the node's text and `cpu` computes instead, pass after pass.
    template <class Gpu, class Cpu>
    void compute_on_gpu_or_cpu(Gpu&& gpu, Cpu&& cpu) const {
        if (!userpluginsUseCUDA()) return cpu();
        run_with_cpu_fallback(
            gpu_work::node, std::forward<Gpu>(gpu), [this] { return this->to_string(); }, std::forward<Cpu>(cpu));
    }

    mutable std::shared_ptr<ExpressionData<R>> buffer;
    mutable bool dirty = true;
};

// The engine's class templates exist once per cube element type, instantiated in the module's sources;
// headers declare them with `extern template` through this list: X(T) for each cube element type T.
#define HSPEX_USERPLUGIN_CUBE_TYPES(X) X(uint8_t) X(uint16_t) X(uint32_t) X(float)

#define HSPEX_USERPLUGIN_EXPRESSION_BASES(T)              \
    extern template class expression_interface<float, T>; \
    extern template class Expression<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_EXPRESSION_BASES)
#undef HSPEX_USERPLUGIN_EXPRESSION_BASES

}  // namespace vexlar::userplugin
