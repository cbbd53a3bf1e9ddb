/*
 * Converts one frame's camera metadata to and from its FlatBuffers table. Writing stores the
 * temperature twice, once as a double and once rounded to an integer, and loading picks whichever
 * of the two is usable. Objects made by loading are freed through ForeignDelete.
 */
#include "vexlar/data/CamDataInfo.h"

#include "flatbuffer_text.hpp"
#include "vexlar/common/exceptions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexlar::data {
namespace {

// Readers older than the double field see the temperature rounded, halves away from zero.
int32_t legacy_temperature(double temperature) {
    // NaN passes through std::clamp unchanged, and converting it to an integer is undefined, so it
    // is caught first.
    if (std::isnan(temperature)) return 0;
    double const limit = std::numeric_limits<int32_t>::max();
    // Clamping comes before the cast because an out-of-range conversion is undefined: -20.5 gives
    // -21, while 1e12 gives 2147483647.
    return static_cast<int32_t>(std::round(std::clamp(temperature, -limit, limit)));
}

// Stored temperatures at or below this are the "unknown" marker, not a reading.
constexpr double lowest_plausible_temperature = -400.0;

}  // namespace

flatbuffers::Offset<fb::DataVectorElement> CamDataInfo::write(flatbuffers::FlatBufferBuilder& builder, bool,
                                                              std::string, std::string) const {
    // FlatBuffers cannot nest objects under construction, so the time and all strings must be
    // finished before the table that refers to them is started.
    auto const time = write_date_time(builder, timestamp);
    auto const sensor = builder.CreateString(sensor_info);
    auto const driver_name = builder.CreateString(driver);
    auto const user = builder.CreateString(user_field);
    auto const format = builder.CreateString(pixel_format);
    auto const item =
        fb::CreateCamDataInfo(builder, time, integration_time, gain, bit_depth, legacy_temperature(temperature), sensor,
                              driver_name, user, width, height, averages, temperature, raw_frame_id, format, binning);
    return fb::CreateDataVectorElement(builder, fb::Data_CamDataInfo, item.Union());
}

std::shared_ptr<CamDataInfo> CamDataInfo::load(fb::CamDataInfo const* table, std::string const&) {
    if (table == nullptr) throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    std::shared_ptr<CamDataInfo> item(new CamDataInfo, &ForeignDelete::static_release);
    item->timestamp = read_date_time(table->timestamp());
    item->integration_time = table->integration_time();
    item->gain = table->gain();
    item->bit_depth = table->bit_depth();
    // With -400.0 or lower in the double field the integer is used instead. A NaN also fails this
    // comparison, so it comes back as the 0 that legacy_temperature stored for it.
    item->temperature = table->temperature() > lowest_plausible_temperature
                            ? table->temperature()
                            : static_cast<double>(table->legacy_temperature());
    item->width = table->width();
    item->height = table->height();
    item->sensor_info = text_of(table->sensor_info());
    item->driver = text_of(table->driver());
    item->user_field = text_of(table->user_field());
    item->averages = static_cast<uint8_t>(table->averages());
    item->raw_frame_id = table->raw_frame_id();
    item->pixel_format = text_of(table->pixel_format());
    item->binning = table->binning();
    return item;
}

}  // namespace vexlar::data
