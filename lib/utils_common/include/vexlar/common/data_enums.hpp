/*
 * Defines the numeric codes for capture, operating and trigger modes, calibration types, device
 * capabilities and orientations, with tables between codes and their texts. In each namespace one
 * table is written out by hand and the other is derived from it through detail::inverted, so the
 * two directions cannot drift apart. The hand-written table has to come first, because the derived
 * one reads it during initialisation. A new enumerator needs an entry in the hand-written table
 * only; without one it has no text in either direction.
 */
#pragma once
// Enumerations that travel with measurements, calibrations and devices. Each lives in a namespace of its own
// name beside `dict` (name to value) and `dict2` (value to name); look-ups are exact and case-sensitive. The
// dictionaries are immortal: library threads read them while the process exits.
#include "vexlar/threads/immortal.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace vexlar::data::detail {

// Swaps keys and values into a new map, which the caller may go on to modify. Value needs an
// ordering, as it becomes the key.
template <class Key, class Value>
std::map<Value, Key> inverted(std::map<Key, Value> const& forward) {
    std::map<Value, Key> backward;
    // emplace does not overwrite: if two keys share a value, the one that sorts first in forward
    // is kept and the other is dropped.
    for (auto const& [key, value] : forward) backward.emplace(value, key);
    return backward;
}

}  // namespace vexlar::data::detail

namespace vexlar::data::CaptureMode {
// The enum is unscoped inside a namespace of the same name, so values read CaptureMode::Preview
// while the type is CaptureMode::CaptureMode.
enum CaptureMode : std::uint8_t {
    Cube_Raw = 0,
    Cube_DarkSubtract = 1,
    Cube_Reflectance = 2,
    Cube_SpectralRadiance = 3,
    Cube_FlatFielding = 4,
    Preview = 5,
};
inline threads::immortal<std::map<std::string, CaptureMode>> const dict({
    {"Cube_Raw", Cube_Raw},
    {"Cube_DarkSubtract", Cube_DarkSubtract},
    {"Cube_Reflectance", Cube_Reflectance},
    {"Cube_SpectralRadiance", Cube_SpectralRadiance},
    {"Cube_FlatFielding", Cube_FlatFielding},
    {"Preview", Preview},
});
// Ordered by numeric value, so iteration starts at Cube_Raw, whereas dict iterates in alphabetical
// order.
inline threads::immortal<std::map<CaptureMode, std::string>> const dict2(detail::inverted(*dict));
}  // namespace vexlar::data::CaptureMode

namespace vexlar::data::OperatingMode {
// Numbering starts at 1, so a zero-initialised value matches no enumerator and has no text.
enum OperatingMode : std::uint8_t { Software = 1, Internal = 2, External = 3, Changing = 4 };
inline threads::immortal<std::map<std::string, OperatingMode>> const dict(
    {{"Software", Software}, {"Internal", Internal}, {"External", External}, {"Changing", Changing}});
inline threads::immortal<std::map<OperatingMode, std::string>> const dict2(detail::inverted(*dict));
}  // namespace vexlar::data::OperatingMode

namespace vexlar::data::TriggerMode {
// Shares the names Software and External with OperatingMode but not their numbers: External is 1
// here and 3 there. Converting between the two by a cast would pick the wrong mode.
enum TriggerMode : std::uint8_t { Software = 0, External = 1, InternalClock = 2, Free = 3, Passive = 4 };
inline threads::immortal<std::map<std::string, TriggerMode>> const dict({
    {"Software", Software},
    {"External", External},
    {"InternalClock", InternalClock},
    {"Free", Free},
    {"Passive", Passive},
});
inline threads::immortal<std::map<TriggerMode, std::string>> const dict2(detail::inverted(*dict));
}  // namespace vexlar::data::TriggerMode

namespace vexlar::data::CalibrationType {
// Only dark and white references have names; the other two are taken by the reference processing.
enum CalibrationType : std::uint8_t { Dark = 0, White = 1, SpectralRadiance = 2, Distance = 3 };
inline threads::immortal<std::map<std::string, CalibrationType>> const dict({{"Dark", Dark}, {"White", White}});
// Holds just the two named types, so looking up SpectralRadiance or Distance finds nothing;
// callers have to handle the missing entry.
inline threads::immortal<std::map<CalibrationType, std::string>> const dict2(detail::inverted(*dict));
}  // namespace vexlar::data::CalibrationType

