#pragma once
// The GPU path of a node, a display or a colour map with the CPU as its fallback: a failure on the GPU is
// logged and the same result is computed on the CPU instead.
#include <exception>
#include <string>
#include <utility>

namespace vexlar::userplugin {

// Whose GPU path failed: nodes and displays name their text form, colour maps their map name, each with its
// own pair of messages.
enum class gpu_work { node, colormap };

// Logs that the GPU path of `name` failed with `error`: at info level when there is no GPU implementation
// (exception_implementation_error), at warning level for any other failure.
void log_cpu_fallback(gpu_work work, std::string const& name, std::exception_ptr const& error);

// Returns `gpu()`; when that throws, logs the failure under `name()` (asked only then) and returns `cpu()`.
// What `cpu` throws passes on.
template <class Gpu, class Name, class Cpu>
decltype(auto) run_with_cpu_fallback(gpu_work work, Gpu&& gpu, Name&& name, Cpu&& cpu) {
    try {
        return std::forward<Gpu>(gpu)();
    } catch (...) {
        log_cpu_fallback(work, std::forward<Name>(name)(), std::current_exception());
    }
    return std::forward<Cpu>(cpu)();
}

}  // namespace vexlar::userplugin
