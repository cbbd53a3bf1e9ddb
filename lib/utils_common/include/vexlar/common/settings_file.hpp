#pragma once
// The library's configuration: one process-wide XML document merged from every settings file of one
// directory, validated against the compiled-in settings schema, read through typed getters with the keys of
// settings_keys.hpp. Any number of threads may read at once; force_property waits for the readers.
// Nodes returned by get_property stay valid for the process but are read without the lock.
#include "vexlar/common/settings_keys.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include <pugixml.hpp>

namespace vexlar::common {

class settings_file {
public:
    // The process-wide settings, loaded at the first successful call from `directory` (empty: the user
    // settings directory). A failed load raises and is tried again at the next call; a later call naming
    // another directory gets the loaded settings and a warning.
    static settings_file& instance(std::string directory);

    // Loads the directory: files with the extension "settings" in any case, not descending.
    explicit settings_file(std::filesystem::path directory);
    ~settings_file();
    settings_file(settings_file const&) = delete;
    settings_file& operator=(settings_file const&) = delete;

    // The property element with this id below the root, or an empty node.
    pugi::xpath_node get_property(std::string id) const;

    // The property's value, or the key's default when it is missing or unreadable. Booleans read "true",
    // "yes", "on" / "false", "no", "off" and integers. T: bool, int, unsigned long; a key with a text default reads
    // a std::string.
    template <class T>
    T get(key_default<std::string_view, T> const& key) const;
    std::string get(key_default<std::string_view, std::string_view> const& key) const;
    // The same by the key text. T: bool, int, double.
    template <class T>
    T get(std::string const& id, T default_value) const;

    // The merged settings as XML text, with the values of secret keys masked.
    std::string to_string() const;

    // Overrides one property in memory (added when missing); not validated, not saved.
    void force_property(std::string const& id, std::string const& value) const;

    // Reports at debug level that a deprecated environment variable is set and which key replaces it.
    static void check_deprecated(std::string const& name, std::string const& replacement);

private:
    struct pimpl;
    std::unique_ptr<pimpl> impl;
};

}  // namespace vexlar::common
