/*
 * Implements the C functions through which an application loads, saves, copies, edits and reads
 * measurements by integer handle. Each exported function runs its body inside sdk::call and, apart
 * from load and free, turns the handle into a shared_ptr through look_up. A measurement's fields
 * and its map of items are touched under its reading or changing lock, while slow work such as
 * writing or cloning happens on a flat copy after the lock is released. The image, string, GPS and
 * sensor getters share read_first_item, which passes the first item under a key to a reader that
 * throws for kinds it does not know.
 */
#include "c_time.hpp"
#include "call_frame.hpp"
#include "capabilities.hpp"
#include "image_buffer.hpp"
#include "stores.hpp"
#include "text_field.hpp"

#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/GPSData.h"
#include "vexlar/data/IGenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/PointSpectrumData.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/ReferenceData.h"
#include "vexlar/data/StringData.h"

#include "hspex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

using namespace vexlar;
using data::Measurement;

namespace {

using item_t = std::shared_ptr<data::IData const>;

// The returned shared_ptr keeps the measurement alive for as long as the caller holds it, whatever
// happens to the handle on another thread in the meantime.
std::shared_ptr<Measurement> look_up(int handle) { return sdk::vault_get(sdk::_mesuVault, handle); }

// Returns the exception instead of throwing it, so that the throw stands visibly at the end of
// functions such as text_of that must otherwise return a value.
common::exception_cast_error unsupported() {
    return common::exception_cast_error(translate("Unsupported buffer format."), 1);
}

// The first item under `key`, or nullopt when the key is absent. An empty list gives a null item, which
// every reader treats as unsupported. Items never change once stored, so they are read unlocked.
std::optional<item_t> first_item(Measurement const& measurement, std::string const& key) {
    // Covers both the search and the copying of the shared_ptr into the result; once the lock is
    // gone, that copy alone keeps the item alive.
    auto const reading = measurement.lock_for_reading();
    auto const& items = measurement.getData();
    auto const found = items.find(key);
    if (found == items.end()) return std::nullopt;
    // The optional is engaged even when the pointer in it is null, so a key with an empty list
    // does not count as absent: the caller goes on to the reader, whose casts all fail, and the
    // call ends in an exception rather than status_not_available.
    return found->second.empty() ? nullptr : found->second.front();
}

// Hands the first item under `key` of the measurement of `handle` to `read`: status_ok once it has read it,
// status_not_available when the key is absent.
template <class Read>
int read_first_item(int handle, char const* key, Read&& read) {
    // The measurement is held only until this statement ends. From then on the item's own
    // shared_ptr keeps the data valid while `read` runs without the lock.
    auto const item = first_item(*look_up(handle), key);
    if (!item) return status_not_available;
    // An exception from `read` passes straight through, so status_ok is returned only after the
    // reader has finished.
    read(*item);
    return status_ok;
}

// Null when the item is of another kind or is itself null, which lets readers try one kind after
// another without a null check first. The result shares ownership with the item.
template <class Kind>
std::shared_ptr<Kind const> as(item_t const& item) {
    return std::dynamic_pointer_cast<Kind const>(item);
}

// The kind an item is read as through the C interface.
hspex_data_type_t type_of(item_t const& item) {
    // A hidden array is reported as unsupported at once, without trying the kinds below.
    if (auto const array = as<data::IGenericData>(item))
        return sdk::hidden(*array) ? data_type_unsupported : data_type_image;
    // Decided by the kind alone: fill_image looks at the contents as well, so it can still refuse
    // an item reported as an image here, for example a processed cube without data.
    if (as<data::ProcDataGen>(item) || as<data::PointSpectrumData>(item)) return data_type_image;
    if (as<data::GPSData>(item)) return data_type_gps;
    // These are the three kinds text_of accepts. A kind added to one of the two functions has to
    // be added to the other, or the announced type and the string getters disagree.
    if (as<data::StringData>(item) || as<data::MeasurementRefData>(item) || as<data::SessionRefData>(item))
        return data_type_string;
    if (as<data::CamDataInfo>(item)) return data_type_sensor_info;
    return data_type_unsupported;
}

// The file a reference names.
std::string reference_file(std::string const& folder, std::string const& name) {
    auto const file = data::linked_measurement_file(folder, name);
    if (!file) throw common::exception_corrupted_data(translate("Reference name is not a plain file name."), 1);
    return file->string();
}

// Stored text comes back as it is; a reference to a measurement or a session comes back as the
// path of the file it names, and a name that gives no such file raises an exception.
std::string text_of(item_t const& item) {
    if (auto const text = as<data::StringData>(item)) return text->get_text();
    if (auto const reference = as<data::MeasurementRefData>(item))
        return reference_file(reference->get_path(), reference->get_name());
    if (auto const reference = as<data::SessionRefData>(item))
        return reference_file(reference->get_path(), reference->get_name());
    throw unsupported();
}

// Describes the item in `buffer` instead of handing over ownership. The structure holds raw
// pointers, which do not keep the item alive after the call, so they are usable only while
// something else still owns the data.
void fill_image(item_t const& item, hspex_imbuffer_t& buffer) {
    if (auto const array = as<data::IGenericData>(item)) {
        auto const described = sdk::array_buffer(*array);
        // Checked before `buffer` is assigned, so a refused array leaves the application's
        // structure as it was.
        if (!described) throw unsupported();
        buffer = *described;
        return;
    }
    if (auto const processed = as<data::ProcDataGen>(item)) {
        auto const cube = processed->get_const_cube();
        // Stays empty when the cube or its data is missing. The check below tests the format first
        // and so reaches the cube's other members only when both pointers are set. With 100
        // channels, 99 wavelengths are refused and 100 or more pass.
        auto const format = cube && cube->data ? sdk::format_of(*cube->data) : std::nullopt;
        // A wavelength list shorter than the channels would let the application read past its end.
        if (!format || !cube->wavelengths || cube->wavelengths->size() < cube->data->getChannels())
            throw common::exception_cast_error(translate("Unsupported cube buffer format."), 1);
        buffer = sdk::image_buffer(*cube->data, *format, cube->wavelengths->data());
        return;
    }
    if (auto const spectrum = as<data::PointSpectrumData>(item)) {
        auto const& values = spectrum->get_values();
        // Resets the whole structure first, so that a field not assigned below cannot keep a value
        // from an earlier use of the same buffer.
        buffer = hspex_imbuffer_t{};
        buffer.data = reinterpret_cast<uint8_t const*>(values.data());
        buffer.bytes = sizeof(float);
        // A spectrum is presented as a single pixel with one channel per value. With four-byte
        // floats, 200 values give width 1, height 1, 200 channels, 4 bytes per value and a length
        // of 800.
        buffer.length = sdk::fitting<uint32_t>(values.size() * sizeof(float));
        buffer.width = 1;
        buffer.height = 1;
        buffer.channels = sdk::fitting<uint16_t>(values.size());
        buffer.format = imbuffer_format_float;
        buffer.wavelength = spectrum->get_wavelengths().data();
        return;
    }
    throw unsupported();
}

// The quality flags as bits of hspex_mesu_flags_t; only the presence of a key counts.
int32_t flag_bits(Measurement::data_map const& items) {
    // Pairs each key with its public bit. A new flag needs one more row here and nothing else in
    // this function.
    static constexpr std::pair<char const*, hspex_mesu_flags_t> flags[] = {
        {data::literals::overillumination_flag_name, Flag_DataIsOverilluminated},
        {data::literals::poor_reference_flag_name, Flag_DataUsesPoorReference},
        {data::literals::poor_white_balancing_data_name, Flag_PoorWhiteBalancingData},
        {data::literals::err_inttime_flag_name_dark, Flag_IntegrationTimeMismatchDark},
        {data::literals::err_temp_flag_name_dark, Flag_TemperatureMismatchDark},
        {data::literals::err_inttime_flag_name_white, Flag_IntegrationTimeMismatchWhite},
        {data::literals::err_temp_flag_name_white, Flag_TemperatureMismatchWhite},
        {data::literals::err_inttime_flag_name_whitedark, Flag_IntegrationTimeMismatchWhiteDark},
        {data::literals::err_temp_flag_name_whitedark, Flag_TemperatureMismatchWhiteDark},
    };
    int32_t bits = 0;
    // The bits are combined with OR, so several flags can be reported together; a key whose list
    // is empty still sets its bit.
    for (auto const& [name, bit] : flags)
        if (items.contains(name)) bits |= bit;
    return bits;
}

// Takes no lock itself: the caller must hold the measurement's reading lock throughout, so that
// the fields and flags all belong to one state.
void fill_metadata(Measurement const& measurement, hspex_mesu_metadata_t& metadata) {
    sdk::copy_text(measurement.getName(), metadata.name);
    sdk::copy_text(std::filesystem::path(measurement.getContainingFolderPath()).string(), metadata.path);
    sdk::copy_text(measurement.getComment(), metadata.comment);
    metadata.capture_time = measurement.get_capture_timestamp() / 1'000'000;
    metadata.factory_calibration = sdk::milliseconds(measurement.getFactoryCalibrationDate());
    // The product and assembly data may be absent (null). Their texts are then filled with empty
    // strings, so nothing stale remains in the structure.
    data::ProductData const* const product = measurement.getProductData();
    sdk::copy_text(product ? product->name : std::string(), metadata.product_name);
    sdk::copy_text(product ? product->serial_number : std::string(), metadata.serial_number);
    data::AssemblyData const* const assembly = measurement.getAssemblyData();
    // With version "1.2", system "Linux" and architecture "x64" the text becomes "1.2 platform:
    // Linux architecture: x64".
    sdk::copy_text(assembly ? assembly->version + " platform: " + assembly->operating_system +
                                  " architecture: " + assembly->architecture
                            : std::string(),
                   metadata.assembly);
    metadata.integration_time = measurement.get_integrationTime();
    metadata.averages = static_cast<int32_t>(measurement.get_numAvg());
    // A measurement without a distance reports -1.0, so the application must test for that value
    // before using the number.
    metadata.distance = measurement.getDistance().value_or(-1.0);
    sdk::copy_text(measurement.get_sessionName(), metadata.session_info.name);
    metadata.session_info.session_no = measurement.get_videoNo();
    metadata.session_info.sequence_no = measurement.get_sequenceNo();
    // The number is carried over unchanged, so the library's modes and hspex_processing_mode_t
    // must be numbered alike. The same holds for the capture mode below.
    metadata.processing_mode = static_cast<hspex_processing_mode_t>(measurement.get_Mode());
    metadata.capture_mode = static_cast<hspex_processing_mode_t>(measurement.get_Mode_orig());
    metadata.measurement_flags = flag_bits(measurement.getData());
    metadata.frame_id = measurement.getFrameID();
}

// What drops the implicit reference of a hspex_reference_type_t value; any other value is refused.
using clear_reference_t = void (Measurement::*)();
// Gives back a member function pointer instead of clearing at once, so that the caller can have
// the type checked before it looks up or locks anything.
clear_reference_t reference_clearing(int type) {
    switch (type) {
    case reference_dark: return &Measurement::clear_implicit_dark;
    case reference_white: return &Measurement::clear_implicit_white;
    case reference_white_dark: return &Measurement::clear_implicit_whitedark;
    case reference_spectral_radiance: return &Measurement::clear_implicit_sprad;
    case reference_distance: return &Measurement::clear_implicit_distance;
    }
    // The type arrives as a plain int from the application, so values outside the enumeration can
    // reach this point.
    throw common::exception_enum_not_handled(translate("unkown reference type"), 1);
}

}  // namespace

