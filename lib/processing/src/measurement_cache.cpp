/*
 * Hands out reference measurements that are read from disk only when first asked for. A
 * LazyLoadMeasurement is one such reference: it is either given in memory or described by a file
 * path or by an index in a session file, and its first mesu() does the reading. A MeasurementCache
 * keeps these entries in two maps, one per kind of link, and drops a random one when a map is
 * full. A link has to be announced before get() can find it. get() leaves the cache's lock before
 * it takes the entry's own lock for the load.
 */
#include "vexlar/processing/measurement_cache.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/ReferenceData.h"
#include "vexlar/processing/processing_context.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <random>

namespace vexlar::processing {

namespace fs = std::filesystem;
using RefType = data::SessionFile::RefType;

struct LazyLoadMeasurement::pimpl {
    using load_lock = threads::callback_safe_lock<threads::mutex>;

    measurement_ptr measurement;
    // The session file or the measurement file, depending on `from_session`; empty for an entry
    // built from a measurement.
    fs::path path;
    on_load_t on_load;
    bool loaded;
    bool from_session;
    std::uint64_t index;
    // Compared for session reads only; DontCare here or in the file switches the comparison off.
    RefType expected;
    threads::mutex mutex;  // one load at a time; guards `measurement` and `loaded`

    // Call with `mutex` held. If the read throws, nothing has been assigned yet and `loaded` stays
    // false, so the next mesu() tries again. The callback comes after `loaded` is set, so it runs
    // once per entry.
    measurement_ptr load_mesu() {
        measurement_ptr read = from_session ? load_from_session() : load_from_file();
        measurement = read;
        loaded = true;
        on_load(read);
        return read;
    }

    measurement_ptr load_from_session() const {
        std::shared_ptr<data::SessionFile> file;
        // An instance that is already open for this path is shared. No registered instance and one
        // that has already gone both leave `file` null.
        if (auto const registered = ProcessingContext::get_session_file_instance(path)) file = registered->lock();
        // A file that nobody holds open is opened for this one read.
        if (!file)
            file = std::make_shared<data::SessionFile>(path, data::SessionFile::IOmode::Read,
                                                       data::SessionFile::session_file_settings_t{});
        // The read asks for no particular type, so that the stored type comes back and the check
        // below can decide. A mismatch throws before load_mesu() stores anything.
        auto [read, stored] = file->read_ref_typed(index, RefType::DontCare);
        if (expected != RefType::DontCare && stored != RefType::DontCare && stored != expected)
            throw common::exception_corrupted_calibration(translate("Reference measurement has the wrong type."), 1);
        return read;
    }

    // The measurement reader reads the file whole or refuses it.
    measurement_ptr load_from_file() const {
        log_debug(path.string() + " needs to be loaded.");
        return std::make_shared<data::Measurement>(path.string(), true);
    }
};

// The braces fill the members of pimpl in their declared order. Reordering them there means
// reordering here and in the next constructor; the neighbouring flags `loaded` and `from_session`
// would swap without a compile error.
LazyLoadMeasurement::LazyLoadMeasurement(measurement_ptr measurement, fs::path path, on_load_t on_load,
                                         RefType expected, bool from_session, std::uint64_t index)
    : impl(new pimpl{
          std::move(measurement), std::move(path), std::move(on_load), false, from_session, index, expected, {}}) {}

// Starts out loaded, so mesu() returns the given pointer as it is and neither reads a file nor
// calls a callback.
LazyLoadMeasurement::LazyLoadMeasurement(measurement_ptr measurement, RefType expected)
    : impl(new pimpl{std::move(measurement), {}, *noop, true, false, 0, expected, {}}) {}

LazyLoadMeasurement::LazyLoadMeasurement(data::SessionRefData link, RefType expected)
    : LazyLoadMeasurement(std::move(link), *noop, expected) {}

LazyLoadMeasurement::LazyLoadMeasurement(data::SessionRefData link, on_load_t on_load, RefType expected)
    : LazyLoadMeasurement(nullptr, link.get_path(), std::move(on_load), expected, true,
                          static_cast<std::uint64_t>(link.get_index())) {}

LazyLoadMeasurement::LazyLoadMeasurement(fs::path path, RefType expected)
    : LazyLoadMeasurement(std::move(path), *noop, expected) {}

LazyLoadMeasurement::LazyLoadMeasurement(fs::path path, on_load_t on_load, RefType expected)
    : LazyLoadMeasurement(nullptr, std::move(path), std::move(on_load), expected, false, 0) {}

LazyLoadMeasurement::~LazyLoadMeasurement() = default;

LazyLoadMeasurement::measurement_ptr LazyLoadMeasurement::mesu() const {
    // Held during the whole load: of several threads that ask at once, the first one reads and the
    // others wait, then get the same pointer.
    pimpl::load_lock lock(impl->mutex);
    if (impl->loaded) return impl->measurement;
    return impl->load_mesu();
}

namespace {

// The limit of one kind of link, read once per process; negative values never evict (compared unsigned).
template <class Link>
unsigned int cache_limit() {
    // A changed setting takes effect only in a new process. A value of -1 becomes 4294967295 where
    // unsigned int has 32 bits, a size no map here reaches.
    static unsigned int const limit = static_cast<unsigned int>(
        common::settings_file::instance("").get(common::literals_settings_file::measurement_cache_size));
    return limit;
}

// A uniform draw from 0 to `last`, from one generator per kind of link, seeded once from the random device.
template <class Link>
std::size_t draw_up_to(unsigned int last) {
    // The generator is shared by all caches of the process, so the lock of a single cache would
    // not protect it.
    static threads::mutex mutex;
    static std::mt19937 generator{std::random_device{"default"}()};
    std::lock_guard lock(mutex);
    return std::uniform_int_distribution<std::size_t>(0, last)(generator);
}

}  // namespace

struct MeasurementCache::pimpl {
    using lock_t = threads::callback_safe_lock<threads::mutex>;

