/*
 * Adds newly allocated frames to a shot's data map and removes frames from it. Both operations
 * change the structure of the map and may run on several pool threads at once, so each holds
 * s_preprocessorDatamapLock around its map call. Frame sizes are checked once on construction, and
 * the allocation at each apply relies on that check. A deletion can be suppressed by a setting
 * that holds for the whole process.
 */
#include "vexlar/computation/preproc_delete_frame.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/settings_keys.hpp"
#include "vexlar/data/GenericData.h"

#include <sstream>

namespace vexlar::computation::preprocessing {

// Shared by the insertions and erasures of all shots. The lookups of CopyFrame do not take it;
// they rely on Preprocessor::apply queuing the copies as a batch of their own.
threads::mutex s_preprocessorDatamapLock;

template <class T>
CreateVirtualFrame<T>::CreateVirtualFrame(pugi::xml_node const& element) {
    using common::pugixml::evaluate_attribute_optional;
    // An absent attribute keeps the member's default, here and for the attributes below.
    id = evaluate_attribute_optional<std::string>(element.attribute("id")).value_or(id);
    width = evaluate_attribute_optional<unsigned long>(element.attribute("width")).value_or(width);
    height = evaluate_attribute_optional<unsigned long>(element.attribute("height")).value_or(height);
    initialize = evaluate_attribute_optional<bool>(element.attribute("initialize")).value_or(initialize);
    allowFragmentation =
        evaluate_attribute_optional<bool>(element.attribute("allowFragmentation")).value_or(allowFragmentation);
    // An empty frame cannot be stored and loaded back; an overflowing size would give a frame smaller than
    // the copies into it expect.
    std::size_t bytes = 0;
    // The builtin returns true on overflow and stores the wrapped product: 2^33 × 2^31 would be
    // stored as 0 in 64 bits. The second call repeats the check for the size in bytes.
    if (width == 0 || height == 0 || __builtin_mul_overflow(width, height, &bytes) ||
        __builtin_mul_overflow(bytes, sizeof(T), &bytes))
        throw common::exception_xml_error(
            translate("Calibration preprocessor directive is invalid! Virtual frame size is invalid!"), 1);
}

template <class T>
void CreateVirtualFrame<T>::apply(data::shot_data_map& shot) const {
    // The constructor has ruled out an overflow of this product. Memory is made anew at each
    // apply, so shots do not share a frame.
    auto const memory = data::MemoryFactory::create(width * height * sizeof(T), {2, true, std::nullopt, initialize});
    std::vector<std::shared_ptr<data::IData>> frame{data::GenericData<T>::create(
        height, width, 1, memory, !allowFragmentation, data::MemoryLayout::rows_columns_channels)};
    // Taken only after the allocation, so that other jobs wait for no more than the insertion.
    std::lock_guard const lock(s_preprocessorDatamapLock);
    // emplace keeps an entry that already exists under the id, and the new frame is then dropped.
    shot.emplace(id, std::move(frame));
}

template <class T>
std::string CreateVirtualFrame<T>::toString() const {
    std::ostringstream text;
    text << getName() << "(id: '" << id << "'; Size: (" << width << ", " << height << "), bits: " << sizeof(T) * 8
         << "; initialize to zero: " << (initialize ? "true" : "false") << ")";
    return text.str();
}

// The member templates are defined in this source file, so each element type that a directive can
// name must be instantiated here.
template class CreateVirtualFrame<unsigned char>;
template class CreateVirtualFrame<unsigned short>;
template class CreateVirtualFrame<float>;

// The id has no fallback, unlike allow_overwrite, whose absence counts as true and so lets the
// setting suppress the deletion.
DeleteFrame::DeleteFrame(pugi::xml_node const& element)
    : id(common::pugixml::evaluate_attribute<std::string>(element.attribute("id"))),
      allow_overwrite(
          common::pugixml::evaluate_attribute_optional<bool>(element.attribute("allow_overwrite")).value_or(true)) {}

void DeleteFrame::apply(data::shot_data_map& shot) const {
    // Read once per process, at the first deletion.
    static bool const overwrite_deletion =
        common::settings_file::instance("").get(common::literals_settings_file::overwrite_raw_frame_deletion);
    // Both flags must be set to keep the frame; a directive with allow_overwrite="false" deletes
    // whatever the setting says.
    if (allow_overwrite && overwrite_deletion) return;
    {
        // The scope releases the lock before the warning is logged.
        std::lock_guard const lock(s_preprocessorDatamapLock);
        if (shot.erase(id) != 0) return;
    }
    log_warning("[PreProc] DeleteFrame: Could not delete frame " + id + "! Does not exist.");
}

std::string DeleteFrame::toString() const { return getName() + "(id: '" + id + "')"; }

}  // namespace vexlar::computation::preprocessing
