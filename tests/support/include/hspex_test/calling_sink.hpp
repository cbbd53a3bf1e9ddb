#pragma once
// A log sink that behaves like one handing messages to an application whose callback calls back into the library.
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/log.hpp"

#include <functional>
#include <memory>
#include <string>

namespace hspex_test {

// Makes `call` for every message `text`, the way application callbacks are made: once the logging thread holds
// no lock of the library any more.
class calling_sink : public vexlar::common::sink {
public:
    calling_sink(std::string text, std::function<void()> call) : text(std::move(text)), call(std::move(call)) {}
    std::string get_name() const override { return "calling"; }
    void log(std::string const& message, vexlar::common::level) override { react(message); }
    void log(vexlar::format_t const& format, vexlar::common::level, std::string const&) override {
        react(vexlar::get_msgid(format));
    }
    void log(vexlar::message_t const& message, vexlar::common::level, std::string const&) override {
        react(vexlar::get_msgid(message));
    }

private:
    void react(std::string const& message) {
        if (message == text) vexlar::threads::call_when_unlocked(call);
    }
    std::string const text;
    std::function<void()> const call;
};

// Registers a calling sink with the process-wide logger for the lifetime of this object.
class scoped_calling_sink {
public:
    scoped_calling_sink(std::string text, std::function<void()> call) {
        vexlar::get_logger().add_sink(std::make_unique<calling_sink>(std::move(text), std::move(call)));
    }
    ~scoped_calling_sink() { vexlar::get_logger().remove_sink("calling"); }
    scoped_calling_sink(scoped_calling_sink const&) = delete;
    scoped_calling_sink& operator=(scoped_calling_sink const&) = delete;
};

}  // namespace hspex_test