    std::map<data::MeasurementRefData, std::shared_ptr<LazyLoadMeasurement>> files;
    std::map<data::SessionRefData, std::shared_ptr<LazyLoadMeasurement>> sessions;
    LazyLoadMeasurement::on_load_t on_load = *LazyLoadMeasurement::noop;
    RefType type;
    mutable threads::mutex mutex;

    // Drops one random entry when the map is full, before a new one goes in.
    template <class Link>
    static void make_room_locked(std::map<Link, std::shared_ptr<LazyLoadMeasurement>>& map) {
        // The caller holds the cache's mutex, and the limit is tested before the insertion, so a
        // map can hold one entry more than the limit. With a limit of 3, a map of 3 passes and
        // grows to 4; at 4, one entry goes and the new one makes it 4 again.
        unsigned int const limit = cache_limit<Link>();
        if (map.size() <= limit) return;
        log_debug("MeasurementCache exceeding limit, removing image");
        // The draw includes both ends: with a limit of 3 and 4 entries it gives 0 to 3, so each
        // entry can be hit. The minimum keeps the iterator short of end().
        std::size_t const victim = std::min(draw_up_to<Link>(limit), map.size() - 1);
        map.erase(std::next(map.begin(), static_cast<std::ptrdiff_t>(victim)));
    }

    // The entry is taken out under the lock and loaded outside it, so that a slow load blocks no other link
    // and an eviction meanwhile does not end the entry.
    template <class Link>
    measurement_ptr load(std::map<Link, std::shared_ptr<LazyLoadMeasurement>> const& map,
                         std::shared_ptr<Link const> const& link) const {
        if (!link) return nullptr;
        std::shared_ptr<LazyLoadMeasurement> entry;
        {
            std::lock_guard lock(mutex);
            if (auto const found = map.find(*link); found != map.end()) entry = found->second;
        }
        // Null for a link that was not announced or has been evicted since; a load that fails
        // throws instead.
        return entry ? entry->mesu() : nullptr;
    }
};

MeasurementCache::MeasurementCache(RefType const& type) : impl(std::make_unique<pimpl>()) { impl->type = type; }

MeasurementCache::~MeasurementCache() = default;

bool MeasurementCache::announce(std::shared_ptr<data::SessionRefData const> const& link) {
    pimpl::lock_t lock(impl->mutex);
    // False also stands for a link that is already known, so it does not mean that get() will
    // fail. Testing this first keeps a repeated announcement from evicting anything.
    if (!link || impl->sessions.contains(*link)) return false;
    pimpl::make_room_locked(impl->sessions);
    impl->sessions.emplace(*link, std::make_shared<LazyLoadMeasurement>(*link, impl->on_load, impl->type));
    return true;
}

bool MeasurementCache::announce(std::shared_ptr<data::MeasurementRefData const> const& link, fs::path const& fallback) {
    pimpl::lock_t lock(impl->mutex);
    if (!link || impl->files.contains(*link)) return false;
    // An empty folder in the link means the current directory.
    auto const first =
        data::linked_measurement_file(link->get_path().empty() ? "." : link->get_path(), link->get_name());
    if (!first) return false;  // a name that would lead out of the folder
    // Only the file name is carried over: `refs/white.x` with the fallback `calib` gives
    // `calib/white.x`. The linked folder wins if both exist.
    fs::path const second = fallback / first->filename();
    std::error_code ignored;
    fs::path chosen;
    if (fs::exists(fs::status(*first, ignored)))
        chosen = *first;
    else if (fs::exists(fs::status(second, ignored)))
        chosen = second;
    else
        return false;
    // Room is made only once a file has been found, so a failed announcement costs no entry. The
    // file itself is read at the first get().
    pimpl::make_room_locked(impl->files);
    impl->files.emplace(*link, std::make_shared<LazyLoadMeasurement>(chosen, impl->on_load, impl->type));
    return true;
}

MeasurementCache::measurement_ptr MeasurementCache::get(std::shared_ptr<data::SessionRefData const> const& link) const {
    return impl->load(impl->sessions, link);
}

MeasurementCache::measurement_ptr MeasurementCache::get(
    std::shared_ptr<data::MeasurementRefData const> const& link) const {
    return impl->load(impl->files, link);
}

}  // namespace vexlar::processing
