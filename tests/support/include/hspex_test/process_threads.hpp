#pragma once
// The threads of the test process as the kernel lists them: for tests that show what a component starts and ends.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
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

// The kernel's id of the calling thread (not reused soon, unlike a std::thread::id).
inline long own_thread_id() { return static_cast<long>(syscall(SYS_gettid)); }

// The calling thread's name, as the kernel holds it (at most 15 characters).
inline std::string own_thread_name() {
    std::array<char, 16> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    return name.data();
}

// Whether the thread `id` of this process is still listed. A joined thread may stay listed for a moment after
// the join returned: the kernel wakes the joining thread before it has taken the ended one off the list.
inline bool thread_listed(long id) { return std::filesystem::exists("/proc/self/task/" + std::to_string(id)); }

}  // namespace hspex_test