extern "C" int hspex_measurement_load(const char* i_path, int* o_pMesu) {
    return sdk::call("hspex_measurement_load", {{i_path, "i_path"}, {o_pMesu, "o_pMesu"}}, [&] {
        *o_pMesu = 0;
        // The output was set to 0 beforehand, so if loading throws, the application finds 0 there
        // and not an old handle. The measurement enters the vault only once it is fully
        // constructed.
        auto measurement = std::make_shared<Measurement>(std::string(i_path), true);
        *o_pMesu = sdk::vault_add(sdk::_mesuVault, std::move(measurement));
    });
}

extern "C" int hspex_measurement_save(int i_mesu, const char* i_path, hspex_save_args_t i_args) {
    return sdk::call("hspex_measurement_save", {{i_mesu, "i_mesu"}, {i_path, "i_path"}}, [&] {
        auto const measurement = look_up(i_mesu);
        std::shared_ptr<Measurement const> saved;  // shares the items; name and folder as they are now
        {
            // Confined to the inner block: only the path change and the flat copy need the lock,
            // and other threads can use the measurement while the file is being written.
            auto const changing = measurement->lock_for_changing();
            // Must come before the flat copy, which would otherwise carry the old name and folder
            // into the save. The new path stays on the measurement even if the save then fails.
            measurement->setPath(i_path);
            saved = measurement->makeFlatCopy(true);
        }
        // Raises, with the logged reason, when nothing was stored (the file exists without overwrite, ...).
        saved->save(i_args.allow_fragmentation != 0, i_args.allow_overwrite != 0);
    });
}

