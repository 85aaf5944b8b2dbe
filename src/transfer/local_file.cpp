#include "transfer/local_file.hpp"

#include "core/uuid.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brackwen::transfer {

namespace {

constexpr std::uint64_t writeback_step = 8u << 20;

} // namespace

std::size_t read_some(int fd, void* buf, std::size_t len) {
    for (;;) {
        auto n = ::read(fd, buf, len);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw os_error(errno);
    }
}

void write_all(int fd, const void* buf, std::size_t len) {
    auto* at = static_cast<const char*>(buf);
    while (len > 0) {
        auto n = ::write(fd, at, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        at += n;
        len -= static_cast<std::size_t>(n);
    }
}

UploadSource open_upload_source(const std::string& path, std::string_view metadata_context,
                                std::string_view open_context) {
    auto os_failure = [](int code, std::string_view context) {
        auto e = os_error(code);
        return context.empty() ? e : e.wrap(std::string(context));
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw os_failure(errno, metadata_context);
    if (S_ISDIR(st.st_mode)) throw os_failure(EISDIR, open_context);
    if (!S_ISREG(st.st_mode)) throw Error(std::string(not_regular_upload_text));
    // Non-blocking, so a FIFO put in its place since the stat cannot hold the open.
    UploadSource source;
    source.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!source.fd) throw os_failure(errno, open_context);
    if (::fstat(source.fd.get(), &st) != 0) throw os_failure(errno, metadata_context);
    if (!S_ISREG(st.st_mode)) throw Error(std::string(not_regular_upload_text));
    source.size = static_cast<std::uint64_t>(st.st_size);
    return source;
}

StagedLocalFile StagedLocalFile::create(const std::string& destination) {
    std::filesystem::path dest(destination);
    auto parent = dest.parent_path();
    if (destination.empty() || parent.empty() || !dest.has_filename())
        throw Error("Invalid destination file path");
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw os_error(ec.value());
    StagedLocalFile staged;
    staged.path_ = (parent / (".tarnfield-part-" + new_uuid_text())).string();
    staged.fd_.reset(::open(staged.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!staged.fd_) {
        int e = errno;
        staged.path_.clear(); // not ours: nothing to remove
        throw os_error(e).wrap("Failed to create staged local file");
    }
    return staged;
}

StagedLocalFile::StagedLocalFile(StagedLocalFile&& o) noexcept
    : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)), written_(o.written_),
      written_back_(o.written_back_), placed_(o.placed_) {}

StagedLocalFile& StagedLocalFile::operator=(StagedLocalFile&& o) noexcept {
    if (this != &o) {
        discard();
        path_ = std::exchange(o.path_, {});
        fd_ = std::move(o.fd_);
        written_ = o.written_;
        written_back_ = o.written_back_;
        placed_ = o.placed_;
    }
    return *this;
}

StagedLocalFile::~StagedLocalFile() { discard(); }

void StagedLocalFile::append(const void* bytes, std::size_t len) {
    write_all(fd_.get(), bytes, len);
    written_ += len;
    // Only a hint: the sync at the end reports what fails.
    if (written_ - written_back_ >= writeback_step) {
        ::sync_file_range(fd_.get(), static_cast<off_t>(written_back_), static_cast<off_t>(written_ - written_back_),
                          SYNC_FILE_RANGE_WRITE);
        written_back_ = written_;
    }
}

void StagedLocalFile::sync_and_close() {
    if (::fsync(fd_.get()) != 0) throw os_error(errno);
    if (::close(fd_.release()) != 0) throw os_error(errno);
}

void StagedLocalFile::put_in_place(const std::string& destination) {
    if (::rename(path_.c_str(), destination.c_str()) != 0) throw os_error(errno);
    placed_ = true;
}

void StagedLocalFile::discard() {
    fd_.reset();
    if (!path_.empty() && !placed_) ::unlink(path_.c_str());
    path_.clear();
}

} // namespace brackwen::transfer
