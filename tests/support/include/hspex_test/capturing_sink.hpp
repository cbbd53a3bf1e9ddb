#pragma once
#include "vexlar/common/log.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace hspex_test {

// A log sink that keeps every message it gets (untranslated) for the test to inspect.
class capturing_sink : public vexlar::common::sink {
public:
    struct entry {
        vexlar::common::level level;
        std::string text;
        std::string channel;  // empty for plain texts

        bool operator==(entry const&) const = default;
    };

    explicit capturing_sink(std::string name = "capture") : name(std::move(name)) {}

    std::string get_name() const override { return name; }
    void log(std::string const& text, vexlar::common::level value) override;
    void log(vexlar::format_t const& format, vexlar::common::level value, std::string const& channel) override;
    void log(vexlar::message_t const& message, vexlar::common::level value, std::string const& channel) override;

    std::vector<entry> entries() const;
    std::vector<std::string> texts() const;

private:
    std::string name;
    mutable std::mutex mutex;
    std::vector<entry> captured;
};

// Registers a capturing sink with the process-wide logger for the lifetime of this object.
class scoped_capture {
public:
    explicit scoped_capture(std::string name = "capture");
    ~scoped_capture();
    scoped_capture(scoped_capture const&) = delete;
    scoped_capture& operator=(scoped_capture const&) = delete;

    capturing_sink& sink() { return *captured; }
    std::vector<std::string> texts() const { return captured->texts(); }
    // How many of the captured texts are `text`, and whether one is.
    std::size_t times_logged(std::string const& text) const {
        return static_cast<std::size_t>(std::ranges::count(texts(), text));
    }
    bool logged(std::string const& text) const { return times_logged(text) > 0; }
    std::vector<capturing_sink::entry> entries() const { return captured->entries(); }

private:
    std::string name;
    capturing_sink* captured;  // owned by the logger
};

}  // namespace hspex_test
