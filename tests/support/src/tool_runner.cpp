/*
 * Runs an outside program directly, with no shell between, and gives back its exit status, output
 * and error text, or nothing when the program can't be found. A run looks the program up, starts
 * it with both output streams on pipes, reads the pipes until they close and only then collects
 * the exit status. The lookup also serves on its own, to say which package to install.
 */
#include "hspex_test/tool_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace hspex_test {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> on_path(std::string const& tool) {
    if (tool.find('/') != std::string::npos)
        return ::access(tool.c_str(), X_OK) == 0 ? std::optional<fs::path>(tool) : std::nullopt;
    char const* const path = std::getenv("PATH");
    std::string const folders = path ? path : "/usr/bin:/bin";
    // An empty PATH entry stands for the current folder. With "/a::/b" the steps are 0 to 2 for
    // "/a", 3 to 3 for "." and 4 to 6 for "/b"; start is then 7, past the size of 6, and the loop
    // ends.
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t const end = std::min(folders.find(':', start), folders.size());
        fs::path const candidate = fs::path(end == start ? "." : folders.substr(start, end - start)) / tool;
        // Folders usually pass the X_OK test too, so one named like the tool must be ruled out.
        if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::string package_of(std::string const& tool) {
    static std::map<std::string, std::string> const packages = {
        {"tiffdump", "libtiff-tools"}, {"tiffinfo", "libtiff-tools"},    {"exiftool", "libimage-exiftool-perl"},
        {"gdalinfo", "gdal-bin"},      {"gdallocationinfo", "gdal-bin"}, {"gdal_translate", "gdal-bin"},
    };
    auto const found = packages.find(tool);
    return found == packages.end() ? "the package that provides it" : found->second;
}

[[noreturn]] void fail(char const* what, int error) { throw std::system_error(error, std::generic_category(), what); }

struct pipe_pair {
    std::array<int, 2> ends{-1, -1};
    pipe_pair() {
        // Close-on-exec keeps these descriptors out of started programs; the copies that dup2
        // makes for the child's own streams don't carry the flag.
        if (::pipe2(ends.data(), O_CLOEXEC) != 0) fail("pipe2", errno);
    }
    ~pipe_pair() {
        for (int const end : ends)
            if (end >= 0) ::close(end);
    }
    void close_write() {
        ::close(ends[1]);
        ends[1] = -1;
    }
};

// Reads both pipes until the program closes them, so that neither fills up while the other is waited on.
void drain(pipe_pair& out, pipe_pair& err, tool_run& run) {
    std::array<pollfd, 2> watched{pollfd{out.ends[0], POLLIN, 0}, pollfd{err.ends[0], POLLIN, 0}};
    std::array<std::string*, 2> const into{&run.output, &run.errors};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll", errno);
        }
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (watched[i].fd < 0 || watched[i].revents == 0) continue;
            auto const read = ::read(watched[i].fd, buffer, sizeof buffer);
            if (read < 0 && errno == EINTR) continue;
            if (read <= 0) {
                // poll skips negative descriptors, so a finished stream stays in the array without
                // waking the loop.
                watched[i].fd = -1;
                --open;
            } else {
                into[i]->append(buffer, static_cast<std::size_t>(read));
            }
        }
    }
}

}  // namespace

std::optional<tool_run> run_tool(std::string const& tool, std::vector<std::string> const& arguments) {
    auto const program = on_path(tool);
    if (!program) return std::nullopt;
    std::vector<std::string> words{tool};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of words, which must not change until the program is
    // started.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pipe_pair out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.ends[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t child = 0;
    int const spawned = ::posix_spawn(&child, program->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) fail("posix_spawn", spawned);
    // The parent's write ends must go before reading: while one is open the pipe never reports its
    // end, and drain would wait forever.
    out.close_write();
    err.close_write();

    tool_run run;
    // Reading comes before waitpid, since a program blocked on a full pipe would never exit.
    drain(out, err, run);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) fail("waitpid", errno);
    // A program ended by a signal has no exit code and gives -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string missing_tools(std::vector<std::string> const& tools) {
    for (auto const& tool : tools)
        if (!on_path(tool)) return tool + " not found: install " + package_of(tool) + " (scripts/install-deps.sh does)";
    return {};
}

}  // namespace hspex_test
