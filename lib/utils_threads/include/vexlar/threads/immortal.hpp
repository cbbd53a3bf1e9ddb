#pragma once
// A value of static storage duration that is constructed once and never destroyed: library threads may still
// use it while the process exits, after the statics with destructors are gone. The value lives in the wrapper's
// own storage, so that leak checkers see what it owns as reachable.
#include <new>
#include <utility>

namespace vexlar::threads {

// Usable as a function-local static (constructed on first use, thread-safe as any local static) and at
// namespace or class scope. Access is as safe across threads as T's own.
template <class T>
class immortal {
public:
    // Makes T of the arguments; a T that befriends immortal<T> may keep its constructors private.
    template <class... Args>
    requires requires(void* at, Args&&... args) { ::new (at) T(std::forward<Args>(args)...); }
    explicit immortal(Args&&... args) { ::new (static_cast<void*>(storage)) T(std::forward<Args>(args)...); }
    // For braced lists: immortal<std::map<int, int>> table({{1, 2}});
    explicit immortal(T const& value) { ::new (static_cast<void*>(storage)) T(value); }
    explicit immortal(T&& value) { ::new (static_cast<void*>(storage)) T(std::move(value)); }

    immortal(immortal const&) = delete;
    immortal& operator=(immortal const&) = delete;
    ~immortal() = default;

    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
    T const& get() const noexcept { return *std::launder(reinterpret_cast<T const*>(storage)); }
    T& operator*() noexcept { return get(); }
    T const& operator*() const noexcept { return get(); }
    T* operator->() noexcept { return &get(); }
    T const* operator->() const noexcept { return &get(); }

private:
    alignas(T) unsigned char storage[sizeof(T)];
};

}  // namespace vexlar::threads
