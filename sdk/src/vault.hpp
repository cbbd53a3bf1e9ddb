#pragma once
// The handle store of one kind of object: int handles counting from 1, never issued twice.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/locked_type.hpp"
#include "vexlar/common/translate.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <memory>

namespace vexlar::sdk {

// Used only through the accessors of its locked_type, that is with the store's lock held.
template <class T>
struct vault_mgr {
    std::map<int, T> elements;
    int next_id = 1;

    T get(int id) const { return at(id); }

    // The element in place, for a caller that copies only part of it; valid while the store's lock is held.
    T const& at(int id) const {
        auto const found = elements.find(id);
        if (found == elements.end()) throw common::exception_invalid_argument(translate("Element does not exist."), 1);
        return found->second;
    }

    // Refuses to add once every positive int has been issued, rather than wrap around to reused ids.
    int add(T element) {
        if (next_id == std::numeric_limits<int>::max())
            throw common::exception_invalid_state(translate("No more handles can be issued."), 1);
        int const id = next_id;
        elements.emplace(id, std::move(element));
        ++next_id;
        return id;
    }

    // Hands the removed element out, so that the caller destroys it after releasing the store's lock: its
    // destructor may log or raise events whose callbacks use this store. An unknown id gives an empty element.
    T take(int id) {
        T removed{};
        if (auto found = elements.find(id); found != elements.end()) {
            removed = std::move(found->second);
            elements.erase(found);
        }
        return removed;
    }
};

template <class T>
using vault = common::locked_type<vault_mgr<T>>;

// The global handle of a store: read and released atomically, so that a call that copied it keeps the
// store alive until it has finished, even while shut-down releases it.
template <class T>
class vault_handle {
public:
    vault_handle() : current(vault<T>::make_shared()) {}

    // The store, or exception_invalid_argument once shut-down has released it.
    std::shared_ptr<vault<T>> load() const {
        auto store = current.load();
        if (!store) throw common::exception_invalid_argument(translate("The library has been shut down."), 1);
        return store;
    }

    void release() { current.store(nullptr); }

private:
    std::atomic<std::shared_ptr<vault<T>>> current;
};

// The three uses of a store by a C function; each holds the store's lock for one map operation only.
template <class T>
T vault_get(vault_handle<T> const& store, int id) {
    return store.load()->get_accessor()->get(id);
}

template <class T>
int vault_add(vault_handle<T>& store, T element) {
    return store.load()->get_mutable_accessor()->add(std::move(element));
}

// Sets the caller's handle to 0 after the element was removed; 0 and unknown handles are ignored. The element
// is destroyed once the store is unlocked.
template <class T>
void vault_free(vault_handle<T>& store, int& id) {
    if (id != 0) {
        T const removed = store.load()->get_mutable_accessor()->take(id);
    }
    id = 0;
}

}  // namespace vexlar::sdk
