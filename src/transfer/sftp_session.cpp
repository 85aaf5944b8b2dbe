/*
 * Runs the SFTP v3 handshake, then offers one awaitable per request, each built as a packet,
 * passed to the core's call and checked by a reply reader. start must finish before any other
 * call: it starts the core's reader, writer and sweeper, sends INIT, waits for VERSION, records
 * the extensions announced and, when limits are offered, replaces the read and write sizes that
 * open files use. read_dir closes its directory handle whether the listing ends or fails, and open
 * hands its handle to a File that holds the session.
 */
#include "transfer/sftp_session.hpp"

#include "transfer/sftp_session_core.hpp"

#include <unordered_set>

namespace brackwen::transfer::sftp {

asio::awaitable<std::shared_ptr<Session>> Session::start(std::unique_ptr<Transport> transport,
                                                          SessionOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto core = std::make_shared<SessionCore>(ex, std::move(transport), options);
    core->start();
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<Session> session(new Session(core));

    // VERSION carries no request id, so its slot is registered on its own, before INIT is queued,
    // so that dispatch finds it when the reply comes.
    auto slot = core->begin_version();
    PacketWriter init(fxp_init, false);
    init.u32(3);
    auto queued = core->enqueue(init.take());
    co_await std::move(queued);
    auto waiting = core->wait(slot);
    Reply version = co_await std::move(waiting);
    PacketReader in(version.body());
    core->version = in.u32();
    // Any version from 3 up is accepted; a lower one makes start throw.
    if (core->version < 3) throw Error("SFTP server speaks version " + std::to_string(core->version));
    // An extension counts only with the version text OpenSSH sends for it.
    while (!in.empty()) {
        auto name = in.str();
        auto data = in.str();
        auto& x = core->extensions;
        if (name == "posix-rename@openssh.com" && data == "1") x.posix_rename = true;
        else if (name == "fsync@openssh.com" && data == "1") x.fsync = true;
        else if (name == "limits@openssh.com" && data == "1") x.limits = true;
        else if (name == "hardlink@openssh.com" && data == "1") x.hardlink = true;
        else if (name == "statvfs@openssh.com" && data == "2") x.statvfs = true;
        else if (name == "expand-path@openssh.com" && data == "1") x.expand_path = true;
    }
    if (core->extensions.limits) {
        PacketWriter w(fxp_extended);
        w.str("limits@openssh.com");
        auto calling = core->call(std::move(w));
        Reply r = co_await std::move(calling);
        if (r.type == fxp_status) throw_status(r);
        if (r.type != fxp_extended_reply) throw_unexpected(r);
        PacketReader lim(r.body());
        auto& l = core->limits;
        // A zero max_packet is stored as it is; the file's write sizing applies this limit only
        // when it is non-zero.
        l.max_packet = lim.u64();
        auto max_read = lim.u64();
        auto max_write = lim.u64();
        // Zero means "no limit given": keep the safe default.
        if (max_read) l.max_read = max_read;
        if (max_write) l.max_write = max_write;
    }
    co_return session;
}

Session::~Session() { close(); }

// Failing the core delivers this error to every pending slot, closes the outgoing queue and shuts
// the transport down, and later requests rethrow it; once the core has failed, a second close does
// nothing.
void Session::close() { core_->fail(std::make_exception_ptr(Error("SFTP session closed"))); }

void Session::set_reply_timeout(std::chrono::milliseconds timeout) { core_->set_reply_timeout(timeout); }
const Extensions& Session::extensions() const { return core_->extensions; }
const Limits& Session::limits() const { return core_->limits; }
std::uint32_t Session::server_version() const { return core_->version; }
bool Session::alive() const { return core_->alive(); }

asio::awaitable<std::string> Session::realpath(std::string path) {
    auto calling = core_->call(path_request(fxp_realpath, path));
    Reply r = co_await std::move(calling);
    auto names = expect_names(r);
    // REALPATH must answer with exactly one name; zero or several is a protocol error.
    if (names.size() != 1) throw ProtocolError("Malformed SFTP REALPATH reply");
    co_return std::move(names.front().name);
}

asio::awaitable<Attrs> Session::stat(std::string path) {
    auto calling = core_->call(path_request(fxp_stat, path));
    Reply r = co_await std::move(calling);
    co_return expect_attrs(r);
}

asio::awaitable<Attrs> Session::lstat(std::string path) {
    auto calling = core_->call(path_request(fxp_lstat, path));
    Reply r = co_await std::move(calling);
    co_return expect_attrs(r);
}

asio::awaitable<void> Session::setstat(std::string path, Attrs attrs) {
    auto w = path_request(fxp_setstat, path);
    w.attrs(attrs);
    auto calling = core_->call(std::move(w));
    Reply reply = co_await std::move(calling);
    expect_ok(reply);
}

asio::awaitable<std::vector<NameEntry>> Session::read_dir(std::string path) {
    auto calling = core_->call(path_request(fxp_opendir, path));
    Reply reply = co_await std::move(calling);
    auto handle = expect_handle(reply);
    std::vector<NameEntry> all;
    // A folder holds a name once; a server seen to repeat every entry of a
    // folder would otherwise make one file two rows and delete it twice.
    std::unordered_set<std::string> seen;
    // Whole packets, headers included, count against the cap across all READDIR replies of this
    // listing.
    std::uint64_t received = 0;
    try {
        for (;;) {
            auto calling = core_->call(handle_request(fxp_readdir, handle));
            Reply r = co_await std::move(calling);
            received += r.packet.size();
            // With the default 64 MiB cap the message reads "SFTP listing exceeds 64 MiB".
            if (received > core_->max_listing_bytes())
                throw Error("SFTP listing exceeds " + std::to_string(core_->max_listing_bytes() / (1024 * 1024)) +
                            " MiB");
            if (r.type == fxp_status) {
                auto [code, message] = read_status(r);
                if (code == fx_eof) break;
                throw StatusError(code, status_text(code, message));
            }
            // Only the first entry with a given name is kept; a later one with the same name is
            // dropped along with its attributes.
            for (auto& name : expect_names(r))
                if (seen.insert(name.name).second) all.push_back(std::move(name));
        }
    } catch (...) {
        // The handle is closed without awaiting the reply, so the error that ended the listing is
        // the one that propagates.
        core_->send_detached(handle_request(fxp_close, handle));
        throw;
    }
    auto closing = core_->call(handle_request(fxp_close, handle));
    Reply closed = co_await std::move(closing);
    expect_ok(closed);
    co_return all;
}

asio::awaitable<void> Session::mkdir(std::string path) {
    auto w = path_request(fxp_mkdir, path);
    w.attrs({});
    auto calling = core_->call(std::move(w));
    Reply reply = co_await std::move(calling);
    expect_ok(reply);
}

asio::awaitable<void> Session::rmdir(std::string path) {
    auto calling = core_->call(path_request(fxp_rmdir, path));
    Reply reply = co_await std::move(calling);
    expect_ok(reply);
}

asio::awaitable<void> Session::remove(std::string path) {
    auto calling = core_->call(path_request(fxp_remove, path));
    Reply reply = co_await std::move(calling);
    expect_ok(reply);
}

asio::awaitable<void> Session::rename(std::string old_path, std::string new_path) {
    auto w = path_request(fxp_rename, old_path);
    // path_request checked only the first path; the second is checked here before it is appended.
    w.str(checked_path(new_path));
    auto calling = core_->call(std::move(w));
    Reply reply = co_await std::move(calling);
    expect_ok(reply);
}

asio::awaitable<void> Session::posix_rename(std::string old_path, std::string new_path) {
    PacketWriter w(fxp_extended);
    // Both paths are checked before the packet is sent, so a refused path leaves the session
    // untouched.
    w.str("posix-rename@openssh.com").str(checked_path(old_path)).str(checked_path(new_path));
    auto calling = core_->call(std::move(w));
    Reply reply = co_await std::move(calling);
    expect_ok(reply);
}

asio::awaitable<std::unique_ptr<File>> Session::open(std::string path, std::uint32_t flags) {
    auto opening = open(std::move(path), flags, Attrs{});
    co_return co_await std::move(opening);
}

asio::awaitable<std::unique_ptr<File>> Session::open(std::string path, std::uint32_t flags, Attrs attrs) {
    auto w = path_request(fxp_open, path);
    w.u32(flags).attrs(attrs);
    auto calling = core_->call(std::move(w));
    Reply reply = co_await std::move(calling);
    auto handle = expect_handle(reply);
    // The File holds the session through shared_from_this, so the session outlives every open
    // file; this needs the Session to be owned by a shared_ptr, as start makes it.
    co_return std::make_unique<File>(shared_from_this(), std::move(handle));
}

// True only for a StatusError with the no-such-file code; any other status code or exception type
// gives false.
bool is_no_such_file(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const StatusError& e) {
        return e.code() == fx_no_such_file;
    } catch (...) {
        return false;
    }
}

} // namespace brackwen::transfer::sftp
