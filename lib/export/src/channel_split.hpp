#pragma once
// Splitting pixel-interleaved samples into one run per channel, the step that every layout writing a band per page or
// per file takes once over the image.
#include <cstddef>

namespace vexlar::processing {

// Run c of `pixels` samples starts at `target` + c x `stride` samples; samples are `bytes` wide (any width).
void split_interleaved(void const* source, std::size_t pixels, std::size_t channels, std::size_t bytes, void* target,
                       std::size_t stride);

}  // namespace vexlar::processing
