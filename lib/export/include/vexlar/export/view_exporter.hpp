#pragma once
// The view exporter: what a user plug-in computes from a measurement's cube, written beside it. Every image output
// becomes a TIFF file (pan-sharpened as the general settings say), every data output one CSV file per channel, and on
// request the panchromatic image a TIFF file of its own.
#include "vexlar/export/single_exporter.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vexlar::processing {

// An immutable value: the plug-in document.
class ViewExportSettings {
public:
    explicit ViewExportSettings(std::string const& plugin) : plugin(plugin) {}

    std::string const& get_plugin_string() const { return plugin; }

private:
    std::string plugin;
};

// apply may run on several threads at once: the evaluations of the plug-in take turns, the files are written in
// parallel. Two measurements with the same name write the same files (the last one complete wins).
class ViewExporter : public SingleExporter {
public:
    // Loads the plug-in: its loader's exceptions (exception_invalid_argument "Could not load user plug-in.",
    // exception_parse_error "User plug-in does not comply with schema definition.", ...) leave the constructor.
    // No view settings raise exception_invalid_argument.
    ViewExporter(std::shared_ptr<GeneralExportSettings const> const& general,
                 std::shared_ptr<ViewExportSettings const> const& view_settings);
    ~ViewExporter() override;

    // The settings given to the constructor, not a copy.
    std::shared_ptr<ViewExportSettings const> get_format_settings() const;

    // True, or an exception: a name that is no plain file name (exception_invalid_argument, before anything is
    // written), no cube (exception_invalid_value, also when permissive), the pan-sharpening's and the plug-in's
    // refusals, a missing panchromatic image or unusable output unless permissive (exception_invalid_state), a file
    // that cannot be written (exception_filesystem; the files written before it stay).
    bool apply(std::shared_ptr<data::Measurement> measurement) const override;
    bool apply(std::shared_ptr<data::Measurement> measurement, std::filesystem::path path) const override;

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

// Writes channel `channel` of a columns × rows × channels float array (channels adjacent per pixel) to `path` as
// text: a line per row, each value in the general notation with six significant digits and the decimal mark of the
// global locale, followed by ";". The file replaces `path` only when complete; exception_filesystem naming the path
// when it cannot be written, and then nothing is left behind.
void write_csv_channel(std::filesystem::path const& path, float const* values, std::uint64_t columns,
                       std::uint64_t rows, std::uint64_t channels, std::uint64_t channel);

}  // namespace vexlar::processing
