/*
 * Writes log lines to one file per process, and only if a log.cfg entry exists in one of three
 * places. The constructor takes the first place that has one, opens the shared writer if no object
 * tried before, and starts a thread that flushes it about once a second. Lines are mapped to
 * spdlog levels and land in the stdio buffer, so a crash can lose roughly the last second. The
 * destructor stops the thread and flushes once more, while the writer itself stays in the immortal
 * state.
 */
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/common/log_file_sink.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/process.hpp"
#include "vexlar/threads/thread.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

namespace vexlar::common {
namespace {

namespace fs = std::filesystem;

// A file sink that refuses to open its file through a symbolic link (the log directory may lie in the
// working directory, where anybody could have planted one). It needs no lock of its own: lines come only under the
// logger's lock, and the flusher's flush of the FILE is as safe as every stdio call.
class nofollow_file_sink final : public ::spdlog::sinks::base_sink<::spdlog::details::null_mutex> {
public:
    // Takes ownership of `file`, which must not be null; the destructor closes it.
    explicit nofollow_file_sink(FILE* file) : file(file) {}
    ~nofollow_file_sink() override { std::fclose(file); }

protected:
    void sink_it_(::spdlog::details::log_msg const& message) override {
        ::spdlog::memory_buf_t line;
        formatter_->format(message, line);
        std::fwrite(line.data(), 1, line.size(), file);
    }
    void flush_() override { std::fflush(file); }

private:
    FILE* file;
};

// One log file per process: the first path computed is the only one used.
struct file_state {
    threads::mutex mutex;
    // Set even if opening fails, so a failure is final: later objects find a null writer and stay
    // off.
    bool attempted = false;
    std::shared_ptr<::spdlog::logger> writer;  // private, never registered with spdlog
};

// Immortal: library threads log while the process exits; the file is flushed as every stream is at exit.
file_state& state() {
    static threads::immortal<file_state> the_state;
    return *the_state;
}

// Looks at the entry itself, so a dangling symbolic link counts as existing; an entry whose status
// cannot be read counts as absent.
bool entry_exists(fs::path const& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

bool is_link(fs::path const& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::symlink;
}

FILE* open_truncated(fs::path const& directory, fs::path const& path, std::string& reason) {
    // O_NOFOLLOW guards only the last path component, so the directory needs this check of its
    // own.
    if (is_link(directory) || is_link(path)) {
        reason = "refusing to follow a symbolic link";
        return nullptr;
    }
    // The error is not examined here: if the directory is still absent, open fails and supplies
    // the reason.
    std::error_code error;
    fs::create_directories(directory, error);
    // O_TRUNC empties the log of an earlier run with the same process name.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        reason = std::error_code(errno, std::generic_category()).message();
        return nullptr;
    }
    FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        // errno is read before close, which could overwrite it. The descriptor must be closed by
        // hand because no FILE took it over.
        reason = std::error_code(errno, std::generic_category()).message();
        ::close(fd);
    }
    return file;
}

std::shared_ptr<::spdlog::logger> open_log(fs::path const& directory) {
    fs::path const path = directory / (tools::process_name() + ".log");
    std::string reason;
    FILE* file = open_truncated(directory, path, reason);
    if (file == nullptr) {
        std::cerr << "FATAL ERROR Could not open log file '" << path.string() << "' for writing." << std::endl
                  << " Reason: " << reason << std::endl;
        return nullptr;
    }
    auto file_sink = std::make_shared<nofollow_file_sink>(file);
    file_sink->set_formatter(std::make_unique<::spdlog::pattern_formatter>("%Y.%m.%d %H:%M:%S.%e [%l] %v"));
    file_sink->set_level(::spdlog::level::debug);
    auto writer = std::make_shared<::spdlog::logger>("default_logger", file_sink);
    // The level is set on the logger as well as on the sink, because a new spdlog logger starts at
    // info and would drop debug lines first.
    writer->set_level(::spdlog::level::debug);
    return writer;
}

// Hands out a shared_ptr copy, so callers log or flush without holding the state's mutex.
std::shared_ptr<::spdlog::logger> writer() {
    std::lock_guard lock(state().mutex);
    return state().writer;
}

}  // namespace

spdlog::spdlog(int) {
    std::string const executable_dir = tools::process_path().string();
    std::pair<fs::path, fs::path> const candidates[] = {
        {".hspex", ".hspex"}, {executable_dir, executable_dir}, {"/etc/hspex", "/var/log/hspex"}};
    // The order is the priority: with log.cfg in both .hspex and /etc/hspex, the log goes to
    // .hspex. Without any, `on` is not set here and no thread starts.
    for (auto const& [switch_dir, log_dir] : candidates) {
        if (!entry_exists(switch_dir / "log.cfg")) continue;
        on = true;
        {
            std::lock_guard lock(state().mutex);
            if (!state().attempted) {
                state().attempted = true;
                state().writer = open_log(log_dir);
            }
            if (!state().writer) {
                on = false;
                return;
            }
        }
        flusher = threads::jthread([](std::stop_token stop) {
            threads::mutex mutex;
            threads::condition_variable_any wake;
            std::unique_lock lock(mutex);
            while (!stop.stop_requested()) {
                // The predicate is always false, so the wait ends only after the second has passed
                // or on a stop request, which cuts it short.
                wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
                if (stop.stop_requested()) break;
                if (auto target = writer()) target->flush();
            }
        });
        return;
    }
}

spdlog::~spdlog() {
    if (!on) return;
    // The join comes before the last flush, so the thread no longer runs when this object's
    // members are destroyed.
    flusher = {};  // stops and joins the flusher
    if (auto target = writer()) target->flush();
}

std::string spdlog::get_name() const { return "spdlog"; }

void spdlog::log(std::string const& text, level value) {
    if (!on) return;
    ::spdlog::level::level_enum mapped;
    switch (level_to_numeric(value)) {
    case 0: mapped = ::spdlog::level::critical; break;
    case 1: mapped = ::spdlog::level::err; break;
    case 2: mapped = ::spdlog::level::warn; break;
    case 3: mapped = ::spdlog::level::info; break;
    case 4: mapped = ::spdlog::level::debug; break;
    default: throw exception_enum_not_handled(to_wmsg("SOPP5V40GD"), 1);
    }
    // Passed as a string view, the text is logged literally, and braces in it are not taken for
    // format fields.
    if (auto target = writer()) target->log(mapped, ::spdlog::string_view_t(text));
}

// The file gets the message id instead of a translation, so its language does not depend on the
// locale; the channel is ignored.
void spdlog::log(format_t const& format, level value, std::string const&) { log(get_msgid(format), value); }

void spdlog::log(message_t const& message, level value, std::string const&) { log(get_msgid(message), value); }

}  // namespace vexlar::common
