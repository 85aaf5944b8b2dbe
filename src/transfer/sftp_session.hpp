#pragma once

// Our SFTP v3 client. One reader drains the transport and completes requests
// by id; one writer sends queued packets in order; deadlines are swept on the
// session's strand. Open files pipeline their reads (bounded read-ahead,
// delivered in order) and writes (bounded write-behind, first error at the
// next write or flush). The transport is an SSH channel or, in tests, a
// socket to a local sftp-server.

#include "ssh/channel.hpp"
#include "transfer/sftp_wire.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brackwen::transfer::sftp {

class Transport {
public:
    virtual ~Transport() = default;
    // The next bytes of the stream; nothing once it has ended.
    virtual asio::awaitable<std::optional<std::vector<std::uint8_t>>> read() = 0;
    virtual asio::awaitable<void> write(std::vector<std::uint8_t> bytes) = 0;
    // Ends the stream both ways; runs on the session's strand.
    virtual void shutdown() = 0;
};

// The "sftp" subsystem's channel.
std::unique_ptr<Transport> channel_transport(std::shared_ptr<ssh::Channel> channel);
// A connected stream socket (one end of a socketpair); takes the descriptor.
std::unique_ptr<Transport> socket_transport(const asio::any_io_executor& ex, int fd);

inline constexpr std::string_view connection_closed_text = "SFTP connection closed";

// The longest path we send. Far above any server's PATH_MAX (Linux: 4096),
// and a request carrying two such paths still fits the 34000-byte packet every
// server must take; OpenSSH's sftp-server ends the whole session on a packet
// over 256 KiB, so a longer path is refused here, before it is sent.
inline constexpr std::size_t max_path_bytes = 16 * 1024;

// A request refused before anything was sent; the session goes on.
class RefusedRequest : public Error {
public:
    using Error::Error;
};

struct SessionOptions {
    std::chrono::milliseconds init_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds reply_timeout{std::chrono::seconds(10)}; // until set_reply_timeout
    std::uint32_t max_packet = 256 * 1024;                              // larger replies end the session
    // A folder whose server never says end-of-directory: its NAME replies may
    // add up to this much, as an FTP listing may, then the listing fails.
    std::uint64_t max_listing_bytes = 64 * 1024 * 1024;
};

struct Extensions {
    bool posix_rename = false;
    bool fsync = false;
    bool limits = false;
    bool hardlink = false;
    bool statvfs = false;
    bool expand_path = false;
};

struct Limits {
    std::uint64_t max_packet = 0;
    std::uint64_t max_read = 32 * 1024;
    std::uint64_t max_write = 32 * 1024;
};

struct NameEntry {
    std::string name;
    Attrs attrs;
};

class SessionCore;
class File;

class Session : public std::enable_shared_from_this<Session> {
public:
    // INIT, VERSION and, when offered, the limits request. Throws Error.
    static asio::awaitable<std::shared_ptr<Session>> start(std::unique_ptr<Transport> transport,
                                                           SessionOptions options = {});
    ~Session(); // fails what is pending and ends the transport
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void set_reply_timeout(std::chrono::milliseconds timeout);
    const Extensions& extensions() const;
    const Limits& limits() const;
    std::uint32_t server_version() const;
    // False once the stream has ended or the session failed.
    bool alive() const;
    // Fails what is pending and every later request, and ends the transport. Any thread.
    void close();

    asio::awaitable<std::string> realpath(std::string path);
    asio::awaitable<Attrs> stat(std::string path);
    asio::awaitable<Attrs> lstat(std::string path);
    asio::awaitable<void> setstat(std::string path, Attrs attrs);
    asio::awaitable<std::vector<NameEntry>> read_dir(std::string path); // OPENDIR, READDIR.., CLOSE
    asio::awaitable<void> mkdir(std::string path);
    asio::awaitable<void> rmdir(std::string path);
    asio::awaitable<void> remove(std::string path);
    asio::awaitable<void> rename(std::string old_path, std::string new_path);
    asio::awaitable<void> posix_rename(std::string old_path, std::string new_path);
    asio::awaitable<std::unique_ptr<File>> open(std::string path, std::uint32_t flags);
    // OPEN with attributes for a file it creates.
    asio::awaitable<std::unique_ptr<File>> open(std::string path, std::uint32_t flags, Attrs attrs);

    std::shared_ptr<SessionCore> core() const { return core_; }

private:
    explicit Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
    std::shared_ptr<SessionCore> core_;
};

// An open remote file. Reads and writes move forward from offset 0; a file
// is read or written, not both. Dropping it unclosed still sends CLOSE.
class File {
public:
    File(std::shared_ptr<Session> session, std::string handle);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Up to out.size() bytes in order; 0 only at the server's end of file.
    asio::awaitable<std::size_t> read(std::span<std::uint8_t> out);
    // Queues every byte; an earlier write's failure is thrown here.
    asio::awaitable<void> write(std::span<const std::uint8_t> bytes);
    // Every write acknowledged, then fsync@openssh.com when offered.
    asio::awaitable<void> flush();
    asio::awaitable<void> close();
    // Every write acknowledged, nothing else sent.
    asio::awaitable<void> drain();
    asio::awaitable<Attrs> fstat();
    asio::awaitable<void> fsetstat(Attrs attrs);
    // fsync@openssh.com, whether or not the server offered it.
    asio::awaitable<void> fsync();

private:
    struct Pending;
    asio::awaitable<void> settle_oldest_write();
    asio::awaitable<void> send_write(); // the gathered WRITE

    std::shared_ptr<Session> session_;
    std::string handle_;
    bool closed_ = false;
    // reads
    std::uint64_t read_offset_ = 0; // next offset to ask for
    std::deque<std::unique_ptr<Pending>> reads_; // oldest first
    bool eof_ = false;
    std::vector<std::uint8_t> held_; // the last DATA reply's packet: bytes not yet handed out
    std::size_t held_at_ = 0, held_end_ = 0;
    // writes
    std::uint64_t write_offset_ = 0;
    std::deque<std::unique_ptr<Pending>> writes_;
    std::size_t writes_in_flight_ = 0; // bytes sent and not yet acknowledged
    std::optional<PacketWriter> writing_; // a WRITE still gathering bytes
    std::uint32_t writing_length_ = 0;
    std::exception_ptr write_error_;
};

bool is_no_such_file(const std::exception_ptr& error);

} // namespace brackwen::transfer::sftp