extern "C" int hspex_measurement_deep_copy(int i_mesu, int* o_pMesu) {
    return sdk::call("hspex_measurement_deep_copy", {{o_pMesu, "o_pMesu"}, {i_mesu, "i_mesu"}}, [&] {
        auto const source = look_up(i_mesu);
        std::shared_ptr<Measurement const> snapshot;
        {
            // Held just for the flat copy, which shares the items. The costly clone below can run
            // unlocked because stored items do not change.
            auto const reading = source->lock_for_reading();
            snapshot = source->makeFlatCopy(true);
        }
        auto copy = snapshot->clone();
        // "scan" becomes "scan_copy", and a copy of that "scan_copy_copy". No lock is needed,
        // since no other thread can reach the copy before it is in the vault.
        copy->setName(snapshot->getName() + "_copy");
        *o_pMesu = sdk::vault_add(sdk::_mesuVault, std::move(copy));
    });
}

extern "C" int hspex_measurement_set_name(int i_mesu, const char* i_name) {
    return sdk::call("hspex_measurement_set_name", {{i_mesu, "i_mesu"}, {i_name, "i_name"}}, [&] {
        auto const measurement = look_up(i_mesu);
        // Held until the call ends, so that a reader such as hspex_measurement_get_metadata does
        // not meet a half-replaced name.
        auto const changing = measurement->lock_for_changing();
        measurement->setName(i_name);
    });
}

