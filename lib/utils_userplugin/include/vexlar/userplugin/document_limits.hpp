#pragma once
// Plug-in documents are outside input: these bounds are checked before the work they protect, so that loading,
// building, evaluating and invalidating a plug-in never use more memory or stack than they allow.
#include <cstddef>

namespace vexlar::userplugin::document_limits {

// The longest document text, in bytes; longer texts are refused before they are parsed.
inline constexpr std::size_t max_text_bytes = 1024 * 1024;
// The deepest element nesting (the root counting as level 1); deeper documents are refused before validation.
inline constexpr std::size_t max_element_depth = 64;
// The deepest chain of calculation nodes, the calculations that named results bring in included; deeper trees
// are refused while they are built.
inline constexpr std::size_t max_node_depth = 64;

}  // namespace vexlar::userplugin::document_limits
