/*
 * Wraps POSIX calls in helpers that return an errno instead of throwing. move_all drives one read,
 * write, send or recv step past EINTR and short transfers; send_all and recv_exact can first poll
 * for readiness. read_capped checks type and size with a stat (optionally also before opening),
 * then reads into a buffer that doubles up to one byte past the cap. StagedFile owns a uniquely
 * named temporary sibling of the target and unlinks it when discarded or destroyed, until a rename
 * clears its path. write_staged_file runs open, append, sync, close and rename in that order and
 * throws on the first failure.
 */
#include "core/local_file.hpp"

#include "core/error.hpp"
#include "core/uuid.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brackwen {

namespace {

// 8 MiB: append asks the kernel to start writeback each time this many bytes have built up since
// the last request.
constexpr std::uint64_t writeback_step = 8u << 20;
// The first buffer for what has no size to go by (a FIFO, a device).
constexpr std::size_t unsized_first_block = 64 * 1024;

// 0 once `fd` is ready for `events`, else ETIMEDOUT or the poll's errno.
int wait_ready(int fd, short events, int wait_ms) {
    pollfd p{fd, events, 0};
    int r;
    // A signal restarts the poll with the full wait again, so repeated signals can stretch the
    // total wait.
    do r = ::poll(&p, 1, wait_ms);
    while (r < 0 && errno == EINTR);
    if (r > 0) return 0;
    return r == 0 ? ETIMEDOUT : errno;
}

// Hands `step` what is left until it has moved all: 0, the errno that
// stopped it, or `at_end` when a step moved nothing.
template <class Byte, class Step>
int move_all(Byte* at, std::size_t len, int at_end, Step step) {
    // A step that moves 0 bytes while some are left ends the loop with at_end: EIO for writes and
    // sends, ended_early for recv_exact.
    while (len > 0) {
        ssize_t n = step(at, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return at_end;
        at += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

template <class Put>
int put_all(const void* data, std::size_t len, Put put) {
    return move_all(static_cast<const char*>(data), len, EIO, put);
}

// A size is only judged for regular files. With look_first this runs twice: on the lstat/stat
// before the open, and on the fstat of what was actually opened.
std::optional<CappedReadResult> refusal(const struct stat& st, const CappedRead& how) {
    const mode_t type = st.st_mode & S_IFMT;
    if (how.regular_only && !S_ISREG(st.st_mode)) return CappedReadResult{ReadStop::not_regular, 0, type};
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > how.cap)
        return CappedReadResult{ReadStop::too_large, 0, type};
    return std::nullopt;
}

} // namespace

int write_all(int fd, const void* data, std::size_t len) noexcept {
    return put_all(data, len, [fd](const char* at, std::size_t left) { return ::write(fd, at, left); });
}

int send_all(int fd, const void* data, std::size_t len, int wait_ms) noexcept {
    return put_all(data, len, [fd, wait_ms](const char* at, std::size_t left) -> ssize_t {
        if (wait_ms >= 0)
            if (int e = wait_ready(fd, POLLOUT, wait_ms)) {
                // The wait's ETIMEDOUT or poll errno goes out through errno, so move_all returns
                // it like a failed send.
                errno = e;
                return -1;
            }
        return ::send(fd, at, left, MSG_NOSIGNAL);
    });
}

int recv_exact(int fd, void* data, std::size_t len, int wait_ms) noexcept {
    return move_all(static_cast<char*>(data), len, ended_early, [fd, wait_ms](char* at, std::size_t left) -> ssize_t {
        if (wait_ms >= 0)
            if (int e = wait_ready(fd, POLLIN, wait_ms)) {
                errno = e;
                return -1;
            }
        return ::recv(fd, at, left, 0);
    });
}

// Restarts after EINTR; any other failure throws, and 0 means end of file.
std::size_t read_some(int fd, void* buf, std::size_t len) {
    for (;;) {
        auto n = ::read(fd, buf, len);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw os_error(errno);
    }
}

UniqueFd create_exclusive(const std::filesystem::path& path, mode_t mode) {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

CappedReadResult read_capped(const std::filesystem::path& path, std::string& out, const CappedRead& how) {
    out.clear();
    struct stat st {};
    if (how.look_first) {
        if ((how.follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
            return {ReadStop::look, errno};
        if (auto refused = refusal(st, how)) return *refused;
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (how.follow_links ? 0 : O_NOFOLLOW)));
    if (!fd) return {ReadStop::open, errno};
    // The path may have changed since the first stat, so the opened descriptor is judged again.
    if (::fstat(fd.get(), &st) != 0) return {ReadStop::look, errno};
    if (auto refused = refusal(st, how)) return *refused;
    const mode_t type = st.st_mode & S_IFMT;

    // One byte past the cap shows a file that grew since it was measured.
    const std::size_t measured = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    // Example: cap 100 and a 40-byte file give limit 101 and a 41-byte first buffer. If the file
    // grew to 150 bytes, the buffer doubles to 82 and then stops at 101, and the read ends with
    // read_past_cap. With measured_only the limit is the file's size, or 0 for a non-regular file,
    // which then reads nothing.
    const std::size_t limit = how.measured_only ? measured : how.cap + 1;
    out.resize(how.measured_only      ? limit
               : S_ISREG(st.st_mode) ? std::min(limit, measured + 1)
                                     : std::min(limit, unsized_first_block));
    std::size_t got = 0;
    while (got < limit) {
        // Doubling never passes limit, so at most cap + 1 bytes are ever held.
        if (got == out.size()) out.resize(std::min(limit, out.size() * 2));
        ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {ReadStop::read, errno, type};
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    // Only reachable when limit is cap + 1.
    if (got > how.cap) return {ReadStop::read_past_cap, 0, type};
    return {ReadStop::done, 0, type};
}

// The source's path is left empty, so its destructor unlinks nothing.
StagedFile::StagedFile(StagedFile&& o) noexcept
    : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)), written_(o.written_), written_back_(o.written_back_) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
    if (this != &o) {
        // This object's own staged file is removed before it takes over the other's.
        discard();
        path_ = std::exchange(o.path_, {});
        fd_ = std::move(o.fd_);
        written_ = o.written_;
        written_back_ = o.written_back_;
    }
    return *this;
}

StagedFile::~StagedFile() { discard(); }

int StagedFile::open(const std::filesystem::path& target, mode_t mode) {
    discard();
    // Keeping it in the target's directory keeps the final rename on the same file system, which
    // rename needs.
    auto path = target.parent_path() / (".tarnfield-" + new_uuid_text() + ".tmp");
    UniqueFd fd = create_exclusive(path, mode);
    if (!fd) return errno;
    path_ = std::move(path);
    fd_ = std::move(fd);
    written_ = written_back_ = 0;
    return 0;
}

int StagedFile::append(const void* bytes, std::size_t len) {
    if (int e = write_all(fd_.get(), bytes, len)) return e;
    written_ += len;
    // Only a hint: the sync at the end reports what fails.
    if (written_ - written_back_ >= writeback_step) {
        ::sync_file_range(fd_.get(), static_cast<off_t>(written_back_), static_cast<off_t>(written_ - written_back_),
                          SYNC_FILE_RANGE_WRITE);
        // Example: 3 MiB appends start writeback at 9 MiB (0 to 9 MiB), then at 18 MiB (9 to 18
        // MiB).
        written_back_ = written_;
    }
    return 0;
}

int StagedFile::sync() { return ::fsync(fd_.get()) == 0 ? 0 : errno; }

int StagedFile::close() { return fd_.close(); }

int StagedFile::put_in_place(const std::filesystem::path& target) {
    // On failure path_ is kept, so discard or the destructor still removes the temporary file.
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    path_.clear(); // no longer ours to remove
    return 0;
}

int StagedFile::put_in_place_new(const std::filesystem::path& target) {
    // RENAME_NOREPLACE makes this fail with EEXIST when the target already exists.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        path_.clear();
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link never replaces either.
    if (::link(path_.c_str(), target.c_str()) != 0) return errno;
    ::unlink(path_.c_str());
    // The unlink's result goes unchecked because the data already lives under the target; clearing
    // path_ stops a second removal.
    path_.clear();
    return 0;
}

void StagedFile::discard() {
    // An empty path_ means nothing to remove: the file was never opened, was moved from, or was
    // already put in place.
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

void write_staged_file(const std::string& target, std::string_view bytes, mode_t mode) {
    StagedFile staged;
    // Each step runs only if every earlier one succeeded. For example, a failed sync skips close
    // and rename, and staged's destructor unlinks the temporary file.
    int error = staged.open(target, mode);
    if (!error) error = staged.append(bytes);
    if (!error) error = staged.sync();
    if (!error) error = staged.close();
    if (!error) error = staged.put_in_place(target);
    // Dropped on the way out, the staged file is gone and the target as it was.
    if (error) throw Error(std::strerror(error));
}

} // namespace brackwen
