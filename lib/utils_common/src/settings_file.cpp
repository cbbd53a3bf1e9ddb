/*
 * Reads all settings files of one directory, joins their properties under a single root and
 * answers typed lookups from that tree. The first call to instance creates the shared object,
 * whose constructor runs the load; the directory is fixed from then on. Each file and then the
 * joined tree must pass the embedded schema before the tree is put in use, and a failure leaves
 * the constructor as an exception. Afterwards lookups share a lock, while force_property takes it
 * exclusively to change the tree in memory. Text meant for printing is made from a copy in which
 * secret values are masked.
 */
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/settings_file.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/environment_variable.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/file_type.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/common/literals.hpp"
#include "vexlar/common/literals_filesystem.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/version.hpp"
#include "vexlar/common/xml_validator.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace vexlar::common {

namespace impl::literals {
constexpr char settings_file_root_node[] = "settings";
threads::immortal<std::filesystem::path> const settings_dir(*literals_filesystem::user_dir / "settings");
// Built from settings_dir and therefore defined after it: objects in one unit are initialised in
// the order of their definitions.
threads::immortal<std::filesystem::path> const core_settings_file(*settings_dir / "core.settings");
}  // namespace impl::literals

namespace settings_literals = impl::literals;

namespace {

namespace keys = literals_settings_file;

// What a printed secret value shows instead of the value.
constexpr char masked_value[] = "********";

std::string empty_settings_version() {
    return version::number_text() + " build: " + version::build + " flags: " + "RELEASE " + "GPU_CUDA ";
}

// The same directory named with or without "." parts or a trailing separator compares equal.
std::filesystem::path normalised(std::filesystem::path const& directory) {
    // Works on the text of the path alone, so symbolic links are not resolved and a relative path
    // stays different from its absolute form. "/a/./b/" first becomes "/a/b/", which has no file
    // name, and its parent path is "/a/b". A root such as "/" is returned as it is.
    std::filesystem::path normal = directory.lexically_normal();
    return normal.has_filename() || normal == normal.root_path() ? normal : normal.parent_path();
}

}  // namespace

struct settings_file::pimpl {
    // Owns the nodes that root points into, so the two have to be replaced together.
    std::shared_ptr<pugi::xml_document> document;
    pugi::xml_node root;
    // The directory of the loaded files in normalised form, which instance compares with later
    // requests.
    std::filesystem::path directory;
    // Guards the tree once the object is shared. It is mutable so that const lookups can lock it.
    mutable threads::shared_mutex mutex;

    static std::shared_ptr<pugi::xml_document> make_empty_settings();
    static std::vector<std::filesystem::path> get_settings_files(std::filesystem::path directory, level missing);
    static void check_deprecated_all();
    void load(std::filesystem::path directory);

    // The root printed with secret values masked; the caller holds the lock.
    std::string masked_text_locked() const {
        // The masking is done on a copy, since changing the attributes of root would destroy the
        // real values.
        pugi::xml_document copy;
        pugi::xml_node printed = copy.append_copy(root);
        for (pugi::xml_node property : printed.children()) {
            pugi::xml_attribute const id = property.attribute(literals::pugixml::id_string);
            pugi::xml_attribute value = property.attribute(literals::pugixml::value_string);
            if (id && value && keys::is_masked(id.value())) value.set_value(masked_value);
        }
        return pugixml::node_to_string(printed);
    }

    // The caller holds the lock, and keeps it while using the result, which points into the live
    // tree. An unknown id gives an empty attribute.
    pugi::xml_attribute value_attribute_locked(std::string const& id) const {
        return pugixml::property_node(pugixml::property_by_id(pugi::xpath_node(root), id)).get_value_attribute();
    }
};

// The start of every load: a root that carries only the version and the namespace, to which the
// properties of the files are added.
std::shared_ptr<pugi::xml_document> settings_file::pimpl::make_empty_settings() {
    auto document = std::make_shared<pugi::xml_document>();
    pugi::xml_node root = document->append_child(settings_literals::settings_file_root_node);
    root.append_attribute("version").set_value(empty_settings_version().c_str());
    root.append_attribute("xmlns").set_value(library_namespace("/core/settings.xsd").c_str());
    return document;
}

