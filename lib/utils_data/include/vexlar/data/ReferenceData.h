#pragma once
// Links to reference measurements: stored as a measurement file (MeasurementRefData) or inside a session
// file at a given index (SessionRefData). Both are always exported.
#include "vexlar/data/DateTimeTable.h"
#include "vexlar/data/IData.h"

#include <filesystem>
#include <optional>

namespace vexlar::data {

// The measurement file a link names: `folder` / (name + ".vx3"). None when the name, read from a file, is not
// a plain file name: an absolute name or one with a folder would lead out of `folder`.
[[nodiscard]] std::optional<std::filesystem::path> linked_measurement_file(std::string const& folder,
                                                                           std::string const& name);

class MeasurementRefData : public IData {
public:
    MeasurementRefData(std::string name, std::string path, time_point capture_time);

    std::string const& get_name() const { return name; }
    std::string const& get_path() const { return path; }
    time_point get_capture_time() const { return capture_time; }

    flatbuffers::Offset<fb::DataVectorElement> write(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                                     std::string suffix, std::string prefix) const override;
    int getDataPersistancy() const override { return 0; }

    // `path` is where the reading measurement lies (folder + name); the reference is looked for in the
    // "Calibration" folder beside that measurement's folder. The stored folder serves only without a path.
    static std::shared_ptr<MeasurementRefData> load(fb::MeasurementRef const* table, std::string const& path);

private:
    std::string name;
    std::string path;
    time_point capture_time;
};

class SessionRefData : public IData {
public:
    SessionRefData(std::string name, std::string path, time_point capture_time, int64_t index);

    std::string const& get_name() const { return name; }
    std::string const& get_path() const { return path; }
    time_point get_capture_time() const { return capture_time; }
    int64_t get_index() const { return index; }

    // Raises exception_invalid_argument for an index the file cannot hold (above INT32_MAX).
    flatbuffers::Offset<fb::DataVectorElement> write(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                                     std::string suffix, std::string prefix) const override;
    int getDataPersistancy() const override { return 0; }

    // `folder` is the session file the reader was given.
    static std::shared_ptr<SessionRefData> load(fb::MeasurementRef const* table, std::string const& folder);

private:
    std::string name;
    std::string path;
    time_point capture_time;
    int64_t index;
};

bool operator<(MeasurementRefData const& left, MeasurementRefData const& right);
bool operator==(MeasurementRefData const& left, MeasurementRefData const& right);
bool operator<(SessionRefData const& left, SessionRefData const& right);
bool operator==(SessionRefData const& left, SessionRefData const& right);

}  // namespace vexlar::data
