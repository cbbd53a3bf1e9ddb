/*
 * Joins the three version numbers with dots: 1, 2, 3 gives "1.2.3".
 */
#include "vexlar/userplugin/engine_version.hpp"

namespace vexlar::userplugin::engine_version {

std::string text() { return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch); }

}  // namespace vexlar::userplugin::engine_version
