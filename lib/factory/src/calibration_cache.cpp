/*
 * Loads calibrations from a directory, a named file or stored bytes and makes requests for the
 * same content share one object. Each route ends in a text, an optional delta text and an identity
 * hashed from both, from which a Calibration is built. Only then does check_if_valid_in_cache look
 * the identity up under the lock and return either the living object or the new one. The identity
 * is known only after reading, so a cache hit saves no loading; it ensures sharing.
 */
#include "vexlar/factory/calibration_cache.hpp"

#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/factory/annotation_file.hpp"
#include "vexlar/factory/calibration.hpp"
#include "vexlar/factory/calibration_decryption.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

// Has to stand before md5.h: the namespace CryptoPP::Weak, through which unique_id names MD5, is
// declared only when this is set.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>

#include <pugixml.hpp>

namespace vexlar::factory {
namespace fs = std::filesystem;

namespace {

constexpr char const* channel = "hspex_libs";

// Binary mode keeps the bytes exactly as they are on disk, which the hash of a plain calibration
// depends on. A file that cannot be opened reads as empty and raises nothing.
std::string read_whole(fs::path const& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

// A path in its quoted form, as messages show paths; bytes that are no UTF-8 are shown as U+FFFD.
std::wstring quoted(fs::path const& path) {
    std::ostringstream text;
    text << path;
    return to_valid_wstr(text.str());
}

// Runs a route that reads the file system; the system's refusals (a name too long, a folder that may not be
// read) name the path and the reason instead of passing on as they are.
template <class Route>
std::shared_ptr<Calibration> naming_file_system_failures(Route&& route) {
    // Only filesystem_error is translated; other exceptions pass through untouched. The wrapper
    // sits outside logging_failure, so a refusal during loading is logged in its original form
    // first and translated afterwards.
    try {
        return route();
    } catch (fs::filesystem_error const& error) {
        throw common::exception_filesystem(
            to_wmsg(get_msgid(format_t(translate("The calibration cannot be read ({1}): {2}")) %
                              to_valid_wstr(error.code().message()) % quoted(error.path1()))),
            1);
    }
}

// A missing attribute gives no key, while an attribute with an empty value gives an empty key,
// which still counts as present. Text that does not parse, such as the empty result of a failed
// decryption, also gives no key; the error is left to the Calibration constructor.
std::optional<std::string> get_annotation_key(std::string const& init_text) {
    pugi::xml_document document;
    if (!document.load_buffer(init_text.data(), init_text.size())) return std::nullopt;
    auto const attribute = document.select_node("/configuration").node().attribute("annotation_key");
    if (!attribute) return std::nullopt;
    return std::string(attribute.value());
}

// Runs a loading route; a failure is logged as a failed load and passed on unchanged.
template <class Route>
std::shared_ptr<Calibration> logging_failure(Route&& route) {
    try {
        return route();
    } catch (std::exception const&) {
        common::exception_handler(translate("Could not load calibration"), common::level::error, false, channel);
        throw;
    }
}

// "init_", the MD5 digest of the init text followed by the delta text (when loaded) in lower-case hexadecimal,
// and the source's extension. The digest counts the length in 64 bits, so texts of 4 GiB and more hash right.
std::string unique_id(std::string const& init_text, std::optional<std::string> const& delta_text,
                      std::string const& extension) {
    // The two texts are hashed as one run of bytes: init text "ab" with delta "c" hashes like
    // "abc" and gives "init_900150983cd24fb0d6963f7d28e17f72.xml" for a plain source. Changing the
    // order or the format would change identities that existing file names are compared with.
    CryptoPP::Weak::MD5 md5;
    md5.Update(reinterpret_cast<CryptoPP::byte const*>(init_text.data()), init_text.size());
    if (delta_text) md5.Update(reinterpret_cast<CryptoPP::byte const*>(delta_text->data()), delta_text->size());
    CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    md5.Final(digest);
    std::string hex;
    // The source pumps everything through in its constructor, so `hex` is complete on the next
    // line. Each filter owns the one attached to it, which is why the objects made with new are
    // not deleted here.
    CryptoPP::ArraySource(digest, sizeof digest, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), false));
    return "init_" + hex + extension;
}

}  // namespace

struct CalibrationCache::pimpl {
    // Weak pointers, so the cache keeps no calibration alive. An expired entry stays until the
    // same identity is stored again and overwrites it.
    std::map<std::string, std::weak_ptr<Calibration>> calibrations;
    threads::mutex mutex;

