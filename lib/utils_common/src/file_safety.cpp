/*
 * Writes files so that a target name shows either its old content or the finished new one. A
 * temporary_file creates a uniquely named file beside the target, takes the bytes, is closed and
 * is then moved onto the target by publishing; if that does not happen, its destructor removes it.
 * A side_file_staging does the same for a set of files written by path: stage hands out temporary
 * names, commit moves them all, and remove_created takes back the new ones. The remaining
 * functions build names and the reasons given in error messages.
 */
#include "vexlar/common/file_safety.hpp"

#include "vexlar/common/exceptions.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace vexlar::common::file_safety {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t whole_path_limit = 100;
constexpr std::size_t path_head = 30;
constexpr std::size_t path_tail = 67;

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The innermost staging of this thread; each staging remembers the one before it, which forms a
// stack.
thread_local side_file_staging* current_staging = nullptr;

}  // namespace

// Returns the descriptor, or a negative value with the reason in errno. O_EXCL makes the call fail
// when the name is taken, even by a dangling link, so no existing file is opened or truncated.
int create_exclusive(fs::path const& path) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

bool is_plain_file_name(std::string_view name) {
    // The length 3 is given so that the NUL counts as one of the forbidden characters instead of
    // ending the list. Two dots in a row are refused anywhere, so "a..b" fails too.
    return !name.empty() && name != "." && name.find("..") == std::string_view::npos &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string path_text(fs::path const& path) {
    std::string const text = path.string();
    // Longer paths keep 30 bytes of the head and 67 of the tail, which with the three dots make
    // 100 again. Both cuts move outwards from a UTF-8 continuation byte, so no character is split
    // and the text can only get shorter.
    if (text.size() <= whole_path_limit) return text;
    std::size_t head = path_head;
    while (head > 0 && continuation_byte(text[head])) --head;
    std::size_t tail = text.size() - path_tail;
    while (tail < text.size() && continuation_byte(text[tail])) ++tail;
    return text.substr(0, head) + "..." + text.substr(tail);
}

message_t with_reason(std::string const& text, fs::path const& path, std::string const& reason) {
    return to_wmsg(text + " (" + reason + ": '" + path_text(path) + "')");
}

std::string errno_reason(int error_number, char const* unknown) {
    // Error number 0 would read as success in the system's wording, so the caller's text stands
    // in.
    if (error_number == 0) return unknown;
    return std::generic_category().message(error_number);
}

std::string reason_of(std::errc error) { return std::make_error_code(error).message(); }

fs::file_status status_of(fs::path const& path, std::error_code& error) {
    auto const status = fs::status(path, error);
    // A missing file is an answer and not a failure: the status then says not found, and error
    // stays set only when the path could not be examined.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) error.clear();
    return status;
}

// Returns an empty string for a regular file, also when a link leads to it, since status follows
// links.
std::string not_a_file_reason(fs::path const& path) {
    std::error_code error;
    auto const status = status_of(path, error);
    if (error) return error.message();
    if (!fs::exists(status)) return reason_of(std::errc::no_such_file_or_directory);
    if (fs::is_directory(status)) return reason_of(std::errc::is_a_directory);
    if (!fs::is_regular_file(status)) return "not a regular file";
    return {};
}

std::string random_token() {
    // One engine per thread, so no lock is needed. The padding to 16 digits gives every token the
    // same length.
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    return fmt::format("{:016x}", engine());
}

// The result stays in the target's directory, so that the later rename does not cross file
// systems. The suffix has 21 characters with a token from random_token: names of up to 234 bytes
// get it appended, while longer ones are cut to 233 bytes or a little less and put after the
// suffix and a dash, 255 bytes at most.
fs::path temporary_name(fs::path const& target, std::string const& token) {
    constexpr std::size_t longest_name = 255;
    std::string const suffix = ".tmp-" + token;
    std::string const name = target.filename().string();
    if (name.size() + suffix.size() <= longest_name) {
        fs::path result = target;
        result += suffix;
        return result;
    }
    std::size_t keep = longest_name - suffix.size() - 1;
    while (keep > 0 && continuation_byte(name[keep])) --keep;
    return target.parent_path() / (suffix + "-" + name.substr(0, keep));
}

// Returns 0 or the errno value. Without replace, an existing target gives EEXIST and the temporary
// file stays where it is.
int move_into_place(fs::path const& temporary, fs::path const& target, bool replace) {
    if (replace) return ::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
    // A second name for the file, made only when the target is free; then the temporary name goes.
    if (::link(temporary.c_str(), target.c_str()) == 0) {
        ::unlink(temporary.c_str());
        return 0;
    }
    if (errno == EEXIST) return EEXIST;
    // File systems without hard links.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These three errors mean that the call or its flag is not supported; any other, EEXIST
    // included, is the final answer.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as an existing target.
    if (fs::exists(fs::symlink_status(target, error))) return EEXIST;
    return ::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
}

// ---- temporary_file ---------------------------------------------------------------------------------------

temporary_file::temporary_file(fs::path target, std::string const& open_failure) : final_path(std::move(target)) {
    // Only a name that is already taken is worth another token; any other error would come back
    // with the next name as well.
    for (int attempt = 0; attempt < 8; ++attempt) {
        temporary = temporary_name(final_path, random_token());
        descriptor = create_exclusive(temporary);
        if (descriptor >= 0 || errno != EEXIST) break;
    }
    if (descriptor < 0) {
        // Saved first, because building the message may change errno.
        int const error = errno;
        removable = false;
        throw common::exception_filesystem(with_reason(open_failure, final_path, errno_reason(error)), 1);
    }
}

temporary_file::~temporary_file() {
    if (descriptor >= 0) ::close(descriptor);
    if (removable) ::unlink(temporary.c_str());
}

// write may take only part of the bytes, so the loop goes on with the rest. An interrupted call is
// repeated, and a call that writes nothing counts as a failure without an error number.
void temporary_file::write_all(std::string_view bytes, std::string const& write_failure) {
    while (!bytes.empty()) {
        auto const written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            int const error = written < 0 ? errno : 0;
            throw common::exception_filesystem(with_reason(write_failure, final_path, errno_reason(error)), 1);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void temporary_file::sync_and_close(bool sync, std::string const& write_failure) {
    auto const fail = [&](int error) {
        throw common::exception_filesystem(with_reason(write_failure, final_path, errno_reason(error)), 1);
    };
    // Syncing before the file is published keeps a crash from leaving the target name on data that
    // never reached the disk. If it fails, the descriptor stays open for the destructor to close.
    if (sync && ::fsync(descriptor) != 0) fail(errno);
    int const result = ::close(descriptor);
    // Cleared before a failure is thrown, so that the destructor does not close a number that may
    // belong to another file by then. On Linux the descriptor is released even when close reports
    // EINTR.
    descriptor = -1;
    if (result != 0 && errno != EINTR) fail(errno);
}

void temporary_file::close_descriptor() {
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
}

// The caller now owns the descriptor and must close it; the temporary file itself is still removed
// unless it is published.
int temporary_file::take_descriptor() { return std::exchange(descriptor, -1); }

int temporary_file::try_publish(bool replace) {
    if (replace) {
        // The replacement keeps the permissions of the file it replaces; a link is replaced itself, and what
        // it leads to lends nothing.
        struct stat existing {};
        // The mode is set before the move, so the target never appears with other permissions: a
        // file with mode 0640 is replaced by one with 0640.
        if (::lstat(final_path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
            ::chmod(temporary.c_str(), existing.st_mode & 07777);
    }
    int const error = move_into_place(temporary, final_path, replace);
    // The temporary name is gone after the move. After a failure it stays removable, so the caller
    // may try again or leave it to the destructor.
    if (error == 0) removable = false;
    return error;
}

void temporary_file::publish(bool replace, std::string const& failure) {
    if (int const error = try_publish(replace); error != 0)
        throw common::exception_filesystem(with_reason(failure, final_path, errno_reason(error)), 1);
}

// ---- side_file_staging ------------------------------------------------------------------------------------

side_file_staging::side_file_staging() : token(random_token()), previous(current_staging) { current_staging = this; }

side_file_staging::~side_file_staging() {
    // Stagings must end on the thread that began them and in reverse order, or the wrong one
    // becomes active. Files not yet moved are deleted here, so leaving without commit keeps the
    // targets as they were.
    current_staging = previous;
    for (auto const& file : files)
        if (!file.moved) ::unlink(file.temporary.c_str());
}

side_file_staging* side_file_staging::active() { return current_staging; }

// Returns the path to write to in place of the target. Asking again for the same target gives the
// same path, so a file can be reopened while it is being written.
fs::path side_file_staging::stage(fs::path const& target) {
    auto const known =
        std::find_if(files.begin(), files.end(), [&](staged const& file) { return file.target == target; });
    if (known != files.end()) return known->temporary;
    staged file{target, temporary_name(target, token)};
    std::error_code error;
    // Noted before anything is moved, because remove_created must later tell new files from
    // replaced ones.
    file.existed = fs::exists(fs::symlink_status(target, error));
    int const descriptor = create_exclusive(file.temporary);
    if (descriptor < 0) {
        failure = errno;
        throw common::exception_filesystem(with_reason("Could not write TIFF file", target, errno_reason(failure)), 1);
    }
    ::close(descriptor);
    files.push_back(std::move(file));
    return files.back().temporary;
}

// Moves the files in the order they were staged and stops at the first failure, whose errno stays
// in failure. Files moved before it remain in place, and another call skips them and goes on with
// the rest.
void side_file_staging::commit() {
    for (auto& file : files) {
        if (file.moved) continue;
        int const error = move_into_place(file.temporary, file.target, true);
        failure = error;
        if (error != 0)
            throw common::exception_filesystem(
                with_reason("Could not write TIFF file", file.target, errno_reason(error)), 1);
        file.moved = true;
    }
}

// Undoes a commit as far as possible: targets that did not exist before are deleted, while
// replaced ones keep their new content, since the old one is gone.
void side_file_staging::remove_created() noexcept {
    for (auto const& file : files)
        if (file.moved && !file.existed) ::unlink(file.target.c_str());
}

}  // namespace vexlar::common::file_safety
