/*
 * Appends semicolon-separated rows of step times to a CSV file at or below the working directory.
 * writeProfilingRecordsToDisk looks for the profiling item, takes the trace's lock, opens the file
 * if it is not open yet and writes the row that row_of makes. The file name is the configured
 * prefix with a UTC time stamp, and a number when that name is taken. The stream stays open in the
 * trace between calls and is flushed after each row.
 */
#include "vexlar/data/performance_trace.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/literals.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/ProfileData.h"
#include "vexlar/common/file_safety.hpp"
#include "vexlar/threads/mutex.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace vexlar::data {

namespace {

// The configured prefix, unless it would place the file outside the working directory.
std::string file_prefix() {
    auto const& key = common::literals_settings_file::profiling_path;
    std::string const configured = common::settings_file::instance("").get(key);
    std::filesystem::path const prefix(configured);
    bool escapes = prefix.has_root_path();
    // Parts are compared whole: "logs/../x" is refused although it ends inside the directory,
    // while "..x" passes.
    for (auto const& part : prefix) escapes = escapes || part == "..";
    if (!escapes) return configured;
    log_warning(format_t(translate("The profiling path {1} leaves the working directory; {2} is used instead.")) %
                    to_valid_wstr(configured) % to_wstr(std::string(key.default_value)),
                "hspex_libs");
    return std::string(key.default_value);
}

std::string utc_stamp() {
    std::time_t const now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    // Eight digits, an underscore and six digits: 15 characters and the NUL fit into the 32. The
    // stamp counts whole seconds, so two files can ask for the same name.
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc);
    return stamp;
}

// A frame 7 with a step "load" at 1,500,900 ns after the clock's epoch gives "ID;7;load;1500":
// times are points in time, not durations, cut to whole microseconds.
std::string row_of(ProfileData const& record) {
    std::string row = "ID;" + std::to_string(record.get_raw_frame_id());
    for (auto const& [name, time] : record.get_steps())
        row += ";" + name + ";" +
               std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
    return row;
}

}  // namespace

struct performance_trace::pimpl {
    threads::mutex mutex;
    std::ofstream stream;

    // The file of another writer (of this process or another) made in the same second is never truncated:
    // the name is claimed by creating the file exclusively, and a name taken gives way to the next number.
    bool open_locked() {
        // The caller holds the mutex. The first name has no number and the following ones end in
        // _2, _3 and so on.
        std::string const stem = "./" + file_prefix() + utc_stamp();
        std::string name;
        int descriptor = -1;
        for (int number = 1; descriptor < 0; ++number) {
            name = stem + (number == 1 ? "" : "_" + std::to_string(number)) + ".csv";
            descriptor = common::file_safety::create_exclusive(name);
            // Only a taken name is worth another number; any other error, such as a missing
            // folder, would come back for every name and keep the loop running.
            if (descriptor < 0 && errno != EEXIST) break;
        }
        log_info("Writing performance log to " + name);
        if (descriptor >= 0) {
            ::close(descriptor);
            stream.open(name, std::ios::out | std::ios::app);
            if (stream.is_open()) return true;
            ::unlink(name.c_str());
        }
        // The stream stays closed, so the next call with a profiling item tries again with a new
        // stamp.
        stream.clear();
        log_error("Could not open performance log file for writing!");
        return false;
    }
};

performance_trace::performance_trace() : impl(std::make_unique<pimpl>()) {}

performance_trace::~performance_trace() = default;

void writeProfilingRecordsToDisk(std::map<std::string, std::vector<std::shared_ptr<IData const>>> const& items,
                                 performance_trace& trace) {
    auto const found = items.find(common::literals::profiling_data_key);
    if (found == items.end()) return;
    // Log callbacks of the messages below run once the lock is released.
    threads::callback_safe_lock<threads::mutex> lock(trace.impl->mutex);
    auto& stream = trace.impl->stream;
    // Opening comes before the check for an empty list, so an item without records still creates
    // the file.
    if (!stream.is_open() && !trace.impl->open_locked()) return;
    if (found->second.empty()) return;
    // Only the first element is written. One that is null or of another type gives a null record
    // and no row.
    auto const record = std::dynamic_pointer_cast<ProfileData const>(found->second.front());
    if (!record) return;
    stream << row_of(*record) << '\n';
    stream.flush();
    if (!stream) log_warning("Profile file bad!");
}

}  // namespace vexlar::data
