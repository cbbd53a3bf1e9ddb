// Writing and reading the processed results of a measurement: the cube with its quality flags, the images
// stored beside it, and a stored cube read back.
#include "baltora1_pimpl.hpp"

#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/StringData.h"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace vexlar::mods::baltora {
namespace {

namespace names = data::literals;

// Info-layer bits of an over-illuminated pixel and of a pixel with a poor reference.
constexpr std::uint16_t overilluminated_bits = 0x3;
// Covers bits 2 to 5, which include the 8 that the dark subtraction sets for a saturated or too
// bright dark.
constexpr std::uint16_t poor_reference_bits = 0x3C;

// Items that describe an earlier cube and its references, gone before a new cube is assigned. The
// over-illumination flag is not among them: it stays until an assignment writes it again.
constexpr char const* stale_items[] = {names::poor_reference_flag_name,
                                       names::err_inttime_flag_name_dark,
                                       names::err_temp_flag_name_dark,
                                       names::err_inttime_flag_name_whitedark,
                                       names::err_temp_flag_name_whitedark,
                                       names::err_inttime_flag_name_white,
                                       names::err_temp_flag_name_white,
                                       names::poor_white_balancing_data_name,
                                       names::poor_white_balancing_reference_name,
                                       reference_offsets_items[0],
                                       reference_offsets_items[1],
                                       reference_offsets_items[2],
                                       used_offsets_items[0],
                                       used_offsets_items[1],
                                       used_offsets_items[2],
                                       used_offsets_items[4],
                                       used_offsets_items[5],
                                       used_offsets_items[6],
                                       used_offsets_items[7]};

// Over-illuminated and poorly referenced pixels of a 16-bit info layer; a pixel counts once per group.
std::pair<std::uint64_t, std::uint64_t> count_flagged(cv::Mat const& info) {
    // Reads each row as 16-bit words without a test, so the caller must have checked the type of
    // the info layer.
    std::uint64_t over = 0;
    std::uint64_t poor = 0;
    for (int r = 0; r < info.rows; ++r) {
        auto const* row = info.ptr<std::uint16_t>(r);
        for (int c = 0; c < info.cols; ++c) {
            // Each comparison adds 0 or 1. A word of 3 counts once as over-illuminated, and a word
            // of 9 (bits 0 and 3) counts once in both groups.
            over += (row[c] & overilluminated_bits) != 0;
            poor += (row[c] & poor_reference_bits) != 0;
        }
    }
    return {over, poor};
}

template <class T>
bool holds(data::IGenericData const* array) {
    // A null array gives false, so callers can pass a missing cube's data without a test of their
    // own.
    return dynamic_cast<data::GenericData<T const> const*>(array) != nullptr;
}

// The element types a stored cube may have.
bool known_cube_type(data::IGenericData const* array) {
    return holds<std::uint8_t>(array) || holds<std::uint16_t>(array) || holds<float>(array);
}

// The cube item stored under `tag`: its first element as a cube item; null when there is none.
std::shared_ptr<data::ProcDataGen const> cube_item(data::Measurement const& measurement, std::string const& tag) {
    auto const found = measurement.getData().find(tag);
    if (found == measurement.getData().end() || found->second.empty()) return nullptr;
    return std::dynamic_pointer_cast<data::ProcDataGen const>(found->second.front());
}

data::MemoryFactory::FactoryArgs pinned_host() {
    data::MemoryFactory::FactoryArgs args;
    args.pinned = true;
    return args;
}

}  // namespace

// Runs when processing starts and again inside assign_cube. Items on the list that describe the
// new cube must therefore be written after the assignment.
void Baltora1::pimpl::remove_flags_on_cube_assignment(measurement_ptr& measurement) {
    for (auto const& name : stale_items) measurement->del_Data(name);
}

