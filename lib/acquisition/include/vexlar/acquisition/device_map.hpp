#pragma once
// The devices of a camera setup by id, in ascending byte order of the ids: a device's position in this order
// is its index.
#include "vexlar/factory/calibration.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace vexlar::mods {
class IDevice;
}

namespace vexlar::acquisition {

// Built once, then only read: concurrent reads need no lock. Copies share the devices.
class device_map {
public:
    using entries_t = std::map<std::string, factory::device_ptr>;

    // Keyed by each device's get_ID(); of several devices with one id the first in list order stays. More than
    // one primary device is logged as an error and kept.
    explicit device_map(std::vector<factory::device_ptr> const& devices);

    // exception_invalid_state "Device not in list. Invalid calibration." for an id the map does not hold.
    factory::device_ptr get(std::string const& id) const;
    // The first primary device in id order; exception_invalid_state when there is none.
    factory::device_ptr get_primary() const;
    // The device at `index` in id order (not owning); exception_invalid_state past the end.
    mods::IDevice* at(std::size_t index) const;
    // 0 when a primary device is unavailable, else 1 when any other device is, else 2. Every device is asked.
    int availability() const;

    std::size_t size() const { return entries.size(); }
    // The entries in id order.
    entries_t::const_iterator begin() const { return entries.begin(); }
    entries_t::const_iterator end() const { return entries.end(); }

private:
    entries_t entries;
};

}  // namespace vexlar::acquisition
