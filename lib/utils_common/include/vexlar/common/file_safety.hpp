#pragma once
// Saving without destroying: files are written under a temporary name beside their target and take the
// target's name only once every byte is written; and the texts that tell which file failed and why.
#include "vexlar/common/translate.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vexlar::common::file_safety {

// A single plain file name: not empty, not ".", without "..", "/", "\" or NUL. Names read from a file or a
// record that are joined to a folder must stay inside it.
bool is_plain_file_name(std::string_view name);

// The path as text for a message, at most 100 bytes: whole when short, else its start, "..." and its end
// (the file name), so that a last error of 255 bytes holds the text, the path and the reason.
std::string path_text(std::filesystem::path const& path);

// "<text> (<reason>: '<path>')": a fixed text, then why and where. The reason comes before the path so that
// a last error cut to 255 bytes still holds it.
message_t with_reason(std::string const& text, std::filesystem::path const& path, std::string const& reason);

// The reason of a failed system call, from errno; `unknown` when errno is 0.
std::string errno_reason(int error_number, char const* unknown = "the data could not be written completely");
// The reason of an error code (std::filesystem).
std::string reason_of(std::errc error);

// The status of a path without raising: ENOENT and ENOTDIR give not_found without an error.
std::filesystem::file_status status_of(std::filesystem::path const& path, std::error_code& error);

// Why `path` cannot be read as a file (missing, a directory, a name too long, ...); empty for a regular file.
std::string not_a_file_reason(std::filesystem::path const& path);

// Creates `path` new and empty, never over anything that is there: the descriptor (read and write, closed on
// exec), or -1 with errno set (EEXIST when the name is taken).
[[nodiscard]] int create_exclusive(std::filesystem::path const& path);

// "<file name>.tmp-<16 hex digits>": the name of a temporary file beside `target` (".tmp-<digits>-" and the
// start of the file name when the whole would be too long a file name).
std::filesystem::path temporary_name(std::filesystem::path const& target, std::string const& token);
// A random token of 16 lower-case hexadecimal digits.
std::string random_token();

// A file created new (exclusive) under a temporary name beside its target. It takes the target's name with
// publish(); until then the destructor removes it (every failure path, exceptions included).
class temporary_file {
public:
    // Creates the file. On failure: exception_filesystem with `open_failure` and the reason.
    temporary_file(std::filesystem::path target, std::string const& open_failure);
    ~temporary_file();
    temporary_file(temporary_file const&) = delete;
    temporary_file& operator=(temporary_file const&) = delete;

    std::filesystem::path const& path() const { return temporary; }
    std::filesystem::path const& target() const { return final_path; }

    // Writes everything, retrying short writes; exception_filesystem with `write_failure` and the reason.
    void write_all(std::string_view bytes, std::string const& write_failure);
    // Flushes to the disk (before it replaces a file), then closes; a failure as write_all.
    void sync_and_close(bool sync, std::string const& write_failure);
    // Closes the descriptor when the file is written by other means (a stream opened on path()).
    void close_descriptor();
    // Hands the open descriptor (read and write) to the caller, who closes it.
    [[nodiscard]] int take_descriptor();

    // Gives the file its target's name. replace: over an existing file, atomically (the existing file's
    // permissions are kept); otherwise only when nothing is there. A failure raises exception_filesystem
    // with `failure` and the reason ("File exists" when the target appeared meanwhile).
    void publish(bool replace, std::string const& failure);
    // As publish, but returns 0 or the errno of the failure (EEXIST: the target appeared) instead of raising.
    [[nodiscard]] int try_publish(bool replace);
    // Forgets the file without removing it (it was published or handed on).
    void release() { removable = false; }

private:
    std::filesystem::path final_path;
    std::filesystem::path temporary;
    int descriptor = -1;
    bool removable = true;
};

// Gives `temporary` the name `target`: replacing (rename) or only when `target` is free (link, then the
// temporary name is removed). Returns 0 or the errno of the failure; EEXIST when `target` exists.
[[nodiscard]] int move_into_place(std::filesystem::path const& temporary, std::filesystem::path const& target,
                                  bool replace);

// The side files of one save: while an object lives on a thread, writeTiff on that thread writes each file
// to a temporary beside it and records it here. commit() then gives them their names; without commit, or
// with remove_created() after a later failure, what this save created is removed again.
class side_file_staging {
public:
    side_file_staging();
    ~side_file_staging();
    side_file_staging(side_file_staging const&) = delete;
    side_file_staging& operator=(side_file_staging const&) = delete;

    // The staging active on this thread, or null.
    static side_file_staging* active();
    // Creates the temporary for a side file and returns its path; raises exception_filesystem on failure.
    std::filesystem::path stage(std::filesystem::path const& target);

    // Moves every staged file onto its target, in the order written; raises exception_filesystem on failure
    // (the staged files not yet moved are removed by the destructor).
    void commit();
    // Removes the files that commit() put where nothing was before (after a later step of the save failed).
    void remove_created() noexcept;
    // The errno of the last failure of stage() or commit().
    int last_error() const { return failure; }

private:
    struct staged {
        std::filesystem::path target;
        std::filesystem::path temporary;
        bool existed = false;
        bool moved = false;
    };
    std::string token;
    std::vector<staged> files;
    side_file_staging* previous = nullptr;
    int failure = 0;
};

}  // namespace vexlar::common::file_safety
