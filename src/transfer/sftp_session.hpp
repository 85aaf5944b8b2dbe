#pragma once

// Our SFTP v3 client session: INIT and VERSION, then one call per request.
// Under it a dispatcher completes requests by id, sends queued packets in
// order and sweeps the deadlines of what is pending; over it, open files
// pipeline their reads and writes (sftp_file.hpp).

#include "transfer/sftp_file.hpp"
#include "transfer/sftp_transport.hpp"
#include "transfer/sftp_wire.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::transfer::sftp {

inline constexpr std::string_view connection_closed_text = "SFTP connection closed";
// A request timed out and the server has sent nothing since: one that
// serves requests in order (OpenSSH's does) is held, by an OPEN of a FIFO
// for instance, and answers nothing more.
inline constexpr std::string_view connection_stuck_text =
    "SFTP connection stuck: the server has not answered an earlier request";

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
    // While the server is stuck, how long a request waits for it to come back.
    std::chrono::milliseconds stuck_wait{std::chrono::seconds(2)};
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

bool is_no_such_file(const std::exception_ptr& error);

} // namespace brackwen::transfer::sftp
