/*
 * Turns calibration chunks into OpenCV storages. load_encoded_via_file strips blanks from the
 * node's text, decodes the Base64, inflates and checks the result, writes it to a private
 * temporary file and lets OpenCV parse that. load_xml takes the shorter way, handing a plain XML
 * node to OpenCV in memory. Damaged chunks are refused with an exception naming the chunk before
 * OpenCV sees them. read_version and log_incompatible_version serve the loaders that interpret the
 * storages.
 */
#include "vexlar/baltora_common/file_storage_wrapper.hpp"

#include "vexlar/common/base64.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string_view>

#include <pugixml.hpp>
#include <zlib.h>

namespace vexlar::baltora_common {
namespace {

namespace fs = std::filesystem;

// Far above the largest storage a calibration holds (a sensor-sized map as text: tens of MiB), far below
// what a few KiB of deflate stream can claim.
constexpr std::size_t max_chunk_text = std::size_t{256} << 20;

// The name is taken from the calibration's XML and may hold any bytes, hence to_valid_wstr; the
// reason is put together in this code.
[[noreturn]] void refuse_chunk(std::string const& name, std::string const& reason) {
    throw common::exception_corrupted_calibration(
        to_wmsg(get_msgid(format_t(translate("The calibration chunk '{1}' is damaged: {2}.")) % to_valid_wstr(name) %
                          to_wstr(reason))),
        1);
}

// A gzip stream inflated whole: its check sum and length are verified, and nothing may follow it.
std::string inflate_gzip(std::vector<unsigned char> const& bytes, std::string const& name) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer, and so check the
    // trailer's check sum and length.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    // Frees zlib's state on each way out, including the exceptions thrown inside the loop.
    std::unique_ptr<z_stream, int (*)(z_stream*)> const end(&stream, &inflateEnd);
    std::string text;
    std::array<char, 1 << 16> buffer;
    std::size_t offered = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // avail_in is a 32-bit count on common platforms, so input is offered in slices of at most
        // 1 GiB. A new slice is offered only once the previous one is used up.
        if (stream.avail_in == 0 && offered < bytes.size()) {
            std::size_t const offer = std::min<std::size_t>(bytes.size() - offered, 1u << 30);
            stream.next_in = const_cast<Bytef*>(bytes.data() + offered);
            stream.avail_in = static_cast<uInt>(offer);
            offered += offer;
        }
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_STREAM_ERROR)
            refuse_chunk(name,
                         std::string("its gzip stream is invalid (") + (stream.msg ? stream.msg : "no reason") + ")");
        // A buffer error alone is not fatal; it means that no progress was possible in this call.
        // With no input left to offer, it means the stream was cut, and without this test the loop
        // would not end.
        if (status == Z_BUF_ERROR && stream.avail_in == 0 && offered == bytes.size())
            refuse_chunk(name, "its gzip stream ends early");
        std::size_t const produced = buffer.size() - stream.avail_out;
        // Tested before appending, so the text does not grow past the limit. One round adds at
        // most 65536 bytes, the size of the buffer.
        if (text.size() + produced > max_chunk_text)
            refuse_chunk(name, "it inflates to more than " + std::to_string(max_chunk_text) + " bytes");
        text.append(buffer.data(), produced);
    }
    // Bytes left in the current slice, or slices not yet offered, both mean data after the end of
    // the stream.
    if (stream.avail_in != 0 || offered != bytes.size()) refuse_chunk(name, "bytes follow its gzip stream");
    return text;
}

// The storage document a chunk carries, gzip-compressed or not, checked before OpenCV's parser sees it: that
// parser reads past the end of a cut text.
std::string checked_chunk_text(std::vector<unsigned char> const& bytes, std::string const& name) {
    // The two bytes 1f 8b open every gzip stream. The size test comes first so that shorter input
    // is not indexed.
    bool const gzip = bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
    std::string text = gzip ? inflate_gzip(bytes, name) : std::string(bytes.begin(), bytes.end());
    pugi::xml_document document;
    // load_buffer parses a copy of its own, so the text returned below is unchanged.
    pugi::xml_parse_result const parsed = document.load_buffer(text.data(), text.size());
    if (!parsed) refuse_chunk(name, std::string("its text is no XML document (") + parsed.description() + ")");
    if (std::string_view(document.document_element().name()) != "opencv_storage")
        refuse_chunk(name, "its document is no OpenCV storage");
    return text;
}

