/*
 * Stores GPS fixes, converts them to and from FlatBuffers tables and averages several into one.
 * Averaging sorts the fixes newest first and then takes either the plain mean or a mean weighted
 * by the time between neighbouring fixes. The weighted form uses the plain one for its segment
 * midpoints and as its fallback.
 */
#include "vexlar/data/GPSData.h"

#include "vexlar/common/exceptions.hpp"

#include <algorithm>

namespace vexlar::data {
namespace {

std::shared_ptr<GPSData> make_fix(double latitude, double longitude, double altitude, time_point time) {
    return std::shared_ptr<GPSData>(new GPSData(latitude, longitude, altitude, time), &ForeignDelete::static_release);
}

// Rejects an empty list, which would lead to a division by zero, and null entries, which the
// averaging code dereferences unchecked.
void require_fixes(std::vector<std::shared_ptr<GPSData>> const& fixes) {
    bool const usable = !fixes.empty() && std::ranges::none_of(fixes, [](auto const& fix) { return fix == nullptr; });
    if (!usable) throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
}

int64_t nanoseconds_of(time_point time) { return time.time_since_epoch().count(); }

}  // namespace

GPSData::GPSData(double latitude, double longitude, double altitude, time_point const& time)
    : latitude(latitude), longitude(longitude), altitude(altitude), time(time) {}

std::shared_ptr<GPSData> GPSData::clone() const { return make_fix(latitude, longitude, altitude, time); }

std::shared_ptr<GPSData> GPSData::load(fb::GPSData const* table, std::string const&) {
    // A fix without its time would carry an invented one.
    if (table == nullptr || table->time() == nullptr)
        throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    return make_fix(table->latitude(), table->longitude(), table->altitude(), read_date_time(table->time()));
}

flatbuffers::Offset<fb::DataVectorElement> GPSData::write(flatbuffers::FlatBufferBuilder& builder, bool, std::string,
                                                          std::string) const {
    auto const time_table = write_date_time(builder, time);
    auto const item = fb::CreateGPSData(builder, latitude, longitude, altitude, time_table);
    return fb::CreateDataVectorElement(builder, fb::Data_GPSData, item.Union());
}

std::shared_ptr<GPSData> GPSData::average_basic(std::vector<std::shared_ptr<GPSData>> fixes) {
    require_fixes(fixes);
    // Times are summed as offsets from the first fix, because six present-day nanosecond counts
    // would already overflow 64 bits.
    int64_t const reference = nanoseconds_of(fixes.front()->time);
    double latitude = 0.0, longitude = 0.0, altitude = 0.0;
    int64_t seconds = 0;
    for (auto const& fix : fixes) {
        latitude += fix->latitude;
        longitude += fix->longitude;
        altitude += fix->altitude;
        // Offsets count in whole seconds: fixes at 10, 13 and 14 s sum to 0 + 3 + 4 = 7, and 7 / 3
        // = 2 gives 12 s. The first fix's fraction of a second is kept.
        seconds += (nanoseconds_of(fix->time) - reference) / 1'000'000'000;
    }
    auto const count = static_cast<int64_t>(fixes.size());
    double const n = static_cast<double>(count);
    return make_fix(latitude / n, longitude / n, altitude / n,
                    time_point(std::chrono::nanoseconds(reference + seconds / count * 1'000'000'000)));
}

// Each pair of neighbours contributes its midpoint weighted by the time between them, so the fixes
// must be in time order. Newest first, latitudes 10, 20 and 40 at 3, 2 and 0 s give (15 * -1000 +
// 30 * -2000) / -3000 = 25, where the plain mean is 23.3.
std::shared_ptr<GPSData> GPSData::average_advanced(std::vector<std::shared_ptr<GPSData>> fixes) {
    require_fixes(fixes);
    struct segment {
        std::shared_ptr<GPSData> midpoint;
        int64_t milliseconds;
    };
    std::vector<segment> segments;
    for (std::size_t i = 0; i + 1 < fixes.size(); ++i) {
        // With the newest fix first this is negative, as is the span below, so the signs cancel in
        // the final division.
        int64_t const dt = (nanoseconds_of(fixes[i + 1]->time) - nanoseconds_of(fixes[i]->time)) / 1'000'000;
        if (dt != 0) segments.push_back({average_basic({fixes[i], fixes[i + 1]}), dt});
    }
    int64_t const first = nanoseconds_of(fixes.front()->time);
    int64_t const last = nanoseconds_of(fixes.back()->time);
    int64_t const span = (last - first) / 1'000'000;
    // A single fix, or fixes less than a millisecond apart, leave no weights to divide by.
    if (segments.empty() || span == 0) return average_basic(std::move(fixes));

    double latitude = 0.0, longitude = 0.0, altitude = 0.0;
    for (auto const& [midpoint, weight] : segments) {
        latitude += midpoint->latitude * static_cast<double>(weight);
        longitude += midpoint->longitude * static_cast<double>(weight);
        altitude += midpoint->altitude * static_cast<double>(weight);
    }
    double const total = static_cast<double>(span);
    // The result's time lies halfway between first and last, with the half distance cut to whole
    // milliseconds.
    return make_fix(latitude / total, longitude / total, altitude / total,
                    time_point(std::chrono::nanoseconds(first + (last - first) / 2'000'000 * 1'000'000)));
}

std::shared_ptr<GPSData> GPSData::average(std::vector<std::shared_ptr<GPSData>> fixes, bool advanced) {
    require_fixes(fixes);
    // The list was taken by value, so the caller's order is untouched. Sorting must follow the
    // null check, since the comparison dereferences both fixes.
    std::ranges::sort(fixes, [](auto const& a, auto const& b) { return a->time > b->time; });
    return advanced ? average_advanced(std::move(fixes)) : average_basic(std::move(fixes));
}

}  // namespace vexlar::data