// A directory that does not exist is no failure: it is logged at the level given by the caller and
// yields an empty list. An error while listing an existing directory throws.
std::vector<std::filesystem::path> settings_file::pimpl::get_settings_files(std::filesystem::path directory,
                                                                            level missing) {
    std::error_code error;
    // With an error code the check does not throw, so a directory whose status cannot be read
    // counts as not found.
    if (!std::filesystem::is_directory(directory, error)) {
        get_logger().log(format_t(translate("Required directory '{1}' not found.")) % to_valid_wstr(directory.string()),
                         missing, "hspex_libs");
        return {};
    }
    log_debug("Load settings from " + directory.string());
    if (!std::filesystem::is_directory(directory, error)) {
        log_error(format_t(translate("Invalid path to settings files: {1}.")) % to_valid_wstr(directory.string()),
                  "hspex_libs");
        throw exception_filesystem(translate("filesystem exception"), 1);
    }

    std::vector<std::filesystem::path> files;
    // The order of directory entries is unspecified, so the files, and with them the joined
    // properties, come in no fixed order.
    std::filesystem::directory_iterator entry(directory, error);
    // A failed increment sets the error and ends the loop, which is why the error is looked at
    // again below. A listing that broke off is thrown away instead of being used in part.
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        try {
            std::filesystem::path const& path = entry->path();
            bool const included = is_settings_file(path);
            if (included) files.push_back(path);
            log_debug(std::string("Searching for settings files. ") + (included ? "Including" : "Ignoring") + " '" +
                      path.string() + "'");
        } catch (std::exception const&) {
            // An entry that cannot be handled is skipped.
        }
    }
    if (error) throw exception_filesystem(translate("Failed to search settings files"), 1);
    return files;
}

// Tells users of old environment variables which setting replaces each one. The variables are only
// reported; their values do not enter the settings.
void settings_file::pimpl::check_deprecated_all() {
    std::pair<char const*, std::string_view> const deprecated[] = {
        {"VEXLARDIR", keys::overwrite_home.name},
        {"SOAPPORT", keys::gsoap_port.name},
        {"VEXLAR_GPS_PORT", keys::gps_port.name},
        {"VEXLAR_GPS_BAUD", keys::gps_baud.name},
        {"VEXLAR_GPS_DATABITS", keys::gps_databits.name},
        {"VEXLAR_GPS_STOPBITS", keys::gps_stopbits.name},
        {"VEXLAR_GPS_PARITY", keys::gps_parity.name},
        {"GPIORAWFPS", keys::gpio_raw_fps.name},
        {"GPIOREFFPS", keys::gpio_ref_fps.name},
        {"AUTOEXPMAXFPS", keys::auto_max_fps.name},
        {"SIMDATADIR", keys::simdata_directory.name},
        {"VEXLARNOVALIDINIT", keys::no_valid_init.name},
        {"SLOWFPS", keys::slow_fps.name},
    };
    for (auto const& [variable, replacement] : deprecated) check_deprecated(variable, std::string(replacement));
}

void settings_file::pimpl::load(std::filesystem::path from) {
    // Loads one at a time. The load logs: a log callback that loads settings itself (hspex_init) runs once
    // this lock is released.
    static threads::mutex loading;
    threads::callback_safe_lock<threads::mutex> const lock(loading);
    try {
        xml_validator const validator(
            {{get_embedded_ressource__settings_xsd(), get_embedded_ressource__settings_xsd_len(), "settings"}});
        // The new tree grows in a local document and reaches the members only after the last
        // check, so a failure on the way leaves them untouched.
        auto merged = make_empty_settings();
        pugi::xml_node target = merged->child(settings_literals::settings_file_root_node);

        // An installation without settings has no user settings directory: that is only worth a warning for a
        // directory the application named.
        level const missing = from == *settings_literals::settings_dir ? level::debug : level::warning;
        auto const files = get_settings_files(from, missing);
        if (files.empty()) get_logger().log(format_t(translate("No settings files found.")), missing, "hspex_libs");
        // One file that does not parse or does not fit the schema fails the whole load; it is not
        // skipped.
        for (auto const& file : files) {
            // This document lives for one round of the loop only, so its nodes have to be copied
            // into the target and cannot just be linked. The attributes of the file's own root are
            // not taken over.
            auto const loaded = pugixml::load_document(file);
            // Looked up by its plain name: a prefixed or misnamed root fails validation.
            pugi::xml_node const node = loaded->child(settings_literals::settings_file_root_node);
            if (!validator.testNode(node)) {
                log_error(format_t(translate("Schema verification failed for '{1}'.")) % to_valid_wstr(file.string()),
                          "hspex_libs");
                throw exception_parse_error(translate("parse error exception"), 1);
            }
            // Properties are put together, never replaced: one id may come from one file only.
            for (pugi::xml_node const child : node.children())
                if (!target.append_copy(child)) log_error(translate("Failed to append node."), "hspex_libs");
        }

        // Files that pass one by one can still break the schema together, so the joined tree is
        // tested as well.
        if (!validator.testNode(target))
            throw exception_parse_error(
                translate("Merged '.settings' is invalid. Clear settings directory user/settings and re-install "
                          "application."),
                1);
        // Moving the pointer leaves the document where it is in memory, so target is still a valid
        // handle for root.
        document = std::move(merged);
        root = target;
        directory = normalised(from);
        check_deprecated_all();
        // No lock is needed yet: load runs inside the constructor, before another thread can reach
        // the object. The text is printed from root, which therefore has to be set first.
        log_debug("current settings: " + masked_text_locked());
    } catch (...) {
        // The failure is reported here, then thrown on so that no object with missing settings
        // comes into being.
        exception_handler(translate("Failed to initialize settings"), level::error, false, "hspex_libs");
        throw;
    }
}

