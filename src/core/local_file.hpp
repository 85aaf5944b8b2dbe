#pragma once

// Local files as every room handles them: reads and writes that carry on
// after a signal, a file created only where nothing is, the capped read of a
// file the user picked, and a file written beside its name and renamed onto
// it. Failures come back as the errno of the step, so each caller words them
// its own way.

#include "core/unique_fd.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace brackwen {

// All of `len` bytes; 0, or the errno that stopped it.
[[nodiscard]] int write_all(int fd, const void* data, std::size_t len) noexcept;

// The same on a socket: a peer that has gone is EPIPE, never SIGPIPE. With
// `wait_ms` at 0 or more, each send waits at most that long for room
// (ETIMEDOUT once it has waited).
[[nodiscard]] int send_all(int fd, const void* data, std::size_t len, int wait_ms = -1) noexcept;

// What recv_exact answers when the peer ends the stream before all came
// (a recv never fails with it).
inline constexpr int ended_early = ENODATA;

// Exactly `len` bytes from a socket; 0, or the errno that stopped it. With
// `wait_ms` at 0 or more, each recv waits at most that long for data
// (ETIMEDOUT once it has waited).
[[nodiscard]] int recv_exact(int fd, void* data, std::size_t len, int wait_ms = -1) noexcept;

// Up to `len` bytes; 0 at the end. Throws os_error.
std::size_t read_some(int fd, void* buf, std::size_t len);

// A new file at `path` for writing, with `mode` (less the umask): never
// through a link and never over anything already there. Empty on failure,
// with errno set.
UniqueFd create_exclusive(const std::filesystem::path& path, mode_t mode);

// How a capped read looks at the file before it reads.
struct CappedRead {
    std::size_t cap = 0;          // more bytes than this are refused
    bool follow_links = false;    // false: a link at the path is not opened (ELOOP)
    bool look_first = false;      // lstat before the open, so no device or FIFO is ever opened
    bool regular_only = true;     // false: whatever opens is read, still to the cap
    // Reads no more than the size seen once opened, into one buffer sized
    // then: a secret is never left behind in a buffer that was outgrown.
    bool measured_only = false;
};

enum class ReadStop {
    done,
    look,          // the stat failed
    open,          // the open failed
    not_regular,   // `type` says what it is
    too_large,     // measured over the cap before any read
    read,          // a read failed
    read_past_cap, // more than the cap came in: it grew, or is no regular file
};

struct CappedReadResult {
    ReadStop stop = ReadStop::done;
    int error = 0;   // the errno for look, open and read
    mode_t type = 0; // the file type seen (S_IFMT bits)
    explicit operator bool() const { return stop == ReadStop::done; }
};

// The file at `path` into `out` (replaced), opened non-blocking: a FIFO
// never holds the open. On a stop `out` holds nothing of use.
CappedReadResult read_capped(const std::filesystem::path& path, std::string& out, const CappedRead& how);

// A file that takes a name only when whole: written to a hidden
// ".tarnfield-{uuid}.tmp" sibling of the target, created exclusively, and
// renamed onto the target. Dropped before that, it is closed and removed.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(StagedFile&& o) noexcept;
    StagedFile& operator=(StagedFile&& o) noexcept;
    ~StagedFile();

    // Creates the sibling of `target` with `mode` (less the umask).
    [[nodiscard]] int open(const std::filesystem::path& target, mode_t mode);
    const std::filesystem::path& path() const { return path_; }

    // The disk starts on every 8 MiB behind the writes, so the sync at the
    // end waits for the last few megabytes instead of the whole file.
    [[nodiscard]] int append(const void* bytes, std::size_t len);
    [[nodiscard]] int append(std::string_view bytes) { return append(bytes.data(), bytes.size()); }
    [[nodiscard]] int sync();
    [[nodiscard]] int close();
    // Renames it over `target`.
    [[nodiscard]] int put_in_place(const std::filesystem::path& target);
    // Gives it the name `target` only while nothing has it: EEXIST otherwise.
    [[nodiscard]] int put_in_place_new(const std::filesystem::path& target);
    // Closes and removes it now.
    void discard();

private:
    std::filesystem::path path_;
    UniqueFd fd_;
    std::uint64_t written_ = 0;
    std::uint64_t written_back_ = 0;
};

// `bytes` as the whole new content of `target`, by a StagedFile synced
// before the rename. Throws Error with the system's text of the failed step;
// the target is then as it was.
void write_staged_file(const std::string& target, std::string_view bytes, mode_t mode);

} // namespace brackwen