// Failures are logged and go no further, so the caller is not told whether the cube was stored.
void Baltora1::pimpl::assign_cube(measurement_ptr& measurement, std::string const& name,
                                  data::CaptureMode::CaptureMode mode, int bitDepth,
                                  std::shared_ptr<data::IGenericData const> array, std::array<unsigned long, 3>,
                                  std::shared_ptr<std::vector<std::uint32_t>> wavelengths, cv::Mat const& info) const {
    try {
        auto const cube =
            std::make_shared<data::Cube>(std::move(wavelengths), array ? array->freeze() : nullptr,
                                         static_cast<std::uint8_t>(mode), static_cast<std::uint16_t>(bitDepth));
        auto const item = std::make_shared<data::ProcDataGen>(cube);
        remove_flags_on_cube_assignment(measurement);
        measurement->addDataElement(name, {item});
        // Checked once the cube is already in the measurement: an info layer of another type
        // leaves the cube in place but without quality flags. The throw ends in the handler below,
        // and it keeps count_flagged from misreading the words.
        if (info.type() != CV_16UC1)
            throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
        auto const [over, poor] = count_flagged(info);
        // The limit itself is still tolerated: with a limit of 10, ten pixels give no flag and
        // eleven store the text "11". The same limit serves for the poorly referenced pixels.
        if (over > maxOverIlluminated)
            measurement->addDataElement(names::overillumination_flag_name,
                                        {std::make_shared<data::StringData>(std::to_string(over))});
        if (poor > maxOverIlluminated)
            measurement->addDataElement(names::poor_reference_flag_name,
                                        {std::make_shared<data::StringData>(std::to_string(poor))});
    } catch (...) {
        common::exception_handler(translate("Assign cube."), common::level::error, false, log_channel);
    }
}

void Baltora1::pimpl::store_as_image(cv::Mat const& image, measurement_ptr& measurement, std::string const& name,
                                     bool persistent) const {
    // The old image goes before anything is checked, so after an exception the name is empty and
    // does not show an outdated image.
    measurement->del_Data(name);
    // A default-constructed cv::Mat reports CV_8UC1, so it passes this test and is caught by the
    // one for empty images.
    if (image.type() != CV_16UC1 && image.type() != CV_8UC1)
        throw common::exception_implementation_error(translate("Unknown image type in store_as_image"), 1);
    // An empty image has nothing to freeze: the name stays without an item.
    if (image.empty()) return;
    std::shared_ptr<data::IGenericData> array;
    if (image.type() == CV_16UC1)
        array = data::GenericData<std::uint16_t>::create(image, pinned_host());
    else
        array = data::GenericData<std::uint8_t>::create(image, pinned_host());
    // Set while the array can still be written, since the measurement receives it in frozen form.
    array->persistent = persistent;
    measurement->addDataElement(name, {array->freeze()});
}

// Gives an empty result instead of throwing when the measurement, its cube item or a known element
// type is missing, so callers must test the array before use. The array is shared, not copied.
Baltora1::pimpl::cube_and_info Baltora1::pimpl::load_cube(data::Measurement const* measurement) const {
    if (measurement == nullptr) return {};
    auto const item = cube_item(*measurement, names::cube_name);
    if (!item) return {};
    auto const cube = item->get_const_cube();
    std::shared_ptr<data::IGenericData const> array = cube ? cube->data : nullptr;
    // Covers a missing cube as well, because its null array matches none of the types.
    if (!known_cube_type(array.get())) {
        log_debug("loaded cube has unknown format(Baltora1::load_cube)");
        log_error(translate("Failed to load cube data! Measurement may be corrupted."), log_channel);
        return {};
    }
    // The stored info is handed on with whatever type and size it has; cubalize_ds compares both
    // with its cube before use.
    if (auto info = data::mat_from_measurement(measurement, names::cube_info_name)) return {array, *info};
    log_warning(translate("Info layer data not available! Overillumination data is missing for this measurement."),
                log_channel);
    // References from files without an info layer stay usable: no pixel is flagged.
    return {array, cv::Mat::zeros(static_cast<int>(array->getRows()), static_cast<int>(array->getColumns()), CV_16UC1)};
}

// The strict counterpart of load_cube: each failure throws an invalid-state exception, so a
// returned pointer is not null.
data::IGenericData const* Baltora1::pimpl::get_measurement_raw_ptr(data::Measurement const& measurement,
                                                                   std::string const& tag) {
    // Only builds the exception; the throw stays at each place of use, where the compiler can see
    // that the path ends.
    auto const invalid_state = [] { return common::exception_invalid_state(translate("invalid state exception"), 1); };
    // Tested apart from the conversion below, so that the log tells an absent tag from an item of
    // the wrong kind.
    if (!measurement.has_tag(tag)) {
        log_debug("Measurement has no tag '" + tag + "'");
        throw invalid_state();
    }
    auto const item = cube_item(measurement, tag);
    if (!item) {
        log_debug("Measurement (tag '" + tag + "') failed to convert to ProcDataGen");
        throw invalid_state();
    }
    auto const cube = item->get_const_cube();
    data::IGenericData const* array = cube ? cube->data.get() : nullptr;
    if (!known_cube_type(array)) {
        log_warning("loaded cube has unknown format (Baltora1::get_measurement_raw_ptr)");
        throw invalid_state();
    }
    // The caller gets no share in the ownership: the pointer relies on the measurement keeping the
    // item, and deleting or replacing that item can leave it dangling.
    return array;
}

}  // namespace vexlar::mods::baltora
