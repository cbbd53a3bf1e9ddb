/*
 * Turns the children of an XML element into operations on a shot and applies them kind by kind on
 * a thread pool. The constructor sorts the operations by kind and packs them into jobs: creations
 * and deletions get one job each, while copies that touch the same frames are put into one job
 * that runs them in sequence. On apply, the jobs of one kind are queued together, followed by
 * those of the next. The document's order therefore counts within a kind, not between kinds.
 */
#include "vexlar/computation/preprocessor.hpp"

#include "vexlar/common/literals.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/computation/preproc_copy_frame.hpp"
#include "vexlar/computation/preproc_delete_frame.hpp"
#include "vexlar/data/ProfileData.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>
#include <sstream>
#include <vector>

namespace vexlar::computation::preprocessing {
namespace {

using operation = std::shared_ptr<IPreprocOperation>;
// Operations that one pool job applies one after another.
using job = std::vector<operation>;

// Two copies conflict when one writes a frame that the other reads or writes. A to B and B to C
// conflict; A to B and A to C only share a source and may run together. Ids alone decide, so
// disjoint regions of one frame still conflict.
bool depend(CopyFrame const& earlier, CopyFrame const& later) {
    return earlier.destination_id() == later.source_id() || earlier.source_id() == later.destination_id() ||
           earlier.destination_id() == later.destination_id();
}

// One job per group of copies joined by a chain of dependencies, each in document order, so that dependent
// copies give the document's result and independent ones still run at the same time.
std::vector<job> group_dependent(std::vector<std::shared_ptr<CopyFrame>> const& copies) {
    // A union-find forest: each copy starts as the root of its own group.
    std::vector<std::size_t> parent(copies.size());
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    // Follows the parents up to the root and shortens the path on the way, so that later lookups
    // take fewer steps.
    auto const root = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (std::size_t later = 0; later < copies.size(); ++later)
        for (std::size_t earlier = 0; earlier < later; ++earlier)
            if (depend(*copies[earlier], *copies[later])) {
                std::size_t const a = root(earlier);
                std::size_t const b = root(later);
                // The smaller index becomes the root. With copies A to B, C to D and B to C, the
                // third joins the first, then the second joins them through C, which leaves one
                // group with root 0.
                parent[std::max(a, b)] = std::min(a, b);
            }
    std::vector<job> jobs;
    std::map<std::size_t, std::size_t> job_of_root;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        // emplace changes nothing for a known root, so jobs are numbered by the first copy of
        // their group. Since i only grows, each job lists its copies in document order.
        auto const [found, added] = job_of_root.emplace(root(i), jobs.size());
        if (added) jobs.emplace_back();
        jobs[found->second].push_back(copies[i]);
    }
    return jobs;
}

template <class T>
operation virtual_frame_of(pugi::xml_node const& element) {
    return std::make_shared<CreateVirtualFrame<T>>(element);
}

// Does nothing when the shot carries no profile, so profiling stays optional.
void add_profiling_steps(data::shot_data_map const& shot, data::time_point start, data::time_point end) {
    auto const entry = shot.find(common::literals::profiling_data_key);
    if (entry == shot.end() || entry->second.empty()) return;
    auto const profile = std::dynamic_pointer_cast<data::ProfileData>(entry->second.front());
    if (!profile) return;
    profile->addProcessingStep("enter_Preprocessing", start);
    profile->addProcessingStep("leave_Preprocessing", end);
}

}  // namespace

// `operations` serves the printed description and `jobs` the execution; both point to the same
// objects. The maps are sorted by the enumerators' values, so those values decide which kind runs
// first.
struct Preprocessor::pimpl {
    std::map<std::string, PreprocessingOperations> const names{
        {"virtual_frame", virtual_frame}, {"copy_frame", copy_frame}, {"delete_frame", delete_frame}};
    // Per kind the operations in document order, and the jobs that apply them.
    std::map<PreprocessingOperations, std::vector<operation>> operations{
        {virtual_frame, {}}, {copy_frame, {}}, {delete_frame, {}}};
    std::map<PreprocessingOperations, std::vector<job>> jobs;

    // The operation of a `virtual_frame` element, or null for an unknown `datatype`.
    static operation read_virtual_frame(pugi::xml_node const& element) {
        // The name is compared exactly, including case; anything else ends as null and is reported
        // by the constructor.
        auto const datatype = common::pugixml::evaluate_attribute<std::string>(element.attribute("datatype"));
        if (datatype == "uint8") return virtual_frame_of<unsigned char>(element);
        if (datatype == "uint16") return virtual_frame_of<unsigned short>(element);
        if (datatype == "float32") return virtual_frame_of<float>(element);
        return nullptr;
    }
};

Preprocessor::Preprocessor(pugi::xml_node const& element) {
    auto built = std::make_unique<pimpl>();
    log_debug("Initializing preprocessor...");
    std::vector<std::shared_ptr<CopyFrame>> copies;
    for (pugi::xml_node const child : element.children()) {
        // Comments and text between the elements are passed over here, as they would otherwise be
        // reported as unknown operations.
        if (child.type() != pugi::node_element) continue;
        auto const kind = built->names.find(child.name());
        operation read;
        if (kind != built->names.end()) {
            switch (kind->second) {
            case virtual_frame: read = pimpl::read_virtual_frame(child); break;
            // The copy is kept twice, as its own type for the grouping, which needs its ids, and
            // as a plain operation for the list of its kind.
            case copy_frame: read = copies.emplace_back(std::make_shared<CopyFrame>(child)); break;
            case delete_frame: read = std::make_shared<DeleteFrame>(child); break;
            }
        }
        // Reached for an unknown element name as well as for an unknown datatype. The directive is
        // skipped and the rest still takes effect.
        if (!read) {
            log_warning(translate("Unknown operation specified in init file preprocessing directive!"), "hspex_libs");
            continue;
        }
        built->operations[kind->second].push_back(read);
    }
    for (auto const& [kind, operations] : built->operations) {
        // Copies are left out here because they need grouping; the other operations become jobs of
        // one.
        if (kind == copy_frame) continue;
        for (operation const& alone : operations) built->jobs[kind].push_back({alone});
    }
    built->jobs[copy_frame] = group_dependent(copies);
    // Must come before the debug output, since toString reads impl.
    impl = std::move(built);
    log_debug(toString());
}

// Defaulted here, where pimpl is a complete type.
Preprocessor::~Preprocessor() = default;

void Preprocessor::apply(data::shot_data_map& shot) const {
    auto const start = std::chrono::system_clock::now();
    for (auto const& [kind, kind_jobs] : impl->jobs) {
        if (kind_jobs.empty()) continue;
        // The pool works on a copy of the list, so this const method leaves impl as it is; only
        // shared pointers are copied, not the operations.
        std::vector<job> queued = kind_jobs;
        common::runOnThreadPool(
            queued,
            [&shot](job const& operations) {
                // Jobs running at the same time share the one shot, which is why conflicting
                // copies must sit in the same job.
                for (operation const& each : operations) each->apply(shot);
            },
            common::VexlarThreadPool::globalInstance(), true);
    }
    add_profiling_steps(shot, start, std::chrono::system_clock::now());
}

// Lists the operations by kind, in the order in which the kinds are applied, rather than in the
// order of the document.
std::string Preprocessor::toString() const {
    std::ostringstream text;
    text << "Preprocessing Steps:" << std::endl;
    for (auto const& [kind, operations] : impl->operations)
        for (operation const& each : operations) text << each->toString() << std::endl;
    return text.str();
}

}  // namespace vexlar::computation::preprocessing
