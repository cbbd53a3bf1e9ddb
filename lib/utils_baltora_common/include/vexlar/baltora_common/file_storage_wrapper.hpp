#pragma once
// Calibration chunks: OpenCV storage documents carried inside the product XML, gzip-compressed and base64
// encoded as the text of a property element. Every chunk has a "version" text that its reader compares by
// exact match with the versions it accepts. Both functions are safe from any number of threads.
#include <memory>
#include <string>

#include <opencv2/core/persistence.hpp>

namespace pugi {
class xml_node;
}

namespace vexlar::baltora_common {

// Opens the encoded chunk of `node` (blanks and line breaks anywhere are ignored) by way of a short-lived,
// exclusively created file in the temporary directory. The decoded bytes are checked first: a gzip stream
// that is cut, fails its check sum or length, has bytes after it or inflates beyond 256 MiB, and a text that
// is no XML document with an opencv_storage root, raise exception_corrupted_calibration naming the chunk (the
// `id` of the property holding `node`). Raises exception_file_not_found when the file cannot be written;
// OpenCV's exception passes on for a storage it cannot read. No file is left behind.
std::unique_ptr<cv::FileStorage> load_encoded_via_file(pugi::xml_node const& node);

// Opens `node`, an opencv_storage element, from memory.
std::unique_ptr<cv::FileStorage> load_xml(pugi::xml_node const& node);

// For the chunk readers: the "version" text (empty when missing); and the fatal log of a version that a
// reader does not accept.
std::string read_version(cv::FileStorage const& storage);
void log_incompatible_version(std::string const& expected, std::string const& found);

}  // namespace vexlar::baltora_common