// Only the first call chooses the directory. An empty name stands for the default directory on
// that call and for whatever is loaded on later ones.
settings_file& settings_file::instance(std::string directory) {
    // Loading logs; an application callback called back before the instance is made would make it again.
    threads::callbacks_held const held;
    std::filesystem::path const requested =
        directory.empty() ? *settings_literals::settings_dir : std::filesystem::path(directory);
    // Immortal: library threads read the settings while the process exits.
    static threads::immortal<settings_file> us(requested);
    // On the call that loads, both sides are equal and nothing is logged. A later call that names
    // another directory gets a warning and the settings already loaded.
    if (!directory.empty() && normalised(requested) != us->impl->directory)
        log_warning(format_t(translate("Settings are already loaded from '{1}'; the directory '{2}' is ignored.")) %
                        to_valid_wstr(us->impl->directory.string()) % to_valid_wstr(requested.string()),
                    "hspex_libs");
    return *us;
}

settings_file::settings_file(std::filesystem::path directory) : impl(std::make_unique<pimpl>()) {
    impl->load(std::move(directory));
}

settings_file::~settings_file() = default;

pugi::xpath_node settings_file::get_property(std::string id) const {
    std::shared_lock const lock(impl->mutex);
    return pugixml::property_by_id(pugi::xpath_node(impl->root), id);
}

// The lock covers the conversion too, because the attribute still points into the tree that
// force_property may change. The result is a value of its own and can be used after the lock is
// gone.
template <class T>
T settings_file::get(std::string const& id, T default_value) const {
    std::shared_lock const lock(impl->mutex);
    return pugixml::evaluate_attribute<T>(impl->value_attribute_locked(id), std::move(default_value));
}

template <class T>
T settings_file::get(key_default<std::string_view, T> const& key) const {
    return get<T>(std::string(key.name), key.default_value);
}

// Default texts are stored as views, so this overload turns them into strings and the caller
// receives text it owns.
std::string settings_file::get(key_default<std::string_view, std::string_view> const& key) const {
    return get<std::string>(std::string(key.name), std::string(key.default_value));
}

// The template bodies are visible in this unit only. A type that other units ask for must be
// listed here, or they fail to link.
template bool settings_file::get<bool>(key_default<std::string_view, bool> const&) const;
template int settings_file::get<int>(key_default<std::string_view, int> const&) const;
template unsigned long settings_file::get<unsigned long>(key_default<std::string_view, unsigned long> const&) const;
template bool settings_file::get<bool>(std::string const&, bool) const;
template int settings_file::get<int>(std::string const&, int) const;
template double settings_file::get<double>(std::string const&, double) const;

std::string settings_file::to_string() const {
    std::shared_lock const lock(impl->mutex);
    return impl->masked_text_locked();
}

// Changes the tree in memory only, without a schema check and without writing to a file. It can be
// const because the tree lies behind the impl pointer, which does not pass constness on.
void settings_file::force_property(std::string const& id, std::string const& value) const {
    log_warning("Non productive option force_property found");
    std::unique_lock const lock(impl->mutex);
    // Searches the tree directly, since get_property would lock the mutex this thread already
    // holds.
    pugi::xml_node property = pugixml::pugi_node_get_property(impl->root, id).node();
    if (!property) {
        property = impl->root.append_child(literals::pugixml::property_string);
        property.append_attribute(literals::pugixml::id_string).set_value(id.c_str());
    }
    // Covers both a property just created and one that was loaded without a value.
    pugi::xml_attribute attribute = property.attribute(literals::pugixml::value_string);
    if (!attribute) attribute = property.append_attribute(literals::pugixml::value_string);
    attribute.set_value(value.c_str());
}

void settings_file::check_deprecated(std::string const& name, std::string const& replacement) {
    if (!environment_variable(name, "").exists()) return;
    log_debug("Detected environment variable \"" + name + "\". This environment variable is ignored. Instead set " +
              replacement + " in " + settings_literals::core_settings_file->string() +
              ". Delete this environment variable to avoid this message.");
}

}  // namespace vexlar::common
