#pragma once
// The metadata of an exported TIFF file: the XMP packet that describes the measurement and its bands, and the
// descriptive tags of each page with, on the metadata page, the EXIF and GPS directories.
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexlar::data {
class Measurement;
}

namespace vexlar::processing {

// The XMP packet of a page: `page_names` are the page's bands (one "PAN" for the pan page), `band_names` those of
// the whole cube, whose wavelengths it lists.
std::string xmp_packet(data::Measurement const& measurement, std::vector<std::string> const& page_names, bool has_pan,
                       std::vector<std::string> const& band_names, double pan_factor);

// Writes the descriptive tags of the current page; on the metadata page (whose XMP packet was set before its
// samples, as libtiff takes none after them) also its directory with the EXIF and GPS directories it points
// to. False when a directory could not be written.
[[nodiscard]] bool writeTiffMetaData(data::Measurement const& measurement, TIFF* tiff, std::string const& path,
                                     std::vector<std::string> const& page_names, bool multi_channel,
                                     std::int32_t page_index, bool metadata_page);

}  // namespace vexlar::processing
