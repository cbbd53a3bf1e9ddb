/*
 * Reads, adds and removes the named items of a measurement, each key leading to a list of items.
 * The lookups build on one another: the cube lookup picks the key, the array lookup unwraps the
 * cube, and the container lookup searches the list and checks the type. A miss is logged once, at
 * the level that notices it, and passes up as null.
 */
#include "vexlar/mods/kestrelon/data_items.hpp"

#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/StringData.h"

namespace vexlar::mods::kestrelon {
namespace {

constexpr char channel[] = "hspex_libs";

// The bit count that the lookup's message names for each kind of item.
template <class T>
constexpr char const* bits_needed() {
    // Only the wording of the log line depends on this. ProcDataGen and 16-bit arrays share the
    // last branch, as would any kind added later without a branch of its own.
    if constexpr (std::is_same_v<T, data::GenericData<std::uint8_t const>>)
        return "8";
    else if constexpr (std::is_same_v<T, data::PointSpectrumData>)
        return "32";
    else
        return "16";
}

}  // namespace

void log_unknown_format(std::string const& label) {
    log_debug(format_t(translate("Unknown format for {1}.")) % to_wstr(label), channel);
}

// The measurement must not be null here. The template is defined in this source file, so a further
// T needs its own explicit instantiation below, or its callers do not link.
template <class T>
std::shared_ptr<T const> extract_container_ptr(data::Measurement const* measurement, std::string const& label,
                                               std::string const& key) {
    auto const found = measurement->getData().find(key);
    // A key with an empty list counts as missing, since front() below needs at least one element.
    if (found == measurement->getData().end() || found->second.empty()) {
        log_debug(format_t(translate("No valid cube found ({1}bit cube needed) for {2}.")) % to_wstr(bits_needed<T>()) %
                      to_wstr(label),
                  channel);
        return nullptr;
    }
    // Only the front item is tried: a T further back in the list is not found. The result shares
    // ownership, so it outlives the item's removal from the measurement.
    auto typed = std::dynamic_pointer_cast<T const>(found->second.front());
    if (!typed) log_unknown_format(label);
    return typed;
}

template std::shared_ptr<data::GenericData<std::uint8_t const> const> extract_container_ptr(data::Measurement const*,
                                                                                            std::string const&,
                                                                                            std::string const&);
template std::shared_ptr<data::GenericData<std::uint16_t const> const> extract_container_ptr(data::Measurement const*,
                                                                                             std::string const&,
                                                                                             std::string const&);
template std::shared_ptr<data::ProcDataGen const> extract_container_ptr(data::Measurement const*, std::string const&,
                                                                        std::string const&);
template std::shared_ptr<data::PointSpectrumData const> extract_container_ptr(data::Measurement const*,
                                                                              std::string const&, std::string const&);

data::GenericData<std::uint16_t const> const* extract_data_ptr(data::Measurement const* measurement,
                                                               std::string const& label, std::string const& key) {
    auto const item = extract_container_ptr<data::ProcDataGen>(measurement, label, key);
    // The container lookup has already logged the reason.
    if (!item) return nullptr;
    auto const cube = item->get_const_cube();
    // An item without a cube and a cube of another element type, such as 8-bit, both end as null
    // with the same message.
    auto const* array = cube ? dynamic_cast<data::GenericData<std::uint16_t const> const*>(cube->data.get()) : nullptr;
    if (array == nullptr) log_unknown_format(label);
    return array;
}

data::GenericData<std::uint16_t const> const* extract_cube_ptr(data::Measurement const* measurement,
                                                               std::string const& label) {
    if (measurement == nullptr) return nullptr;
    return extract_data_ptr(measurement, label, data::literals::cube_name);
}

template <class T, class Value>
void add_data_element(data::Measurement* measurement, std::string const& key, Value const& value) {
    measurement->addDataElement(key, {std::make_shared<T>(value)});
}

template void add_data_element<data::StringData, std::string>(data::Measurement*, std::string const&,
                                                              std::string const&);

// Taking a std::string lets callers pass a literal, which add_data_element would deduce as a char
// array, a type without an instance.
void add_string_data(data::Measurement* measurement, std::string const& key, std::string const& value) {
    add_data_element<data::StringData>(measurement, key, value);
}

// Must run before the new cube's own flags are stored, or it would delete those too.
void remove_flags_on_cube_assignment(std::shared_ptr<data::Measurement>& measurement) {
    measurement->del_Data(data::literals::poor_reference_flag_name);
    measurement->del_Data(data::literals::overillumination_flag_name);
}

}  // namespace vexlar::mods::kestrelon
