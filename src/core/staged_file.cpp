/*
 * Writes the bytes to a freshly named sibling in the target's directory, looping until every byte
 * is written, then runs fsync, close and rename in turn, each only while no error has been
 * recorded. The first errno recorded is the one thrown, after the staged file is unlinked.
 */
#include "core/staged_file.hpp"

#include "core/error.hpp"
#include "core/uuid.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace brackwen {

namespace {

[[noreturn]] void fail_with(int error) { throw Error(std::strerror(error)); }

} // namespace

void write_staged_file(const std::string& target, std::string_view bytes, mode_t mode) {
    std::filesystem::path t(target);
    std::string staged = (t.parent_path() / (".brackwen-" + new_uuid_text() + ".tmp")).string();
    // O_EXCL makes an existing file at the staged name fail instead of being reused, and
    // O_NOFOLLOW refuses a symlink there.
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) fail_with(errno);
    int error = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO is reported for it.
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(staged.c_str(), target.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(staged.c_str());
        fail_with(error);
    }
}

} // namespace brackwen