    // Needs a non-null, fully built calibration. When two threads load the same content at once,
    // the first to take the lock stores its object and the second gets that one back. The surplus
    // object belongs to the parameter, which outlives the lock, so its destructor does not run
    // under the mutex. The object returned keeps the path it was first loaded from, even if this
    // request named another folder.
    std::shared_ptr<Calibration> check_if_valid_in_cache(std::shared_ptr<Calibration> calibration) {
        auto const id = calibration->getUniqueId();
        std::lock_guard const lock(mutex);
        auto& entry = calibrations[id];
        if (auto living = entry.lock()) return living;
        entry = calibration;
        return calibration;
    }

    static std::shared_ptr<Calibration> load_from_factory_directory(fs::path const& path) {
        // Links are followed, and a missing path gives a status of its own instead of an
        // exception, so it falls through to the error at the end.
        auto const status = fs::status(path);
        if (fs::is_directory(status))
            return logging_failure([&] { return load_from_directory_with_filename(path, "init"); });
        // Only the folder and the base name of the file are passed on, and the loader chooses the
        // extension again: for "/cal/init_ab.xml" it looks for "init_ab" in "/cal" and takes
        // "init_ab.daq" if that lies beside it.
        if (fs::is_regular_file(status))
            return logging_failure(
                [&] { return load_from_directory_with_filename(path.parent_path(), path.stem().string()); });
        throw common::exception_file_not_found(translate("Factory directory could not be located."), 1);
    }

    static std::shared_ptr<Calibration> load_from_measurement_path_legacy(std::string const& name,
                                                                          fs::path const& directory) {
        fs::path found;
        // The search reports its failure as a filesystem_error. It is caught here so that the
        // caller gets a file-not-found error with a hint, not the general message of the outer
        // wrapper.
        try {
            found = data::find_calib_file_path(name, directory);
        } catch (fs::filesystem_error const& error) {
            log_debug(format_t(translate("Could not locate factory file '{1}' from directory '{2}'!")) %
                          quoted(error.path1()) % quoted(error.path2()),
                      channel);
            throw common::exception_file_not_found(
                translate("Factory context could not be located. Missing \"Calibration\" directory?"), 1);
        }
        // Cuts off the last four characters as the extension: "init_ab.daq" becomes "init_ab". A
        // shorter name is kept whole, as the subtraction would wrap around. The path found
        // supplies only the folder.
        std::string const base = name.size() < 4 ? name : name.substr(0, name.size() - 4);
        return logging_failure([&] { return load_from_directory_with_filename(found.parent_path(), base); });
    }

