/*
 * Converts time points to and from a calendar table in UTC with millisecond resolution. Both
 * directions use the UTC calendar functions, so the local time zone has no influence on a round
 * trip.
 */
#include "vexlar/data/DateTimeTable.h"

#include "vexlar/common/exceptions.hpp"

#include <ctime>

namespace vexlar::data {

flatbuffers::Offset<fb::DateTime> write_date_time(flatbuffers::FlatBufferBuilder& builder, time_point time) {
    using namespace std::chrono;
    auto const since_epoch = time.time_since_epoch().count();
    // Division truncates toward zero, so a time before 1970 gets a negative millisecond part: -1.5
    // s splits into -1 s and -500 ms, and reading adds them up to -1.5 s again. Anything finer
    // than a millisecond is dropped.
    std::time_t const seconds = static_cast<std::time_t>(since_epoch / 1'000'000'000);
    auto const millisecond = static_cast<int16_t>((since_epoch % 1'000'000'000) / 1'000'000);
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    return fb::CreateDateTime(builder, static_cast<uint8_t>(fields.tm_mday), static_cast<uint8_t>(fields.tm_mon + 1),
                              static_cast<uint16_t>(fields.tm_year + 1900), static_cast<uint8_t>(fields.tm_hour),
                              static_cast<uint8_t>(fields.tm_min), static_cast<uint8_t>(fields.tm_sec), millisecond);
}

time_point read_date_time(fb::DateTime const* table) {
    // A missing table reads like one without fields: every field at its default.
    std::tm calendar{};
    calendar.tm_mday = table ? table->day() : 0;
    calendar.tm_mon = (table ? table->month() : 0) - 1;
    calendar.tm_year = (table ? table->year() : 0) - 1900;
    calendar.tm_hour = table ? table->hour() : 12;
    calendar.tm_min = table ? table->minute() : 0;
    calendar.tm_sec = table ? table->second() : 0;
    int64_t const millisecond = table ? table->millisecond() : 0;
    int64_t const seconds = timegm(&calendar);
    // Years far from 1970 do not fit nanoseconds in 64 bits; such a time is refused rather than wrapped.
    int64_t nanoseconds = 0;
    // Signed 64-bit nanoseconds reach about 9.2 billion seconds either side of 1970. A missing
    // table gives year 0, some 62 billion seconds before 1970, and therefore ends in this
    // exception.
    if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &nanoseconds) ||
        __builtin_add_overflow(nanoseconds, millisecond * 1'000'000, &nanoseconds))
        throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    return time_point(std::chrono::nanoseconds(nanoseconds));
}

}  // namespace vexlar::data
