#pragma once
// Stores measurements in the library's own formats: frames of session files (a run of files per session
// name and video number, each with an optional ".info" list of its frames), or one measurement file each
// with the calibration and the references in a "Calibration" folder beside them. References and calibration
// go with the measurements so that the stored files can be processed again.
// Safe from any number of threads: exports, queue reports and flushes are serialised inside.
#include "vexlar/export/cube_export_settings.hpp"
#include "vexlar/export/single_exporter.hpp"

#include <memory>
#include <string>

namespace vexlar::data {
class MeasurementRefData;
class SessionRefData;
}  // namespace vexlar::data

namespace vexlar::processing {

namespace utils {
// The first item under `name` as that kind of link; none when the element is missing, empty or of another kind.
std::shared_ptr<data::SessionRefData const> get_session_ref_data(data::Measurement const* measurement,
                                                                 std::string const& name);
std::shared_ptr<data::MeasurementRefData const> get_ref_data(data::Measurement const* measurement,
                                                             std::string const& name);
}  // namespace utils

class CubeExporter : public SingleExporter {
public:
    // A session-format exporter refuses queue limits of 0 with exception_invalid_argument before any file
    // exists.
    CubeExporter(std::shared_ptr<GeneralExportSettings const> const& general,
                 std::shared_ptr<CubeExportSettings const> const& settings);
    // Waits until every session file handed over is complete on disk.
    ~CubeExporter();

    // False for no measurement, while closing, for a frame the session file refused and for a frame whose
    // new session file was skipped as existing with none open. Failures raise.
    bool apply(std::shared_ptr<data::Measurement> measurement) const override;
    bool apply(std::shared_ptr<data::Measurement> measurement, std::filesystem::path path) const override;
    // Frames the current session file still holds.
    std::uint64_t get_queue_used() const override;
    // Returns when every frame handed over is on disk; the current session file stays open.
    void flush() override;
    // Gives the current session file its thumbnail, rendered from `measurement` by the built-in fallback view, when
    // the measurement belongs to that file, has a cube and the file has none yet. A thumbnail that cannot be made is
    // logged; the file stays without one. No measurement raises exception_invalid_argument.
    void notify_thumbnail(std::shared_ptr<data::Measurement> measurement) const;
    // The exporter's own settings, the same object at every call.
    std::shared_ptr<CubeExportSettings const> get_format_settings() const;

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::processing
