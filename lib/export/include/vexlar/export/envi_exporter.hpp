#pragma once
// The ENVI exporter: the processed cube of a measurement, pan-sharpened and selected as the general settings say, as a
// text header (".hdr") and a raw little-endian data file in band-interleaved-by-pixel order; on request a second pair
// for the panchromatic image at its own size ("_full_pan").
#include "vexlar/export/single_exporter.hpp"

#include <filesystem>
#include <memory>

namespace vexlar::processing {

// No choices yet; it completes the exporter's constructor.
class EnviExportSettings {};

// apply may run on several threads at once; the exporter changes nothing after construction. Two measurements with the
// same base name write the same files (the last pair complete wins).
class EnviExporter : public SingleExporter {
public:
    // The ENVI settings are not read.
    EnviExporter(std::shared_ptr<GeneralExportSettings const> const& general,
                 std::shared_ptr<EnviExportSettings const> const& envi_settings);
    ~EnviExporter() override;

    std::shared_ptr<EnviExportSettings> get_format_settings() const;

    // True, or an exception: the measurement's checks and pan-sharpening (see prepare_export), an array of an element
    // type ENVI files do not take, band names that do not match the channels (exception_invalid_argument), a pair that
    // cannot be written (exception_filesystem). A header and its data take their names only together, when both are
    // complete; a missing full-resolution pan fails after the cube's pair is in place.
    bool apply(std::shared_ptr<data::Measurement> measurement) const override;
    bool apply(std::shared_ptr<data::Measurement> measurement, std::filesystem::path path) const override;

    struct pimpl;

private:
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::processing