extern "C" int hspex_measurement_set_comment(int i_mesu, const char* i_comment) {
    return sdk::call("hspex_measurement_set_comment", {{i_mesu, "i_mesu"}, {i_comment, "i_comment"}}, [&] {
        auto const measurement = look_up(i_mesu);
        auto const changing = measurement->lock_for_changing();
        measurement->setComment(i_comment);
    });
}

extern "C" int hspex_measurement_clear_implicit_reference(int i_mesu, int i_type) {
    return sdk::call("hspex_measurement_clear_implicit_reference", [&] {
        // Resolved first, so an unknown type is refused before the measurement is looked up,
        // locked or altered.
        clear_reference_t const clear = reference_clearing(i_type);
        auto const measurement = look_up(i_mesu);
        auto const changing = measurement->lock_for_changing();
        ((*measurement).*clear)();
    });
}

extern "C" int hspex_measurement_clear_cube(int i_mesu) {
    return sdk::call("hspex_measurement_clear_cube", [&] {
        auto const measurement = look_up(i_mesu);
        // Keeps the removal apart from getters that are searching the item map. A getter that has
        // already taken an item out still owns it through its shared_ptr.
        auto const changing = measurement->lock_for_changing();
        measurement->clear_cube();
    });
}

extern "C" int hspex_measurement_get_metadata(int i_mesu, hspex_mesu_metadata_t* o_pMetadata) {
    return sdk::call("hspex_measurement_get_metadata", {{i_mesu, "i_mesu"}, {o_pMetadata, "o_pMetadata"}}, [&] {
        auto const measurement = look_up(i_mesu);
        // One lock spans the whole fill, so the application does not get a name from before a
        // change together with a comment from after it.
        auto const reading = measurement->lock_for_reading();
        fill_metadata(*measurement, *o_pMetadata);
    });
}

