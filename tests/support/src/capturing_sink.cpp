/*
 * Keeps log calls in memory under a mutex until a test reads them back as copies, and ties the
 * sink's registration with the logger to the lifetime of a guard object.
 */
#include "hspex_test/capturing_sink.hpp"

#include <memory>

namespace hspex_test {

void capturing_sink::log(std::string const& text, vexlar::common::level value) {
    std::lock_guard lock(mutex);
    captured.push_back({value, text, {}});
}

void capturing_sink::log(vexlar::format_t const& format, vexlar::common::level value, std::string const& channel) {
    std::lock_guard lock(mutex);
    captured.push_back({value, vexlar::get_msgid(format), channel});
}

void capturing_sink::log(vexlar::message_t const& message, vexlar::common::level value, std::string const& channel) {
    std::lock_guard lock(mutex);
    captured.push_back({value, vexlar::get_msgid(message), channel});
}

std::vector<capturing_sink::entry> capturing_sink::entries() const {
    std::lock_guard lock(mutex);
    return captured;
}

std::vector<std::string> capturing_sink::texts() const {
    std::vector<std::string> result;
    // entries() locks and returns a copy, so the mutex isn't held while the texts are gathered.
    for (auto const& e : entries()) result.push_back(e.text);
    return result;
}

scoped_capture::scoped_capture(std::string name) : name(name) {
    auto owned = std::make_unique<capturing_sink>(std::move(name));
    // Taken before ownership passes to the logger, so the pointer is good only while the sink
    // stays registered.
    captured = owned.get();
    vexlar::get_logger().add_sink(std::move(owned));
}

scoped_capture::~scoped_capture() { vexlar::get_logger().remove_sink(name); }

}  // namespace hspex_test