// 19 random digits and ".xml.gz"; OpenCV picks gzip XML by the ending. The file holds the chunk's checked,
// already inflated text, which OpenCV's gzip reader takes as it is: the chunk is inflated only once.
std::string draw_file_name() {
    // The generator is seeded once, on first use, and then shared by all threads; the mutex guards
    // its state while the digits are drawn. Names may still collide, which chunk_file handles.
    static threads::mutex mutex;
    static std::mt19937 generator = [] {
        std::random_device device;
        auto const seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        auto const microseconds =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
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
    // An interrupted open is tried again with the same name, an existing name leads to a new draw,
    // and other errors end in fail(). O_EXCL makes the existence test and the creation one step,
    // and mode 0600 limits access to the owner.
    explicit chunk_file(std::string const& bytes) {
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
        // close stands first in the condition so that the descriptor is released even after a
        // failed write. Its own failure counts as a failed write.
        written = ::close(descriptor) == 0 && written;
        if (!written) {
            // The destructor does not run for an object whose constructor throws, so the file is
            // removed by hand, and before fail() clears the path.
            std::error_code ignored;
            fs::remove(path, ignored);
            fail();
        }
    }
    ~chunk_file() {
        // The error_code overload does not throw on file system errors, as a destructor requires.
        // An empty path means remove() has already run.
        std::error_code ignored;
        if (!path.empty()) fs::remove(path, ignored);
    }
    chunk_file(chunk_file const&) = delete;
    chunk_file& operator=(chunk_file const&) = delete;

    // Removes the file, letting the file system's error pass.
    void remove() {
        log_debug("clean up cache file " + path.string());
        // The path is emptied first, so if the removal throws, the destructor does not try again.
        fs::path const removing = std::exchange(path, {});
        fs::remove(removing);
    }

    fs::path path;

private:
    static bool write_all(int descriptor, std::string const& bytes) {
        std::size_t done = 0;
        // write may take fewer bytes than offered: if 4 of 10 are taken, the next call offers the
        // remaining 6. A result of 0 counts as failure, since repeating it could loop forever.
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
    // Serves error messages only; pugixml yields an empty string if the parent or its attribute is
    // absent.
    std::string const name = node.parent().attribute("id").value();
    chunk_file file(checked_chunk_text(common::base64_decode(text), name.empty() ? "unnamed" : name));
    log_debug("parse cache file " + file.path.string());
    // OpenCV parses the whole document on opening, so the file can go before the storage is used.
    // If this line throws, the destructor of file removes it.
    auto storage = std::make_unique<cv::FileStorage>(file.path.string(), cv::FileStorage::READ, std::string());
    file.remove();
    return storage;
}

// No temporary file is needed here. The declaration is put in front because OpenCV's XML parser
// expects the text to begin with it.
std::unique_ptr<cv::FileStorage> load_xml(pugi::xml_node const& node) {
    std::string const text = "<?xml version=\"1.0\"?>" + common::pugixml::node_to_string(node);
    return std::make_unique<cv::FileStorage>(
        text, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_XML, std::string());
}

// A storage without a version gives an empty string, which matches none of the versions the
// loaders accept.
std::string read_version(cv::FileStorage const& storage) {
    std::string version;
    storage["version"] >> version;
    return version;
}

// Only logs; whether to throw or carry on is left to the caller. The found version comes from the
// storage and so passes through to_valid_wstr.
void log_incompatible_version(std::string const& expected, std::string const& found) {
    log_fatal(format_t(translate("Incompatible calibration data chunk. Expected: '{1}' got '{2}'.")) %
                  to_wstr(expected) % to_valid_wstr(found),
              "hspex_libs");
}

}  // namespace vexlar::baltora_common
