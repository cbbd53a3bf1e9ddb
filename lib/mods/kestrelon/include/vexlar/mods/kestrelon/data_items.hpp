#pragma once
// How the Kestrelon module finds and adds the items of a measurement. The lookups log at debug level what they
// do not find, naming the item by the caller's label.
#include <cstdint>
#include <memory>
#include <string>

namespace vexlar::data {
class Measurement;
template <class T>
class GenericData;
}  // namespace vexlar::data

namespace vexlar::mods::kestrelon {

// The first item under `key` when it is a T (shared); null, with a debug line, when there is none or it is of
// another kind. Instances: GenericData<std::uint8_t const>, GenericData<std::uint16_t const>, ProcDataGen,
// PointSpectrumData.
template <class T>
std::shared_ptr<T const> extract_container_ptr(data::Measurement const* measurement, std::string const& label,
                                               std::string const& key);
// The 16-bit array of the cube item under `key`, valid while the measurement keeps the item; null, with a
// debug line, otherwise.
data::GenericData<std::uint16_t const> const* extract_data_ptr(data::Measurement const* measurement,
                                                               std::string const& label, std::string const& key);
// The same for the item "cube"; null for a null measurement.
data::GenericData<std::uint16_t const> const* extract_cube_ptr(data::Measurement const* measurement,
                                                               std::string const& label);

// The lookups' debug line for an item of the wrong kind.
void log_unknown_format(std::string const& label);

// Replaces the items under `key` by one new T made from `value`. Instance: StringData from a text.
template <class T, class Value>
void add_data_element(data::Measurement* measurement, std::string const& key, Value const& value);
void add_string_data(data::Measurement* measurement, std::string const& key, std::string const& value);

// Removes the quality flags of an earlier cube: "Flag_DataUsesPoorReference", then "Flag_DataIsOverilluminated".
void remove_flags_on_cube_assignment(std::shared_ptr<data::Measurement>& measurement);

}  // namespace vexlar::mods::kestrelon
