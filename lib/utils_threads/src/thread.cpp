/*
 * Remembers for each thread what kind it is; one that was never marked counts as the application's
 * own.
 */
#include "vexlar/threads/thread.hpp"

namespace vexlar::threads {
namespace {

thread_local thread_kind kind = thread_kind::application;

}  // namespace

thread_kind this_thread_kind() noexcept { return kind; }

void this_thread_delivers() noexcept { kind = thread_kind::delivery; }

void detail::mark_library_thread() noexcept { kind = thread_kind::library; }

}  // namespace vexlar::threads
