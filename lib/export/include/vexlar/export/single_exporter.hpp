#pragma once
// The base of every exporter: its own copy of the general export settings and the folder rule all exporters
// share. Concrete exporters add their format settings. apply, get_queue_used and get_general_settings may be
// called from several threads at once.
#include "vexlar/export/general_export_settings.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace vexlar::data {
class Measurement;
}

namespace vexlar::processing {

class SingleExporter {
public:
    // Keeps a copy of the settings (sharing their channel selection); no settings raise
    // exception_invalid_argument.
    explicit SingleExporter(std::shared_ptr<GeneralExportSettings const> const& settings);
    virtual ~SingleExporter();
    SingleExporter(SingleExporter const&) = delete;
    SingleExporter& operator=(SingleExporter const&) = delete;

    // Exports into the export folder; true when the export was done. Failures raise.
    virtual bool apply(std::shared_ptr<data::Measurement> measurement) const = 0;
    // Exports into the export folder / the parent of `path`; the last component of `path` is not used.
    virtual bool apply(std::shared_ptr<data::Measurement> measurement, std::filesystem::path path) const = 0;
    // The measurements the exporter still holds.
    virtual std::uint64_t get_queue_used() const;
    // Writes out what the exporter still holds.
    virtual void flush();

    std::shared_ptr<GeneralExportSettings const> get_general_settings() const;

protected:
    // The folder an export goes to: the export folder, or below it the parent of the path given to apply (an
    // absolute parent replaces it). An empty export folder is refused with exception_invalid_argument.
    std::filesystem::path target_directory() const;
    std::filesystem::path target_directory(std::filesystem::path const& path) const;

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::processing
