#include "vexlar/baltora_common/file_storage_wrapper.hpp"

#include "vexlar/common/base64.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>

#include <pugixml.hpp>

namespace vexlar::baltora_common {
namespace {

namespace fs = std::filesystem;

// 19 random digits and ".xml.gz"; OpenCV picks gzip XML by the ending.
std::string draw_file_name() {
    static std::mutex mutex;
    static std::mt19937 generator = [] {
        std::random_device device;
        auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        auto const microseconds = std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
        std::uint64_t const seed = device() ^ static_cast<std::uint64_t>(seconds + microseconds);
        return std::mt19937(static_cast<std::mt19937::result_type>(seed));
    }();
    std::string name(19, '0');
    std::lock_guard const lock(mutex);
    for (char& digit : name) digit = static_cast<char>('0' + generator() % 10);
    return name + ".xml.gz";
}

// The chunk may come from a decrypted calibration: only this process may read the file, it is never a file
// or link that was there before, and it goes on every path out.
class chunk_file {
public:
    explicit chunk_file(std::vector<unsigned char> const& bytes) {
        fs::path const directory = fs::temp_directory_path();
        int descriptor;
        do {
            path = directory / draw_file_name();
            log_debug("write cache file " + path.string());
            do {
                descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            } while (descriptor < 0 && errno == EINTR);
        } while (descriptor < 0 && errno == EEXIST);
        if (descriptor < 0) fail();
        bool written = write_all(descriptor, bytes);
        written = ::close(descriptor) == 0 && written;
        if (!written) {
            std::error_code ignored;
            fs::remove(path, ignored);
            fail();
        }
    }
    ~chunk_file() {
        std::error_code ignored;
        if (!path.empty()) fs::remove(path, ignored);
    }
    chunk_file(chunk_file const&) = delete;
    chunk_file& operator=(chunk_file const&) = delete;

    // Removes the file, letting the file system's error pass.
    void remove() {
        log_debug("clean up cache file " + path.string());
        fs::path const removing = std::exchange(path, {});
        fs::remove(removing);
    }

    fs::path path;

private:
    static bool write_all(int descriptor, std::vector<unsigned char> const& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            auto const count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return false;
            done += static_cast<std::size_t>(count);
        }
        return true;
    }
    [[noreturn]] void fail() {
        path.clear();
        log_debug("could not write temporary calibration file");
        throw common::exception_file_not_found(translate("file not found exception"), 1);
    }
};

}  // namespace

std::unique_ptr<cv::FileStorage> load_encoded_via_file(pugi::xml_node const& node) {
    log_debug("prepare deserial. large payload data");
    std::string text = common::pugixml::node_to_string(node);
    for (char const blank : {'\r', '\n', ' ', '\t'}) std::erase(text, blank);
    chunk_file file(common::base64_decode(text));
    log_debug("parse cache file " + file.path.string());
    auto storage = std::make_unique<cv::FileStorage>(file.path.string(), cv::FileStorage::READ, std::string());
    file.remove();
    return storage;
}

std::unique_ptr<cv::FileStorage> load_xml(pugi::xml_node const& node) {
    std::string const text = "<?xml version=\"1.0\"?>" + common::pugixml::node_to_string(node);
    return std::make_unique<cv::FileStorage>(
        text, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_XML, std::string());
}

std::string read_version(cv::FileStorage const& storage) {
    std::string version;
    storage["version"] >> version;
    return version;
}

void log_incompatible_version(std::string const& expected, std::string const& found) {
    log_fatal(format_t(translate("Incompatible calibration data chunk. Expected: '{1}' got '{2}'.")) %
                  to_wstr(expected) % to_wstr(found),
              "hspex_libs");
}

}  // namespace vexlar::baltora_common
