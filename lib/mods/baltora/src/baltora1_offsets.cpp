/*
 * Reads offsets from measurements and picks the set in effect, taking the first source whose
 * offsets convert to true.
 */
#include "baltora1_pimpl.hpp"
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/threads/mutex.hpp"

namespace vexlar::mods::baltora {

baltora_common::offsets read_offsets(data::Measurement const* measurement, offsets_item_names const& names) {
    return {measurement, names[0], names[1], names[2], names[3], names[4], names[5], names[6], names[7]};
}

baltora_common::offsets Baltora1::pimpl::getOffsets(data::Measurement const* distance,
                                                    data::Measurement const* measurement) const {
    if (baltora_common::offsets found = read_offsets(distance, reference_lookup_offsets_items)) return found;
    baltora_common::offsets used = read_offsets(measurement, used_offsets_items);
    if (used) return used;
    {
        // The copy for the caller is made while the lock is held, because a factory distance
        // reference may replace the field meanwhile. Reading the measurements needs no lock of
        // this module.
        threads::callback_safe_lock<threads::mutex> const lock(factoryOffsetsMutex);
        if (factoryOffsets) return *factoryOffsets;
    }
    // Invalid, with whatever else the measurement gives.
    return used;
}

}  // namespace vexlar::mods::baltora
