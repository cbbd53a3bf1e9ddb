/*
 * Holds one string as a data item, with a flag given at construction that decides its export
 * level.
 */
#pragma once
// A text item.
#include "vexlar/data/IData.h"

namespace vexlar::data {

class StringData : public IData {
public:
    explicit StringData(std::string text, bool persistent = true);

    // Refers to the item's own string; copy it to keep the text after the item is gone.
    std::string const& get_text() const { return text; }
    flatbuffers::Offset<fb::DataVectorElement> write(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                                     std::string suffix, std::string prefix) const override;
    // 0 (always exported) when persistent, 1 otherwise.
    int getDataPersistancy() const override { return persistent ? 0 : 1; }

private:
    std::string text;
    bool persistent;
};

}  // namespace vexlar::data
