/*
 * Describes links to other measurements by name, folder and capture time, with an additional index
 * for session references. Both kinds are written to the same FlatBuffers table, and the kind
 * without an index stores -1 there. On loading, the folder usually does not come from the file but
 * from where the file was found or from the caller, so links still resolve after a folder tree has
 * been moved. Comparison uses those same fields, which lets references be sorted and matched.
 */
#include "vexlar/data/ReferenceData.h"

#include "flatbuffer_text.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/file_safety.hpp"

#include <limits>
#include <tuple>

namespace vexlar::data {
namespace {

// `path` without its last component ("/" and "\" both end components).
std::string parent_of(std::string const& path) {
    auto const end = path.find_last_of("/\\");
    // Without a separator the result is empty, which the loader below relies on to detect a
    // relative path with too few levels.
    return end == std::string::npos ? std::string() : path.substr(0, end);
}

flatbuffers::Offset<fb::DataVectorElement> write_reference(flatbuffers::FlatBufferBuilder& builder,
                                                           std::string const& name, std::string const& folder,
                                                           time_point capture_time, int32_t index) {
    // Strings have to be finished before the table that refers to them is started.
    auto const name_text = builder.CreateString(name);
    auto const folder_text = builder.CreateString(folder);
    auto const time = write_date_time(builder, capture_time);
    auto const item = fb::CreateMeasurementRef(builder, name_text, folder_text, time, index);
    // Both reference kinds carry this tag, so the tag alone does not tell a reader which class to
    // load.
    return fb::CreateDataVectorElement(builder, fb::Data_MeasurementRef, item.Union());
}

}  // namespace

std::optional<std::filesystem::path> linked_measurement_file(std::string const& folder, std::string const& name) {
    if (!common::file_safety::is_plain_file_name(name)) return std::nullopt;
    // The extension is appended, not substituted, so a name containing a dot survives: "a.b"
    // becomes "a.b.vx3".
    return std::filesystem::path(folder) / (name + ".vx3");
}

MeasurementRefData::MeasurementRefData(std::string name, std::string path, time_point capture_time)
    : name(std::move(name)), path(std::move(path)), capture_time(capture_time) {}

flatbuffers::Offset<fb::DataVectorElement> MeasurementRefData::write(flatbuffers::FlatBufferBuilder& builder, bool,
                                                                     std::string, std::string) const {
    return write_reference(builder, name, path, capture_time, -1);
}

std::shared_ptr<MeasurementRefData> MeasurementRefData::load(fb::MeasurementRef const* table, std::string const& path) {
    std::string folder = text_of(table->folder());
    // The stored folder counts only when no path is given. Otherwise the folder is "Calibration"
    // next to the one holding the file: "/data/Session/m1.vx3" leads to "/data/Calibration", and
    // "Session/m1.vx3" to plain "Calibration".
    if (!path.empty()) {
        std::string const beside = parent_of(parent_of(path));
        folder = beside.empty() ? std::string("Calibration") : beside + "/Calibration";
    }
    return std::shared_ptr<MeasurementRefData>(
        new MeasurementRefData(text_of(table->name()), std::move(folder), read_date_time(table->capture_time())),
        &ForeignDelete::static_release);
}

SessionRefData::SessionRefData(std::string name, std::string path, time_point capture_time, int64_t index)
    : name(std::move(name)), path(std::move(path)), capture_time(capture_time), index(index) {}

flatbuffers::Offset<fb::DataVectorElement> SessionRefData::write(flatbuffers::FlatBufferBuilder& builder, bool,
                                                                 std::string, std::string) const {
    // The file keeps the index in 32 bits; a larger one would silently point at another reference.
    if (index < -1 || index > std::numeric_limits<int32_t>::max())
        throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    return write_reference(builder, name, path, capture_time, static_cast<int32_t>(index));
}

std::shared_ptr<SessionRefData> SessionRefData::load(fb::MeasurementRef const* table, std::string const& folder) {
    return std::shared_ptr<SessionRefData>(
        new SessionRefData(text_of(table->name()), folder, read_date_time(table->capture_time()), table->index()),
        &ForeignDelete::static_release);
}

namespace {
// Both operators compare this key, so two references are equal exactly when neither sorts before
// the other. Name decides first, then path, then time; a field added to the class must be added
// here to count.
auto key_of(MeasurementRefData const& reference) {
    return std::make_tuple(reference.get_name(), reference.get_path(),
                           reference.get_capture_time().time_since_epoch().count());
}
auto key_of(SessionRefData const& reference) {
    // The index comes last, so references that agree in everything else sort by index.
    return std::make_tuple(reference.get_name(), reference.get_path(),
                           reference.get_capture_time().time_since_epoch().count(), reference.get_index());
}
}  // namespace

bool operator<(MeasurementRefData const& left, MeasurementRefData const& right) { return key_of(left) < key_of(right); }
bool operator==(MeasurementRefData const& left, MeasurementRefData const& right) {
    return key_of(left) == key_of(right);
}
bool operator<(SessionRefData const& left, SessionRefData const& right) { return key_of(left) < key_of(right); }
bool operator==(SessionRefData const& left, SessionRefData const& right) { return key_of(left) == key_of(right); }

}  // namespace vexlar::data
