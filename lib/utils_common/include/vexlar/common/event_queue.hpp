#pragma once
// Events that the library raises (dropped frames, ...) and the process-wide queue that hands them to the
// callbacks applications register for kinds of events.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace vexlar::acquisition {
class GenericAcquisitionContext;
}

namespace vexlar::common {

class event_base {
public:
    virtual ~event_base() = default;
};

// An event that applications may receive.
class public_event : public event_base {};

class acquisition_event : public public_event {
public:
    // The acquisition the event concerns; empty when the raiser does not know it. Not owning, so that an
    // event kept by an application never keeps an acquisition alive nor points at a freed one.
    std::weak_ptr<acquisition::GenericAcquisitionContext> acquisition_context;
};

class processing_event : public public_event {};

class component_event : public acquisition_event {
public:
    explicit component_event(std::string name) : name(std::move(name)) {}

    std::string name;  // the component (camera) concerned
};

class dropped_frame_event : public component_event {
public:
    // A frame number of -1 (no number known) becomes all bits set.
    template <std::integral Frame>
    dropped_frame_event(std::string name, Frame frame)
        : component_event(std::move(name)), frame_id(static_cast<std::uint64_t>(frame)) {}

    std::uint64_t frame_id;
};

// Raised events wait in a bounded queue (when full, the oldest is dropped and the drops are counted and
// logged) until the queue's delivery thread hands each, in raising order, to every registered callback
// whose kind matches, and then forgets it. Callbacks run on that thread without any lock of the queue held,
// so they may register and unregister. Every member may be called from any thread.
class event_queue {
public:
    static constexpr std::size_t default_capacity = 1024;

    explicit event_queue(std::size_t capacity = default_capacity);
    // Stops delivery; events not yet delivered are dropped.
    ~event_queue();
    event_queue(event_queue const&) = delete;
    event_queue& operator=(event_queue const&) = delete;

    template <class E, class... Args>
    void raise(Args&&... args) {
        post(std::make_shared<E>(std::forward<Args>(args)...));
    }

    // The callback receives its registration id and every delivered event of kind E (or derived from it).
    // Ids start at 1 and are never reused by a queue.
    template <class E>
    unsigned long register_external_callback(std::function<void(unsigned long, std::shared_ptr<E>)>&& callback) {
        return add_callback(
            [callback = std::move(callback)](unsigned long id, std::shared_ptr<event_base> const& event) {
                if (auto typed = std::dynamic_pointer_cast<E>(event)) callback(id, std::move(typed));
            });
    }

    // After it returns the callback is not called again (unless called from inside a callback, where the
    // delivery of the current event to it may still follow). An unknown id is ignored.
    void unregister_external_callback(unsigned long id);

    // Events dropped so far because the queue was full.
    std::uint64_t dropped_count() const;

private:
    using wrapper_t = std::function<void(unsigned long, std::shared_ptr<event_base> const&)>;

    void post(std::shared_ptr<event_base> event);
    unsigned long add_callback(wrapper_t&& wrapper);

    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::common

namespace vexlar {
// The process-wide queue, made at the first call.
common::event_queue& get_event_queue();
}  // namespace vexlar
