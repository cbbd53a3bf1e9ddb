/*
 * Runs the sprad preparation on the host: it validates the nine arrays and applies a per-element
 * kernel over index ranges on the "Processing" pool. hostPrepareSprad passes the raw pointers and
 * a runner to detail::prepare_sprad, and the runner receives the kernel and element count and
 * splits the work in prepareSpRadHost. The checks in checked_sprad_types rely on the array order
 * of the names table, so the table, the indices there and the argument list must stay in step.
 */
#include "vexlar/baltora_common/sprad_preparation.hpp"

#include "vexlar/baltora_common/processing_thread_pool.hpp"

#include <algorithm>
#include <vector>

namespace vexlar::baltora_common {
namespace {

// The arrays' names in the messages, in argument order.
constexpr std::array<char const*, 9> names{"processed raw",    "processed info", "raw",
                                           "dark raw",         "dark info",      "sprad white raw",
                                           "sprad white info", "sprad dark raw", "sprad dark info"};

// Read once per process; below 1 there is no split, so one range.
std::uint64_t range_count() {
    // The clamp also keeps a zero or negative setting from becoming a division by zero or a huge
    // unsigned count in prepareSpRadHost.
    static std::uint64_t const count = static_cast<std::uint64_t>(std::max(
        1, common::settings_file::instance("").get(common::literals_settings_file::processing_worker_thread_count)));
    return count;
}

// Half-open: begin is included and end is not, so begin equal to end is an empty job.
struct element_range {
    std::uint64_t begin;
    std::uint64_t end;
};

// The element rule over `count` elements, in contiguous ranges of ⌊count / ranges⌋ (the last one takes the
// rest), one job per range on the "Processing" pool.
template <class Raw, class Dark, class Info, class Sprad>
void prepareSpRadHost(spradKernel<Raw, Dark, Info, Sprad> const& kernel, std::uint64_t count) {
    std::uint64_t const ranges = range_count();
    std::uint64_t const part = count / ranges;
    std::vector<element_range> jobs;
    jobs.reserve(ranges);
    // With 10 elements and 4 ranges part is 2, giving 0-2, 2-4, 4-6 and 6-10, ends excluded. With
    // 3 elements part is 0, so the first three jobs are empty and the last takes everything.
    for (std::uint64_t k = 0; k < ranges; ++k) jobs.push_back({k * part, k + 1 == ranges ? count : (k + 1) * part});
    common::runOnThreadPool(
        jobs,
        [&kernel](element_range const& range) {
            // The ranges do not overlap, so jobs can run side by side as long as local(i) writes
            // just to element i.
            spradKernel<Raw, Dark, Info, Sprad> const local = kernel;  // fields in registers
            for (std::uint64_t i = range.begin; i < range.end; ++i) local(i);
        },
        getProcessingThreadPool(), true);
}

}  // namespace

namespace detail {

// Checks types first, in argument order, then extents and shapes, and returns the count types that
// select the kernel. The first failed check throws, and the caller's name is added to the message.
sprad_types checked_sprad_types(sprad_arrays const& arrays, std::string const& caller) {
    auto const message = [&](std::string const& text) { return text + " (" + caller + ")"; };
    auto const refuse_type = [&](std::size_t index) {
        refuse(message(std::string("invalid ") + names[index] + " pixelformat"));
    };
    auto const counts = [&](std::size_t index) {
        std::optional<count_type> const type = count_type_of(arrays[index]);
        // refuse_type ends in an exception, so the dereference below is reached with a value.
        if (!type) refuse_type(index);
        return *type;
    };
    if (!holds<float>(arrays[0], false)) refuse_type(0);
    if (!holds<std::uint16_t>(arrays[1], false)) refuse_type(1);
    sprad_types types{};
    types.raw = counts(2);
    types.dark = counts(3);
    if (!holds<std::uint16_t>(arrays[4], true)) refuse_type(4);
    types.sprad = counts(5);
    if (!holds<std::uint16_t>(arrays[6], true)) refuse_type(6);
    count_type const sprad_dark = counts(7);
    if (!holds<std::uint16_t>(arrays[8], true)) refuse_type(8);
    // The kernel has one Sprad type for white and dark together, so the two must match. Raw and
    // dark have separate types and may differ, such as uint8 raw with uint16 dark.
    if (sprad_dark != types.sprad) refuse(message("sprad refrences pixelformats not equal"));

    // Every element index of the frame must be one inside each array.
    for (data::IGenericData const* array : arrays)
        if (!fits_dim3(*array)) refuse(message("array extents exceed 32 bits"));
    // Starts at 1 because array 0 is the yardstick. Agreeing with it in extents and layout makes
    // the arrays agree with one another, so one element index fits them all.
    for (std::size_t index = 1; index < arrays.size(); ++index)
        if (!same_shape(*arrays[index], *arrays[0]))
            refuse(message(std::string(names[index]) + " shape or layout differs from processed raw"));
    return types;
}

}  // namespace detail

void hostPrepareSprad(std::shared_ptr<data::IGenericData> prepared, std::shared_ptr<data::IGenericData> prepared_info,
                      std::shared_ptr<data::IGenericData const> raw, std::shared_ptr<data::IGenericData const> dark,
                      std::shared_ptr<data::IGenericData const> dark_info,
                      std::shared_ptr<data::IGenericData const> sprad_white,
                      std::shared_ptr<data::IGenericData const> sprad_white_info,
                      std::shared_ptr<data::IGenericData const> sprad_dark,
                      std::shared_ptr<data::IGenericData const> sprad_dark_info, double dark_factor, double scale) {
    // The order must follow the names table, for example raw at 2 and sprad white at 5. The shared
    // pointers are held by value, which keeps the arrays alive during the call. The lambda is
    // generic because the kernel's type depends on the element types found at run time.
    detail::prepare_sprad({prepared.get(), prepared_info.get(), raw.get(), dark.get(), dark_info.get(),
                           sprad_white.get(), sprad_white_info.get(), sprad_dark.get(), sprad_dark_info.get()},
                          dark_factor, scale, detail::memory_side::host, "hostPrepareSprad",
                          [](auto const& kernel, std::uint64_t count) { prepareSpRadHost(kernel, count); });
}

}  // namespace vexlar::baltora_common