namespace vexlar::data::OperatingModeCapabilities {
// The codes run from 1010 to 2057 and need 16 bits. They have gaps, so looping over the numeric
// range would meet values that are no enumerator.
enum OperatingModeCapabilities : std::uint16_t {
    ACQUISITION_CAPTURE = 1010,
    ACQUISITION_TIMELAPSE = 1011,
    ACQUISITION_CONTINUOUS = 1020,
    ACQUISITION_SNAPSHOT = 1021,
    ACQUISITION_SETINTEGRATIONTIME = 1030,
    ACQUISITION_SETGAIN = 1031,
    ACQUISITION_AVERAGING = 1033,
    PROCESSING_SENSOR_RAW = 2010,
    PROCESSING_CUBE_RAW = 2011,
    PROCESSING_CUBE_REF = 2012,
    PROCESSING_CUBE_DARKSUBTRACT = 2013,
    PROCESSING_CUBE_FLATFIELDING = 2014,
    PROCESSING_CUBE_SPECTRALRADIANCE = 2015,
    PROCESSING_SAVE_FILE = 2020,
    PROCESSING_CLEAR_RAW = 2031,
    PROCESSING_CALC_LIVE = 2032,
    PROCESSING_AUTOEXPOSURE = 2042,
    PROCESSING_ORIENTATION = 2044,
    PROCESSING_SET_WHITE = 2050,
    PROCESSING_SET_DARK = 2051,
    PROCESSING_SET_SPRADCALIB = 2052,
    PROCESSING_USE_DARK_SPRADCALIB = 2053,
    PROCESSING_USE_WHITE_SPRADCALIB = 2054,
    PROCESSING_SET_DISTANCECALIB = 2055,
    PROCESSING_SET_DISTANCE_VALUE = 2056,
    PROCESSING_REQUIRE_WHITEDARK_REFLECTANCE = 2057,
};
// The direction is reversed here: the table from value to name is the hand-written one, and dict
// is built from it.
inline threads::immortal<std::map<OperatingModeCapabilities, std::string>> const dict2({
    {ACQUISITION_CAPTURE, "ACQUISITION_CAPTURE"},
    {ACQUISITION_TIMELAPSE, "ACQUISITION_TIMELAPSE"},
    {ACQUISITION_CONTINUOUS, "ACQUISITION_CONTINUOUS"},
    {ACQUISITION_SNAPSHOT, "ACQUISITION_SNAPSHOT"},
    {ACQUISITION_SETINTEGRATIONTIME, "ACQUISITION_SETINTEGRATIONTIME"},
    {ACQUISITION_SETGAIN, "ACQUISITION_SETGAIN"},
    {ACQUISITION_AVERAGING, "ACQUISITION_AVERAGING"},
    {PROCESSING_SENSOR_RAW, "PROCESSING_SENSOR_RAW"},
    {PROCESSING_CUBE_RAW, "PROCESSING_CUBE_RAW"},
    {PROCESSING_CUBE_REF, "PROCESSING_CUBE_REF"},
    {PROCESSING_CUBE_DARKSUBTRACT, "PROCESSING_CUBE_DARKSUBTRACT"},
    {PROCESSING_CUBE_FLATFIELDING, "PROCESSING_CUBE_FLATFIELDING"},
    {PROCESSING_CUBE_SPECTRALRADIANCE, "PROCESSING_CUBE_SPECTRALRADIANCE"},
    {PROCESSING_SAVE_FILE, "PROCESSING_SAVE_FILE"},
    {PROCESSING_CLEAR_RAW, "PROCESSING_CLEAR_RAW"},
    {PROCESSING_CALC_LIVE, "PROCESSING_CALC_LIVE"},
    {PROCESSING_AUTOEXPOSURE, "PROCESSING_AUTOEXPOSURE"},
    {PROCESSING_ORIENTATION, "PROCESSING_ORIENTATION"},
    {PROCESSING_SET_WHITE, "PROCESSING_SET_WHITE"},
    {PROCESSING_SET_DARK, "PROCESSING_SET_DARK"},
    {PROCESSING_SET_SPRADCALIB, "PROCESSING_SET_SPRADCALIB"},
    {PROCESSING_USE_DARK_SPRADCALIB, "PROCESSING_USE_DARK_SPRADCALIB"},
    {PROCESSING_USE_WHITE_SPRADCALIB, "PROCESSING_USE_WHITE_SPRADCALIB"},
    {PROCESSING_SET_DISTANCECALIB, "PROCESSING_SET_DISTANCECALIB"},
    {PROCESSING_SET_DISTANCE_VALUE, "PROCESSING_SET_DISTANCE_VALUE"},
    {PROCESSING_REQUIRE_WHITEDARK_REFLECTANCE, "PROCESSING_REQUIRE_WHITEDARK_REFLECTANCE"},
});
// Calibration files in the field carry the misspelt name as well; it is accepted but never written.
inline threads::immortal<std::map<std::string, OperatingModeCapabilities>> const dict([] {
    auto names = detail::inverted(*dict2);
    // Both spellings map to 2055, giving dict one entry more than dict2. Because dict2 is the
    // source and not the inverse, 2055 still turns back into PROCESSING_SET_DISTANCECALIB alone.
    names.emplace("PROCESSING_SET_DISTANCECLAIB", PROCESSING_SET_DISTANCECALIB);
    return names;
}());
}  // namespace vexlar::data::OperatingModeCapabilities

namespace vexlar::data::Orientation {
// The values count quarter turns, not degrees: rot270 is 3, so an angle has to be divided by 90
// before it is converted.
enum Orientation : std::uint16_t { rot0 = 0, rot90 = 1, rot180 = 2, rot270 = 3 };
inline threads::immortal<std::map<std::string, Orientation>> const dict(
    {{"rot0", rot0}, {"rot90", rot90}, {"rot180", rot180}, {"rot270", rot270}});
inline threads::immortal<std::map<Orientation, std::string>> const dict2(detail::inverted(*dict));
}  // namespace vexlar::data::Orientation
