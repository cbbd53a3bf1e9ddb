#include "vexlar/common/event_queue.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/threads/thread.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/tools.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vexlar::common {

struct event_queue::pimpl {
    struct registration {
        unsigned long id;
        std::shared_ptr<wrapper_t const> wrapper;
    };

    std::size_t const capacity;

    threads::mutex events_mutex;
    threads::condition_variable condition;
    std::deque<std::shared_ptr<event_base>> events;
    std::uint64_t dropped = 0;
    std::uint64_t unreported_drops = 0;
    bool stopping = false;

    threads::mutex callbacks_mutex;
    unsigned long next_id = 1;
    std::vector<registration> callbacks;
    // Whether an event is being handed to the callbacks, and how many have been, so that unregistering can wait
    // for the delivery under way to end. No lock is held while the callbacks run.
    bool delivering = false;
    std::uint64_t deliveries = 0;
    threads::condition_variable delivered;
    threads::thread delivery;

    explicit pimpl(std::size_t capacity) : capacity(std::max<std::size_t>(capacity, 1)) {}

    void deliver_until_stopped() {
        detail::setOwnThreadNameInternal("EventDelivery");
        threads::this_thread_delivers();  // the event callbacks run here, and nothing of the library waits for them
        while (true) {
            std::shared_ptr<event_base> event;
            std::uint64_t drops = 0;
            {
                std::unique_lock lock(events_mutex);
                condition.wait(lock, [&] { return stopping || !events.empty(); });
                if (stopping) return;
                event = std::move(events.front());
                events.pop_front();
                drops = std::exchange(unreported_drops, 0);
            }
            if (drops > 0)
                log_warning(format_t(translate("Event queue full: {1} events dropped.")) % drops, "hspex_libs");
            for (auto const& callback : begin_delivery()) {
                threads::lock_audit::application_call("run an event callback");
                try {
                    (*callback.wrapper)(callback.id, event);
                } catch (...) {
                    exception_handler(translate("An event callback failed."), level::error, false, "hspex_libs");
                }
            }
            end_delivery();
        }
    }

    // The callbacks registered as the delivery of an event begins.
    std::vector<registration> begin_delivery() {
        std::lock_guard lock(callbacks_mutex);
        delivering = true;
        return callbacks;
    }

    void end_delivery() {
        {
            std::lock_guard lock(callbacks_mutex);
            delivering = false;
            ++deliveries;
        }
        delivered.notify_all();
    }
};

event_queue::event_queue(std::size_t capacity) : impl(std::make_unique<pimpl>(capacity)) {
    impl->delivery = threads::thread([this] { impl->deliver_until_stopped(); });
}

event_queue::~event_queue() {
    {
        std::lock_guard lock(impl->events_mutex);
        impl->stopping = true;
    }
    impl->condition.notify_all();
    impl->delivery.join();
}

void event_queue::post(std::shared_ptr<event_base> event) {
    {
        std::lock_guard lock(impl->events_mutex);
        if (impl->events.size() >= impl->capacity) {
            impl->events.pop_front();
            ++impl->dropped;
            ++impl->unreported_drops;
        }
        impl->events.push_back(std::move(event));
    }
    impl->condition.notify_one();
}

unsigned long event_queue::add_callback(wrapper_t&& wrapper) {
    std::lock_guard lock(impl->callbacks_mutex);
    unsigned long const id = impl->next_id++;
    impl->callbacks.push_back({id, std::make_shared<wrapper_t const>(std::move(wrapper))});
    return id;
}

void event_queue::unregister_external_callback(unsigned long id) {
    std::unique_lock lock(impl->callbacks_mutex);
    std::erase_if(impl->callbacks, [id](auto const& callback) { return callback.id == id; });
    // Wait for a delivery in progress, which may still be calling it; inside a callback that would deadlock.
    if (!impl->delivering || std::this_thread::get_id() == impl->delivery.get_id()) return;
    auto const under_way = impl->deliveries;
    impl->delivered.wait(lock, [&] { return impl->deliveries != under_way; });
}

std::uint64_t event_queue::dropped_count() const {
    std::lock_guard lock(impl->events_mutex);
    return impl->dropped;
}

}  // namespace vexlar::common

namespace vexlar {

// Immortal: library threads post events while the process exits, and its delivery thread is never stopped.
common::event_queue& get_event_queue() {
    static threads::immortal<common::event_queue> queue;
    return *queue;
}

}  // namespace vexlar
