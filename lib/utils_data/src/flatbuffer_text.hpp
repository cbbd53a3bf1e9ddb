#pragma once
#include <string>

#include <flatbuffers/flatbuffers.h>

namespace vexlar::data {

// The text of an optional string field of a stored table; empty when the field is absent.
inline std::string text_of(flatbuffers::String const* text) { return text ? text->str() : std::string(); }

}  // namespace vexlar::data
