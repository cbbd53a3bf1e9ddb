#pragma once
// Whether a table of the measurement format stores a field (generated tables hide this test).
#include <flatbuffers/flatbuffers.h>

namespace vexlar::data::test {

template <class Table>
bool field_stored(Table const* table, flatbuffers::voffset_t field) {
    return reinterpret_cast<flatbuffers::Table const*>(table)->CheckField(field);
}

}  // namespace vexlar::data::test