extern "C" int hspex_measurement_get_capabilities(int i_mesu, int* o_pCapabilities) {
    return sdk::call("hspex_measurement_get_capabilities", {{i_mesu, "i_mesu"}, {o_pCapabilities, "o_pCapabilities"}},
                     [&] {
                         auto const measurement = look_up(i_mesu);
                         auto const reading = measurement->lock_for_reading();
                         *o_pCapabilities = sdk::capability2bitmap(measurement->get_Capabilities());
                     });
}

extern "C" int hspex_measurement_get_calib_id(int i_mesu, char* o_pCalibId) {
    return sdk::call("hspex_measurement_get_calib_id", {{o_pCalibId, "o_pCalibId"}}, [&] {
        auto const measurement = look_up(i_mesu);
        auto const reading = measurement->lock_for_reading();
        sdk::copy_text(measurement->getUniqueFactoryFilename(), o_pCalibId);
    });
}

// Counts keys, not items: a key with several items counts once, and keys of unsupported kinds are
// included. Valid indices for hspex_measurement_get_data_info run from 0 to this count minus 1.
extern "C" int hspex_measurement_get_data_count(int i_mesu, int* o_pCount) {
    return sdk::call("hspex_measurement_get_data_count", {{i_mesu, "i_mesu"}, {o_pCount, "o_pCount"}}, [&] {
        auto const measurement = look_up(i_mesu);
        auto const reading = measurement->lock_for_reading();
        *o_pCount = static_cast<int>(measurement->getData().size());
    });
}

extern "C" int hspex_measurement_get_data_info(int i_mesu, char* o_pKey, int* o_pType, int i_id) {
    return sdk::call("hspex_measurement_get_data_info", {{i_mesu, "i_mesu"}, {o_pKey, "o_pKey"}, {o_pType, "o_pType"}},
                     [&] {
                         auto const measurement = look_up(i_mesu);
                         auto const reading = measurement->lock_for_reading();
                         auto const& items = measurement->getData();
                         // The negative test must come first, because the cast would turn a
                         // negative index into a huge unsigned one. In an empty map every index is
                         // refused.
                         if (i_id < 0 || static_cast<std::size_t>(i_id) >= items.size())
                             throw common::exception_invalid_argument(translate("Index exceeds limits."), 1);
                         // Counted from the greatest key down.
                         auto const& [key, list] = *std::next(items.rbegin(), i_id);
                         // With the keys "a", "b" and "c", index 0 describes "c" and index 2
                         // describes "a". An index is tied to the present set of keys: adding or
                         // removing one between calls can shift the others.
                         hspex_data_type_t const type = type_of(list.empty() ? nullptr : list.front());
                         *o_pType = type;
                         // An unsupported entry is not an error: it yields an empty key, so an
                         // application walking through all indices can skip it and continue.
                         sdk::copy_text(type == data_type_unsupported ? std::string() : key, o_pKey);
                     });
}

extern "C" int hspex_measurement_get_data_image(int i_mesu, const char* i_key, hspex_imbuffer_t* o_pBuf) {
    return sdk::call(
        "hspex_measurement_get_data_image", {{i_mesu, "i_mesu"}, {i_key, "i_key"}, {o_pBuf, "o_pBuf"}},
        [&] { return read_first_item(i_mesu, i_key, [&](item_t const& item) { fill_image(item, *o_pBuf); }); });
}