    // Picks the files for one base name, decrypts where needed, adds the delta and computes the
    // identity. The encrypted form wins over the plain one when both exist.
    static std::shared_ptr<Calibration> load_from_directory_with_filename(fs::path const& directory,
                                                                          std::string const& name) {
        log_debug("calibration::discover calibration from directory");
        if (!fs::exists(directory))
            throw common::exception_file_not_found(translate("Directory could not be located."), 1);
        fs::path const encrypted = directory / (name + ".daq");
        fs::path const plain = directory / (name + ".xml");
        fs::path const delta = directory / (name + ".dac");
        bool const use_encrypted = fs::exists(encrypted);
        if (use_encrypted && fs::exists(plain)) {
            log_warning(translate("Multiple calibrations detected. Selecting 'init.daq'"), channel);
        } else if (!use_encrypted && !fs::exists(plain)) {
            throw common::exception_file_not_found(
                to_wmsg(get_msgid(format_t(translate("Factory file not found in directory {1}")) %
                                  to_valid_wstr(directory.string()))),
                1);
        }
        log_debug("calibration::opening file(s)");
        fs::path const file = use_encrypted ? encrypted : plain;
        // A folder or pipe may carry the right name and pass the existence test; reading it would
        // give nothing or could block.
        if (!fs::is_regular_file(file))
            throw common::exception_file_not_found(
                to_wmsg(
                    get_msgid(format_t(translate("The calibration file {1} is not a regular file.")) % quoted(file))),
                1);
        // A plain calibration keeps its own bytes as its stored form, so a saved measurement can rebuild it.
        std::string const stored_init = read_whole(file);
        // The stored form and the text differ only for an encrypted file. If decryption fails the
        // text is empty, and the load goes on until the Calibration constructor refuses it.
        std::string const init_text = use_encrypted ? decrypt_file(file) : stored_init;

        std::optional<std::string> delta_text;
        std::optional<std::string> stored_delta;
        // A delta file takes effect only if the init text carries an annotation key; otherwise it
        // is ignored and does not enter the hash.
        if (auto const key = get_annotation_key(init_text); key && fs::exists(delta)) {
            log_info(translate("Loading delta file."), channel);
            delta_text = decrypt_annotation_file(delta, *key);
            stored_delta = read_whole(delta);
        }

        log_debug("calibration::verify checksum");
        // Hashes the decrypted text, not the file's bytes, so the same text encrypted anew keeps
        // its identity. The extension is part of it, so the plain and encrypted forms of one text
        // are separate cache entries.
        std::string const id = unique_id(init_text, delta_text, use_encrypted ? ".daq" : ".xml");
        std::string const file_name = file.filename().string();
        log_debug("Loaded calib file: " + file_name + " as UID: " + id);
        // An underscore marks a name that carries a hash, so plain "init" is not checked. A
        // mismatch is only logged: the calibration is still loaded, under the computed identity
        // and with the real file's path.
        if (name.find('_') != std::string::npos && id != file_name)
            log_error(format_t(translate("Failed hash validation of calibration file!\nIf the measurement is older "
                                         "(before 2022) and you are sure the calibration is the correct file, export "
                                         "the measurement using the option 'Force calibration' (GUI) or '{1}' "
                                         "(CLI).")) %
                          L"--factory_dir_recalib",
                      channel);
        return std::make_shared<Calibration>(init_text, stored_init, id, directory / file_name, true,
                                             std::move(stored_delta), delta_text);
    }

    static std::shared_ptr<Calibration> load_from_encrypted_string(std::string const& stored,
                                                                   std::optional<std::string> const& stored_delta) {
        return logging_failure([&] {
            // An empty result tells plain bytes from encrypted ones. Bytes that are neither also
            // take the plain branch and are refused when the Calibration constructor parses them.
            std::string init_text = decrypt_string(stored);
            bool const encrypted = !init_text.empty();
            if (!encrypted) {
                log_warning(translate("Using debug-mode factory calibration."), channel);
                init_text = stored;
            }
            std::optional<std::string> delta_text;
            if (auto const key = get_annotation_key(init_text); key && stored_delta) {
                log_info(translate("Loading delta file."), channel);
                delta_text = decrypt_annotation_blob(*stored_delta, *key);
            }
            // Computed as for files, so stored bytes and the file they came from share one object
            // while it lives. With no file behind the bytes, the identity also serves as the path.
            std::string const id = unique_id(init_text, delta_text, encrypted ? ".daq" : ".xml");
            // Plain bytes stay the stored form too, and the stored delta is handed on as it came.
            return std::make_shared<Calibration>(init_text, stored, id, fs::path(id), true, stored_delta, delta_text);
        });
    }
};

CalibrationCache::CalibrationCache() : impl(std::make_unique<pimpl>()) { log_debug("Product Cache created"); }

CalibrationCache::~CalibrationCache() = default;

CalibrationCache& CalibrationCache::get_instance() {
    // Immortal: library threads look calibrations up while the process exits.
    static threads::immortal<CalibrationCache> instance;
    return *instance;
}

std::shared_ptr<Calibration> CalibrationCache::get_Calibration(fs::path path) {
    // The load, as the argument, is finished before the cache takes its lock, so a slow disk does
    // not hold up other threads.
    return impl->check_if_valid_in_cache(
        naming_file_system_failures([&] { return pimpl::load_from_factory_directory(path); }));
}

std::shared_ptr<Calibration> CalibrationCache::get_Calibration(std::string name, fs::path directory) {
    return impl->check_if_valid_in_cache(
        naming_file_system_failures([&] { return pimpl::load_from_measurement_path_legacy(name, directory); }));
}

std::shared_ptr<Calibration> CalibrationCache::get_Calibration(std::string const& stored,
                                                               std::optional<std::string> const& stored_delta) {
    // No file system wrapper is needed, since this route works on bytes in memory.
    return impl->check_if_valid_in_cache(pimpl::load_from_encrypted_string(stored, stored_delta));
}

}  // namespace vexlar::factory
