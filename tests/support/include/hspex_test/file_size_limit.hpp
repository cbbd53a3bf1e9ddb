#pragma once
// A full file system, as far as this process sees it, without relying on permissions (tests run as root).
#include <sys/resource.h>

#include <csignal>

namespace hspex_test {

// No file may grow beyond `bytes`: writing beyond fails with EFBIG instead of raising SIGXFSZ. Both are
// restored when the object goes.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &previous);
        previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit const limited{bytes, previous.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previous_handler);
    }
    file_size_limit(file_size_limit const&) = delete;
    file_size_limit& operator=(file_size_limit const&) = delete;

private:
    rlimit previous{};
    void (*previous_handler)(int) = SIG_DFL;
};

}  // namespace hspex_test
