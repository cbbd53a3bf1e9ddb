#pragma once
// The threads of the test process as the kernel lists them: for tests that show what a component starts and ends.
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>

namespace hspex_test {

// The ids of the process's threads at this moment.
inline std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(task.path().filename().string());
    return ids;
}

inline std::size_t threads_of_process() { return thread_ids().size(); }

}  // namespace hspex_test