extern "C" int hspex_measurement_get_data_string_length(int i_mesu, const char* i_key, size_t* o_pLength) {
    return sdk::call("hspex_measurement_get_data_string_length",
                     {{i_mesu, "i_mesu"}, {i_key, "i_key"}, {o_pLength, "o_pLength"}}, [&] {
                         // For the text "abc" the length is 4. Passing that 4 to
                         // hspex_measurement_get_data_string gives the full text with its
                         // terminating zero.
                         return read_first_item(i_mesu, i_key, [&](item_t const& item) {
                             *o_pLength = text_of(item).size() + 1;  // room for the terminating zero
                         });
                     });
}

extern "C" int hspex_measurement_get_data_string(int i_mesu, const char* i_key, size_t i_length, char* o_pValue) {
    return sdk::call("hspex_measurement_get_data_string",
                     {{i_mesu, "i_mesu"}, {i_key, "i_key"}, {o_pValue, "o_pValue"}}, [&] {
                         // Refused before anything is looked up or written: no buffer is this large.
                         if (i_length > sdk::max_buffer_length)
                             throw sdk::argument_out_of_range("i_length", "hspex_measurement_get_data_string");
                         return read_first_item(i_mesu, i_key, [&](item_t const& item) {
                             // Clearing the full length supplies the terminating zero, as the copy
                             // below writes only the characters of the text. An absent key returns
                             // before this point and leaves the buffer untouched, whereas an item
                             // that is not text raises after it has been cleared.
                             std::memset(o_pValue, 0, i_length);
                             std::string const text = text_of(item);
                             // A buffer shorter than the text gets its start without a terminating zero.
                             std::memcpy(o_pValue, text.data(), std::min(i_length, text.size()));
                         });
                     });
}

extern "C" int hspex_measurement_get_data_gps(int i_mesu, const char* i_key, hspex_gps_t* o_pGps) {
    return sdk::call("hspex_measurement_get_data_gps", {{i_mesu, "i_mesu"}, {i_key, "i_key"}, {o_pGps, "o_pGps"}}, [&] {
        return read_first_item(i_mesu, i_key, [&](item_t const& item) {
            auto const fix = as<data::GPSData>(item);
            // Thrown before the first assignment, so an item of another kind leaves the
            // application's structure unchanged.
            if (!fix) throw unsupported();
            o_pGps->longitude = fix->get_longitude();
            o_pGps->latitude = fix->get_latitude();
            o_pGps->altitude = fix->get_altitude();
            o_pGps->time = sdk::milliseconds(fix->get_time());
        });
    });
}

extern "C" int hspex_measurement_get_data_sensor_info(int i_mesu, const char* i_key,
                                                      hspex_sensor_info_t* o_pSensorInfo) {
    return sdk::call("hspex_measurement_get_data_sensor_info",
                     {{i_mesu, "i_mesu"}, {i_key, "i_key"}, {o_pSensorInfo, "o_pSensorInfo"}}, [&] {
                         return read_first_item(i_mesu, i_key, [&](item_t const& item) {
                             auto const info = as<data::CamDataInfo>(item);
                             // As with GPS data, the kind is settled before any field is written.
                             if (!info) throw unsupported();
                             o_pSensorInfo->averages = info->averages;
                             o_pSensorInfo->temperature = info->temperature;
                             o_pSensorInfo->gain = info->gain;
                             o_pSensorInfo->timestamp = sdk::milliseconds(info->timestamp);
                             o_pSensorInfo->width = info->width;
                             o_pSensorInfo->height = info->height;
                             o_pSensorInfo->raw_frame_id = info->raw_frame_id;
                             sdk::copy_text(info->pixel_format, o_pSensorInfo->pixel_format);
                             o_pSensorInfo->binning = info->binning ? 1 : 0;
                         });
                     });
}

// Gives up the vault's entry for the handle. A call still running on another thread has its own
// shared_ptr from look_up, so the measurement is not destroyed under it.
extern "C" int hspex_measurement_free(int* io_pMesu) {
    return sdk::call("hspex_measurement_free", {{io_pMesu, "io_pMesu"}},
                     [&] { sdk::vault_free(sdk::_mesuVault, *io_pMesu); });
}
