/*
 * Wraps a text as a data item and writes it to a FlatBuffers table; the persistent flag stays in
 * memory and is not part of what is written.
 */
#include "vexlar/data/StringData.h"

namespace vexlar::data {

StringData::StringData(std::string text, bool persistent) : text(std::move(text)), persistent(persistent) {}

flatbuffers::Offset<fb::DataVectorElement> StringData::write(flatbuffers::FlatBufferBuilder& builder, bool, std::string,
                                                             std::string) const {
    auto const item = fb::CreateStringData(builder, builder.CreateString(text));
    return fb::CreateDataVectorElement(builder, fb::Data_StringData, item.Union());
}

}  // namespace vexlar::data
