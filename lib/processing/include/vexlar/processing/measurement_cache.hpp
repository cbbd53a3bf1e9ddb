#pragma once
// Reference measurements that measurements link to, read from disk on first use and kept in memory: a
// bounded cache per kind of link ("measurement_cache_size" + 1 entries; a random entry goes to make room).
#include "vexlar/threads/immortal.hpp"
#include "vexlar/data/session_file.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace vexlar::data {
class Measurement;
class MeasurementRefData;
class SessionRefData;
}  // namespace vexlar::data

namespace vexlar::processing {

// One reference, loaded at most once at a time; a failed load is tried again at the next request. Safe from
// any thread.
class LazyLoadMeasurement {
public:
    using measurement_ptr = std::shared_ptr<data::Measurement>;
    using on_load_t = std::function<void(measurement_ptr)>;
    using RefType = data::SessionFile::RefType;

    static inline threads::immortal<on_load_t const> const noop{[](measurement_ptr) {}};

    LazyLoadMeasurement(measurement_ptr measurement, std::filesystem::path path, on_load_t on_load, RefType expected,
                        bool from_session, std::uint64_t index);
    // Loaded from the start.
    LazyLoadMeasurement(measurement_ptr measurement, RefType expected);
    LazyLoadMeasurement(data::SessionRefData link, RefType expected);
    LazyLoadMeasurement(data::SessionRefData link, on_load_t on_load, RefType expected);
    // A measurement file.
    LazyLoadMeasurement(std::filesystem::path path, RefType expected);
    LazyLoadMeasurement(std::filesystem::path path, on_load_t on_load, RefType expected);
    ~LazyLoadMeasurement();
    LazyLoadMeasurement(LazyLoadMeasurement const&) = delete;
    LazyLoadMeasurement& operator=(LazyLoadMeasurement const&) = delete;

    // The measurement, loaded now if it is not yet. Raises exception_file_not_found for a file that cannot
    // be opened, exception_filesystem for one that cannot be read whole, exception_corrupted_calibration
    // for a session reference of another type than expected (DontCare on either side accepts any), and the
    // errors of the session file and the measurement reader.
    measurement_ptr mesu() const;

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

// Safe from any thread: one lock guards the entries; loads run outside it.
class MeasurementCache {
public:
    using measurement_ptr = std::shared_ptr<data::Measurement>;

    explicit MeasurementCache(data::SessionFile::RefType const& type);
    ~MeasurementCache();
    MeasurementCache(MeasurementCache const&) = delete;
    MeasurementCache& operator=(MeasurementCache const&) = delete;

    // True when a new entry was made; false for an empty link or one already present.
    bool announce(std::shared_ptr<data::SessionRefData const> const& link);
    // The file (link name + ".vx3") is looked for in the link's directory ("." when empty), then in
    // `fallback`; false also when it is in neither.
    bool announce(std::shared_ptr<data::MeasurementRefData const> const& link, std::filesystem::path const& fallback);

    // The reference, loaded on first use; empty for an empty or unknown link. Load errors pass on.
    measurement_ptr get(std::shared_ptr<data::SessionRefData const> const& link) const;
    measurement_ptr get(std::shared_ptr<data::MeasurementRefData const> const& link) const;

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::processing
