#pragma once
// Whether applications may read arrays that are marked never to be fragmented (hidden while false); switched
// by the service options, read by the measurement functions at each call.
#include <atomic>

namespace vexlar::sdk {
extern std::atomic<bool> _allowAccessFragmented;
}  // namespace vexlar::sdk
