/*
 * Records named time stamps for one frame and converts them to and from a FlatBuffers table. Steps
 * may be added through a const object, because items are shared as const once they sit in a data
 * map, so a mutex guards the list. The map helpers at the end add a step to a profile already
 * present or put in an empty profile where there is none. Times lose precision when written, since
 * the table holds whole microseconds.
 */
#include "vexlar/data/ProfileData.h"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/literals.hpp"
#include "vexlar/threads/mutex.hpp"

namespace vexlar::data {

ProfileData::ProfileData(uint64_t raw_frame_id, time_point const& time, std::string device_name)
    : raw_frame_id(raw_frame_id) {
    steps.emplace_back(readout_prefix + ("_" + device_name), time);
}

ProfileData::ProfileData(uint64_t raw_frame_id) : raw_frame_id(raw_frame_id) {}

void ProfileData::addProcessingStep(std::string name, time_point time) const {
    std::lock_guard const lock(steps_mutex);
    steps.emplace_back(std::move(name), time);
}

std::deque<ProfileData::step> ProfileData::get_steps() const {
    std::lock_guard const lock(steps_mutex);
    // The list is returned by value, so the caller can walk it without the lock while other
    // threads add steps.
    return steps;
}

std::shared_ptr<ProfileData> ProfileData::copy() const {
    std::shared_ptr<ProfileData> item(new ProfileData(raw_frame_id), &ForeignDelete::static_release);
    // get_steps locks the source; the new item is not shared yet, so its own list needs no lock.
    item->steps = get_steps();
    return item;
}

std::shared_ptr<ProfileData> ProfileData::load(fb::ProfileData const* table) {
    if (table == nullptr) throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    std::shared_ptr<ProfileData> item(new ProfileData(static_cast<uint64_t>(table->raw_frame_id())),
                                      &ForeignDelete::static_release);
    if (table->steps() != nullptr)
        for (auto const* stored : *table->steps()) {
            int64_t nanoseconds = 0;
            // The table holds microseconds and the time point is built from nanoseconds. The
            // multiplication is checked because anything above 9,223,372,036,854,775 microseconds
            // would overflow 64 bits.
            if (__builtin_mul_overflow(stored->time(), int64_t{1000}, &nanoseconds))
                throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
            item->addProcessingStep(stored->name()->str(), time_point(std::chrono::nanoseconds(nanoseconds)));
        }
    return item;
}

flatbuffers::Offset<fb::DataVectorElement> ProfileData::write(flatbuffers::FlatBufferBuilder& builder, bool,
                                                              std::string, std::string) const {
    // Held until the table is finished, so a step added meanwhile waits and the written list is
    // consistent.
    std::lock_guard const lock(steps_mutex);
    std::vector<flatbuffers::Offset<fb::ProfileStep>> tables;
    tables.reserve(steps.size());
    for (auto const& [name, time] : steps) {
        auto const name_text = builder.CreateString(name);
        // Truncates to whole microseconds: 1,234,567 ns is written as 1234 and loads as 1,234,000
        // ns.
        auto const microseconds = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
        tables.push_back(fb::CreateProfileStep(builder, name_text, microseconds.count()));
    }
    auto const step_vector = builder.CreateVector(tables);
    // Frame ids above the signed range turn negative here, and the cast back in load restores
    // them.
    auto const item = fb::CreateProfileData(builder, static_cast<int64_t>(raw_frame_id), step_vector);
    return fb::CreateDataVectorElement(builder, fb::Data_ProfileData, item.Union());
}

void addProfilingPointToDatamap(std::string name, time_point time, frame_data_map& data) {
    auto const found = data.find(common::literals::profiling_data_key);
    if (found == data.end()) return;
    // The cast gives null for an empty entry or another type, and the step is then dropped
    // silently.
    if (auto const* profile = dynamic_cast<ProfileData const*>(found->second.get()))
        profile->addProcessingStep(std::move(name), time);
}

void insertProfileDataToDatamap(uint64_t start,
                                std::map<std::string, std::vector<std::shared_ptr<IData const>>>& data) {
    // An existing entry is kept, so the start id of a later call is ignored.
    if (data.contains(common::literals::profiling_data_key)) return;
    // Declared as a pointer to const IData so that the vector below is deduced with the element
    // type the map needs.
    std::shared_ptr<IData const> item(new ProfileData(start), &ForeignDelete::static_release);
    data.emplace(common::literals::profiling_data_key, std::vector{std::move(item)});
}

}  // namespace vexlar::data
