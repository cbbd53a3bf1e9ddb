/*
 * Indexes a calibration's devices by ID and answers lookups by ID, by position and by the primary
 * flag. A lookup that finds nothing throws exception_invalid_state instead of returning an empty
 * result.
 */
#include "vexlar/acquisition/device_map.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/mods/device.hpp"

#include <algorithm>
#include <iterator>

namespace vexlar::acquisition {

namespace {

[[noreturn]] void not_in_list() {
    throw common::exception_invalid_state(translate("Device not in list. Invalid calibration."), 1);
}

}  // namespace

device_map::device_map(std::vector<factory::device_ptr> const& devices) {
    // try_emplace keeps the first entry of an ID, so a later duplicate is dropped and not counted
    // as a primary below.
    for (auto const& entry : devices) entries.try_emplace(entry.device->get_ID(), entry);
    auto const primaries = std::ranges::count_if(entries, [](auto const& item) { return item.second.primary; });
    if (primaries > 1) log_error(translate("Multiple Primary devices found on init"), "hspex_libs");
}

factory::device_ptr device_map::get(std::string const& id) const {
    auto const found = entries.find(id);
    if (found == entries.end()) not_in_list();
    return found->second;
}

factory::device_ptr device_map::get_primary() const {
    // With several primaries, the first in the map's order wins.
    auto const found = std::ranges::find_if(entries, [](auto const& item) { return item.second.primary; });
    if (found == entries.end())
        throw common::exception_invalid_state(translate("No device set as primary. Invalid calibration."), 1);
    return found->second;
}

mods::IDevice* device_map::at(std::size_t index) const {
    if (index >= entries.size()) not_in_list();
    return std::next(entries.begin(), static_cast<std::ptrdiff_t>(index))->second.device.get();
}

// Gives 0 when a primary is unavailable, 1 when only others are, and 2 when none is; an empty map
// gives 2.
int device_map::availability() const {
    bool primary_missing = false;
    bool other_missing = false;
    for (auto const& [id, entry] : entries) {
        if (get(id).device->get_IsAvailable()) continue;
        (entry.primary ? primary_missing : other_missing) = true;
    }
    if (primary_missing) return 0;
    return other_missing ? 1 : 2;
}

}  // namespace vexlar::acquisition
