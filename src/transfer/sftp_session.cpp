#include "transfer/sftp_session.hpp"

#include "core/signal.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace brackwen::transfer::sftp {

using asio::experimental::as_tuple;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t coalesce_bytes = 256 * 1024;
constexpr std::size_t pipeline_bytes = 2 * 1024 * 1024; // reads asked for ahead
// Unacknowledged writes stay well inside the window OpenSSH gives a session
// channel (2 MiB): at the window's size the copy stalls on every adjustment.
constexpr std::size_t write_behind_bytes = 1024 * 1024;
constexpr std::uint64_t max_request_bytes = 128 * 1024;

class ChannelTransport : public Transport {
public:
    explicit ChannelTransport(std::shared_ptr<ssh::Channel> channel) : channel_(std::move(channel)) {}

    asio::awaitable<std::optional<std::vector<std::uint8_t>>> read() override {
        for (;;) {
            auto message = co_await channel_->read();
            if (!message) co_return std::nullopt;
            if (auto* data = std::get_if<ssh::ChannelData>(&*message)) {
                if (data->extended) continue; // the server's standard error is not protocol
                co_return std::move(data->bytes);
            }
            if (std::holds_alternative<ssh::ChannelEof>(*message) || std::holds_alternative<ssh::ChannelClose>(*message))
                co_return std::nullopt;
        }
    }

    asio::awaitable<void> write(std::vector<std::uint8_t> bytes) override {
        auto writing = channel_->write(std::move(bytes));
        co_await std::move(writing);
    }

    void shutdown() override {
        auto channel = channel_;
        asio::co_spawn(
            signal_executor(), [channel]() -> asio::awaitable<void> { co_await channel->close(false); }, asio::detached);
    }

private:
    std::shared_ptr<ssh::Channel> channel_;
};

class SocketTransport : public Transport {
public:
    SocketTransport(const asio::any_io_executor& ex, int fd) : socket_(ex) {
        socket_.assign(asio::local::stream_protocol(), fd);
    }

    asio::awaitable<std::optional<std::vector<std::uint8_t>>> read() override {
        std::vector<std::uint8_t> buf(64 * 1024);
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return std::nullopt;
        buf.resize(n);
        co_return buf;
    }

    asio::awaitable<void> write(std::vector<std::uint8_t> bytes) override {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), as_tuple(asio::use_awaitable));
        if (ec) throw Error("SFTP connection lost: " + ec.message());
    }

    void shutdown() override {
        asio::error_code ec;
        socket_.shutdown(asio::socket_base::shutdown_both, ec);
        socket_.close(ec);
    }

private:
    asio::local::stream_protocol::socket socket_;
};

} // namespace

std::unique_ptr<Transport> channel_transport(std::shared_ptr<ssh::Channel> channel) {
    return std::make_unique<ChannelTransport>(std::move(channel));
}

std::unique_ptr<Transport> socket_transport(const asio::any_io_executor& ex, int fd) {
    return std::make_unique<SocketTransport>(ex, fd);
}

// A reply keeps its whole packet: a 128 KiB DATA reply is not copied again on its way to the reader.
struct Reply {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> packet;
    std::size_t body_at = 0; // after the request id
    std::span<const std::uint8_t> body() const {
        return std::span<const std::uint8_t>(packet).subspan(body_at);
    }
};

struct Result {
    Reply reply;
    std::exception_ptr error;
};

struct Slot {
    explicit Slot(const asio::any_io_executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<Result>)> channel;
    Clock::time_point deadline;
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
public:
    SessionCore(const asio::any_io_executor& ex, std::unique_ptr<Transport> transport, SessionOptions options)
        : strand_(asio::make_strand(ex)), transport_(std::move(transport)), options_(options),
          reply_timeout_(options.init_timeout), out_(strand_, 64) {}

    void start() {
        auto self = shared_from_this();
        asio::co_spawn(strand_, reader(self), asio::detached);
        asio::co_spawn(strand_, writer(self), asio::detached);
        asio::co_spawn(strand_, sweeper(self), asio::detached);
    }

    // Registers a request under a fresh id; never one still pending.
    std::shared_ptr<Slot> begin(PacketWriter& packet) {
        auto slot = std::make_shared<Slot>(strand_);
        std::lock_guard lock(mutex_);
        if (closed_) std::rethrow_exception(failure_);
        std::uint32_t id;
        do {
            id = next_id_++;
        } while (pending_.contains(id));
        slot->deadline = Clock::now() + reply_timeout_;
        pending_.emplace(id, slot);
        packet.set_id(id);
        return slot;
    }

    std::shared_ptr<Slot> begin_version() {
        auto slot = std::make_shared<Slot>(strand_);
        std::lock_guard lock(mutex_);
        if (closed_) std::rethrow_exception(failure_);
        slot->deadline = Clock::now() + reply_timeout_;
        version_slot_ = slot;
        return slot;
    }

    asio::awaitable<void> enqueue(std::vector<std::uint8_t> packet) {
        // Room in the queue: no turn through the executor (a refused packet is left as it was).
        if (out_.try_send(asio::error_code{}, std::move(packet))) co_return;
        auto sending = out_.async_send(asio::error_code{}, std::move(packet), as_tuple(asio::use_awaitable));
        auto [ec] = co_await std::move(sending);
        if (ec) std::rethrow_exception(failure());
    }

    asio::awaitable<std::shared_ptr<Slot>> send(PacketWriter packet) {
        auto slot = begin(packet);
        auto queued = enqueue(packet.take());
        co_await std::move(queued);
        co_return slot;
    }

    // Queued without waiting; the reply is dropped when it comes.
    void send_detached(PacketWriter packet) {
        std::shared_ptr<Slot> slot;
        try {
            slot = begin(packet);
        } catch (const std::exception&) {
            return; // the session has ended: nothing to close any more
        }
        asio::co_spawn(
            strand_,
            [self = shared_from_this(), bytes = packet.take()]() mutable -> asio::awaitable<void> {
                auto sending = self->out_.async_send(asio::error_code{}, std::move(bytes), as_tuple(asio::use_awaitable));
                co_await std::move(sending);
            },
            asio::detached);
    }

    asio::awaitable<Reply> wait(std::shared_ptr<Slot> slot) {
        // A reply that is already here is taken without a turn through the
        // executor: in a copy most are, and each turn may wake another thread.
        std::shared_ptr<Result> result;
        slot->channel.try_receive([&result](asio::error_code, std::shared_ptr<Result> r) { result = std::move(r); });
        if (!result) {
            auto [ec, r] = co_await slot->channel.async_receive(as_tuple(asio::use_awaitable));
            if (ec) throw std::system_error(ec);
            result = std::move(r);
        }
        if (result->error) std::rethrow_exception(result->error);
        co_return std::move(result->reply);
    }

    asio::awaitable<Reply> call(PacketWriter packet) {
        auto sending = send(std::move(packet));
        auto slot = co_await std::move(sending);
        auto waiting = wait(std::move(slot));
        co_return co_await std::move(waiting);
    }

    void fail(std::exception_ptr error) {
        std::unordered_map<std::uint32_t, std::shared_ptr<Slot>> pending;
        std::shared_ptr<Slot> version;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            failure_ = error;
            pending.swap(pending_);
            version = std::move(version_slot_);
        }
        auto deliver = [&](const std::shared_ptr<Slot>& slot) {
            auto r = std::make_shared<Result>();
            r->error = error;
            slot->channel.try_send(asio::error_code{}, std::move(r));
        };
        for (auto& [id, slot] : pending) deliver(slot);
        if (version) deliver(version);
        out_.close();
        asio::post(strand_, [self = shared_from_this()] {
            self->transport_->shutdown();
            // Nothing is pending any more: the sweeper ends now, not at its next tick.
            self->sweep_timer_.cancel();
        });
    }

    std::exception_ptr failure() {
        std::lock_guard lock(mutex_);
        return failure_ ? failure_ : std::make_exception_ptr(Error("SFTP session closed"));
    }

    bool alive() {
        std::lock_guard lock(mutex_);
        return !closed_;
    }

    void set_reply_timeout(std::chrono::milliseconds t) {
        std::lock_guard lock(mutex_);
        reply_timeout_ = t;
    }

    std::uint32_t max_packet() const { return options_.max_packet; }
    std::uint64_t max_listing_bytes() const { return options_.max_listing_bytes; }

    Extensions extensions;
    Limits limits;
    std::uint32_t version = 0;

private:
    static asio::awaitable<void> reader(std::shared_ptr<SessionCore> self) {
        // A packet cut across reads is gathered in `partial`, sized once its
        // length is known; a read that is one whole packet becomes it as it is.
        std::vector<std::uint8_t> partial;
        std::size_t want = 0; // partial's full size (header included), 0 until the header is in
        try {
            for (;;) {
                auto chunk = co_await self->transport_->read();
                if (!chunk) {
                    self->fail(std::make_exception_ptr(Error(std::string(connection_closed_text))));
                    co_return;
                }
                std::span<const std::uint8_t> in(*chunk);
                while (!in.empty()) {
                    if (partial.empty() && in.size() >= 4) {
                        std::size_t size = self->packet_size(in.data());
                        if (in.size() >= size) {
                            if (size == chunk->size()) {
                                self->dispatch(std::move(*chunk));
                                break;
                            }
                            self->dispatch(
                                std::vector<std::uint8_t>(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size)));
                            in = in.subspan(size);
                            continue;
                        }
                        partial.reserve(size);
                        want = size;
                    }
                    if (want == 0) {
                        // The header itself is cut: gather its four bytes first.
                        auto n = std::min<std::size_t>(4 - partial.size(), in.size());
                        partial.insert(partial.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
                        in = in.subspan(n);
                        if (partial.size() < 4) break;
                        want = self->packet_size(partial.data());
                        partial.reserve(want);
                    }
                    auto n = std::min(want - partial.size(), in.size());
                    partial.insert(partial.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
                    in = in.subspan(n);
                    if (partial.size() == want) {
                        self->dispatch(std::exchange(partial, {}));
                        want = 0;
                    }
                }
            }
        } catch (...) {
            self->fail(std::current_exception());
        }
    }

    // The whole size of the packet whose length field is at `p`; a length over
    // the cap, or none at all, ends the session.
    std::size_t packet_size(const std::uint8_t* p) const {
        std::uint32_t len = load_be32(p);
        if (len > options_.max_packet) throw ProtocolError("SFTP packet exceeds the size limit");
        if (len == 0) throw ProtocolError("Malformed SFTP packet");
        return 4 + std::size_t(len);
    }

    // `packet` is whole, its length field included.
    void dispatch(std::vector<std::uint8_t> packet) {
        std::uint8_t type = packet[4];
        std::shared_ptr<Slot> slot;
        std::size_t body_at = 5;
        if (type == fxp_version) {
            std::lock_guard lock(mutex_);
            slot = std::move(version_slot_);
            if (!slot) throw ProtocolError("Unexpected SFTP VERSION");
        } else {
            if (packet.size() < 9) throw ProtocolError("Malformed SFTP packet");
            std::uint32_t id = load_be32(packet.data() + 5);
            body_at = 9;
            std::lock_guard lock(mutex_);
            auto it = pending_.find(id);
            if (it == pending_.end()) return; // a late reply: its request timed out
            slot = std::move(it->second);
            pending_.erase(it);
        }
        auto r = std::make_shared<Result>();
        r->reply.type = type;
        r->reply.packet = std::move(packet);
        r->reply.body_at = body_at;
        slot->channel.try_send(asio::error_code{}, std::move(r));
    }

    static asio::awaitable<void> writer(std::shared_ptr<SessionCore> self) {
        for (;;) {
            auto [ec, packet] = co_await self->out_.async_receive(as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // Small requests travel together: one channel write per batch.
            while (packet.size() < coalesce_bytes &&
                   // Named capture: clang 14 cannot capture a structured binding.
                   self->out_.try_receive([&batch = packet](asio::error_code e, std::vector<std::uint8_t> more) {
                       if (!e) batch.insert(batch.end(), more.begin(), more.end());
                   })) {
            }
            try {
                auto writing = self->transport_->write(std::move(packet));
                co_await std::move(writing);
            } catch (const std::exception&) {
                // The same end as the reader's: which side notices first is chance.
                self->fail(std::make_exception_ptr(Error(std::string(connection_closed_text))));
                co_return;
            }
        }
    }

    static asio::awaitable<void> sweeper(std::shared_ptr<SessionCore> self) {
        auto& timer = self->sweep_timer_;
        for (;;) {
            std::chrono::milliseconds tick;
            {
                std::lock_guard lock(self->mutex_);
                if (self->closed_) co_return;
                tick = std::clamp(self->reply_timeout_ / 10, std::chrono::milliseconds(5),
                                  std::chrono::milliseconds(250));
            }
            timer.expires_after(tick);
            co_await timer.async_wait(as_tuple(asio::use_awaitable));
            std::vector<std::shared_ptr<Slot>> expired;
            auto now = Clock::now();
            {
                std::lock_guard lock(self->mutex_);
                if (self->closed_) co_return;
                for (auto it = self->pending_.begin(); it != self->pending_.end();) {
                    if (it->second->deadline <= now) {
                        expired.push_back(std::move(it->second));
                        it = self->pending_.erase(it);
                    } else {
                        ++it;
                    }
                }
                if (self->version_slot_ && self->version_slot_->deadline <= now)
                    expired.push_back(std::move(self->version_slot_));
            }
            for (auto& slot : expired) {
                auto r = std::make_shared<Result>();
                r->error = std::make_exception_ptr(Error("Timed out waiting for SFTP reply"));
                slot->channel.try_send(asio::error_code{}, std::move(r));
            }
        }
    }

    asio::strand<asio::any_io_executor> strand_;
    std::unique_ptr<Transport> transport_;
    SessionOptions options_;
    std::mutex mutex_; // the request table; never held across a wait
    std::unordered_map<std::uint32_t, std::shared_ptr<Slot>> pending_;
    std::shared_ptr<Slot> version_slot_;
    std::uint32_t next_id_ = 1;
    std::chrono::milliseconds reply_timeout_;
    bool closed_ = false;
    std::exception_ptr failure_;
    asio::experimental::concurrent_channel<void(asio::error_code, std::vector<std::uint8_t>)> out_;
    asio::steady_timer sweep_timer_{strand_};
};

namespace {

[[noreturn]] void throw_unexpected(const Reply&) { throw ProtocolError("Unexpected SFTP reply"); }

// STATUS: code and message (some servers leave the message out).
std::pair<std::uint32_t, std::string> read_status(const Reply& r) {
    PacketReader in(r.body());
    auto code = in.u32();
    std::string message;
    if (!in.empty()) message = in.str();
    return {code, message};
}

void expect_ok(const Reply& r) {
    if (r.type != fxp_status) throw_unexpected(r);
    auto [code, message] = read_status(r);
    if (code != fx_ok) throw StatusError(code, status_text(code, message));
}

[[noreturn]] void throw_status(const Reply& r) {
    auto [code, message] = read_status(r);
    if (code == fx_ok) throw_unexpected(r);
    throw StatusError(code, status_text(code, message));
}

std::string expect_handle(const Reply& r) {
    if (r.type == fxp_status) throw_status(r);
    if (r.type != fxp_handle) throw_unexpected(r);
    PacketReader in(r.body());
    return in.str();
}

Attrs expect_attrs(const Reply& r) {
    if (r.type == fxp_status) throw_status(r);
    if (r.type != fxp_attrs) throw_unexpected(r);
    PacketReader in(r.body());
    return in.attrs();
}

std::vector<NameEntry> expect_names(const Reply& r) {
    if (r.type == fxp_status) throw_status(r);
    if (r.type != fxp_name) throw_unexpected(r);
    PacketReader in(r.body());
    auto count = in.u32();
    std::vector<NameEntry> out;
    out.reserve(std::min<std::uint32_t>(count, 1024));
    for (std::uint32_t i = 0; i < count; ++i) {
        NameEntry e;
        e.name = in.str();
        in.str_bytes(); // long name
        e.attrs = in.attrs();
        out.push_back(std::move(e));
    }
    return out;
}

// OpenSSH's sftp-server exits on a path holding NUL, ending every transfer of
// the session: such a path is refused before anything is sent.
const std::string& checked_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw Error("Path contains a NUL character");
    if (path.size() > max_path_bytes)
        throw RefusedRequest("Remote path is too long: " + std::to_string(path.size()) + " bytes, at most " +
                             std::to_string(max_path_bytes) + " are sent");
    return path;
}

PacketWriter path_request(std::uint8_t type, const std::string& path) {
    PacketWriter w(type);
    w.str(checked_path(path));
    return w;
}

PacketWriter handle_request(std::uint8_t type, const std::string& handle) {
    PacketWriter w(type);
    w.str(handle);
    return w;
}

} // namespace

asio::awaitable<std::shared_ptr<Session>> Session::start(std::unique_ptr<Transport> transport,
                                                          SessionOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto core = std::make_shared<SessionCore>(ex, std::move(transport), options);
    core->start();
    std::shared_ptr<Session> session(new Session(core));

    auto slot = core->begin_version();
    PacketWriter init(fxp_init, false);
    init.u32(3);
    auto queued = core->enqueue(init.take());
    co_await std::move(queued);
    auto waiting = core->wait(slot);
    Reply version = co_await std::move(waiting);
    PacketReader in(version.body());
    core->version = in.u32();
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
    std::uint64_t received = 0;
    try {
        for (;;) {
            auto calling = core_->call(handle_request(fxp_readdir, handle));
            Reply r = co_await std::move(calling);
            received += r.packet.size();
            if (received > core_->max_listing_bytes())
                throw Error("SFTP listing exceeds " + std::to_string(core_->max_listing_bytes() / (1024 * 1024)) +
                            " MiB");
            if (r.type == fxp_status) {
                auto [code, message] = read_status(r);
                if (code == fx_eof) break;
                throw StatusError(code, status_text(code, message));
            }
            for (auto& name : expect_names(r))
                if (seen.insert(name.name).second) all.push_back(std::move(name));
        }
    } catch (...) {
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
    w.str(checked_path(new_path));
    auto calling = core_->call(std::move(w));
    Reply reply = co_await std::move(calling);
    expect_ok(reply);
}

asio::awaitable<void> Session::posix_rename(std::string old_path, std::string new_path) {
    PacketWriter w(fxp_extended);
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
    co_return std::make_unique<File>(shared_from_this(), std::move(handle));
}

struct File::Pending {
    std::shared_ptr<Slot> slot;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

namespace {

std::uint64_t packet_room(std::uint64_t max_packet) { return max_packet > 1024 ? max_packet - 1024 : 512; }

std::uint32_t request_size(std::uint64_t limit) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limit, 512, max_request_bytes));
}

// The reply must fit our own packet cap as well as the server's read limit.
std::uint32_t read_size(const SessionCore& core) {
    return request_size(std::min(core.limits.max_read, packet_room(core.max_packet())));
}

std::uint32_t write_size(const SessionCore& core) {
    auto limit = core.limits.max_write;
    if (core.limits.max_packet) limit = std::min(limit, packet_room(core.limits.max_packet));
    return request_size(limit);
}

std::size_t pipeline_depth(std::uint32_t request) { return std::max<std::size_t>(4, pipeline_bytes / request); }

} // namespace

File::File(std::shared_ptr<Session> session, std::string handle)
    : session_(std::move(session)), handle_(std::move(handle)) {}

File::~File() {
    if (!closed_) session_->core()->send_detached(handle_request(fxp_close, handle_));
}

asio::awaitable<std::size_t> File::read(std::span<std::uint8_t> out) {
    if (held_at_ < held_end_) {
        std::size_t n = std::min(out.size(), held_end_ - held_at_);
        std::memcpy(out.data(), held_.data() + held_at_, n);
        held_at_ += n;
        co_return n;
    }
    if (out.empty()) co_return 0;
    auto core = session_->core();
    auto size = read_size(*core);
    auto depth = pipeline_depth(size);
    for (;;) {
        if (eof_ && reads_.empty()) co_return 0;
        // Topped up once half is used: the requests leave together, in one
        // write of the channel, instead of one write per reply.
        if (!eof_ && reads_.size() <= depth / 2) {
            while (reads_.size() < depth) {
                PacketWriter w(fxp_read);
                w.str(handle_).u64(read_offset_).u32(size);
                auto p = std::make_unique<Pending>();
                p->offset = read_offset_;
                p->length = size;
                auto sending = core->send(std::move(w));
                p->slot = co_await std::move(sending);
                reads_.push_back(std::move(p));
                read_offset_ += size;
            }
        }
        auto p = std::move(reads_.front());
        reads_.pop_front();
        auto waiting = core->wait(p->slot);
        Reply r = co_await std::move(waiting);
        if (r.type == fxp_status) {
            auto [code, message] = read_status(r);
            if (code != fx_eof) throw StatusError(code, status_text(code, message));
            // Everything asked for after it lies beyond the end too.
            eof_ = true;
            reads_.clear();
            continue;
        }
        if (r.type != fxp_data) throw_unexpected(r);
        PacketReader in(r.body());
        auto data = in.str_bytes();
        if (data.size() > p->length) throw ProtocolError("SFTP server sent more data than was asked for");
        if (data.empty()) throw ProtocolError("SFTP server sent an empty read");
        if (data.size() < p->length) {
            // A short read is not the end: ask again for the rest, before what follows.
            PacketWriter w(fxp_read);
            auto rest = std::make_unique<Pending>();
            rest->offset = p->offset + data.size();
            rest->length = p->length - static_cast<std::uint32_t>(data.size());
            w.str(handle_).u64(rest->offset).u32(rest->length);
            auto sending = core->send(std::move(w));
            rest->slot = co_await std::move(sending);
            reads_.push_front(std::move(rest));
        }
        std::size_t n = std::min(out.size(), data.size());
        std::memcpy(out.data(), data.data(), n);
        // What the caller had no room for stays in the reply's own packet.
        held_at_ = static_cast<std::size_t>(data.data() - r.packet.data()) + n;
        held_end_ = held_at_ + data.size() - n;
        held_ = std::move(r.packet);
        co_return n;
    }
}

asio::awaitable<void> File::settle_oldest_write() {
    auto p = std::move(writes_.front());
    writes_.pop_front();
    writes_in_flight_ -= p->length;
    try {
        auto waiting = session_->core()->wait(p->slot);
        Reply reply = co_await std::move(waiting);
        expect_ok(reply);
    } catch (...) {
        if (!write_error_) write_error_ = std::current_exception();
    }
}

asio::awaitable<void> File::send_write() {
    auto w = std::move(*writing_);
    writing_.reset();
    w.end_str();
    auto p = std::make_unique<Pending>();
    p->offset = write_offset_ - writing_length_;
    p->length = writing_length_;
    writing_length_ = 0;
    auto sending = session_->core()->send(std::move(w));
    p->slot = co_await std::move(sending);
    writes_in_flight_ += p->length;
    writes_.push_back(std::move(p));
}

asio::awaitable<void> File::write(std::span<const std::uint8_t> bytes) {
    if (write_error_) std::rethrow_exception(write_error_);
    auto core = session_->core();
    auto size = write_size(*core);
    // Bytes gather into one WRITE of the full request size: a 64 KiB chunk
    // is not a packet, a request and an acknowledgement of its own.
    while (!bytes.empty()) {
        if (!writing_) {
            writing_.emplace(fxp_write);
            writing_->reserve(64 + handle_.size() + size);
            writing_->str(handle_).u64(write_offset_).begin_str();
        }
        auto n = std::min<std::size_t>(size - writing_length_, bytes.size());
        writing_->append(bytes.first(n));
        writing_length_ += static_cast<std::uint32_t>(n);
        write_offset_ += n;
        bytes = bytes.subspan(n);
        if (writing_length_ < size) break;
        co_await send_write();
        while (writes_in_flight_ > write_behind_bytes) co_await settle_oldest_write();
        if (write_error_) std::rethrow_exception(write_error_);
    }
}

asio::awaitable<void> File::flush() {
    auto draining = drain();
    co_await std::move(draining);
    if (session_->extensions().fsync) co_await fsync();
}

asio::awaitable<void> File::drain() {
    if (writing_length_ > 0 && !write_error_) co_await send_write();
    while (!writes_.empty()) co_await settle_oldest_write();
    if (write_error_) std::rethrow_exception(write_error_);
}

asio::awaitable<Attrs> File::fstat() {
    auto calling = session_->core()->call(handle_request(fxp_fstat, handle_));
    Reply reply = co_await std::move(calling);
    co_return expect_attrs(reply);
}

asio::awaitable<void> File::fsetstat(Attrs attrs) {
    auto w = handle_request(fxp_fsetstat, handle_);
    w.attrs(attrs);
    auto calling = session_->core()->call(std::move(w));
    Reply reply = co_await std::move(calling);
    expect_ok(reply);
}

asio::awaitable<void> File::fsync() {
    PacketWriter w(fxp_extended);
    w.str("fsync@openssh.com").str(handle_);
    auto calling = session_->core()->call(std::move(w));
    Reply reply = co_await std::move(calling);
    expect_ok(reply);
}

asio::awaitable<void> File::close() {
    // Gathered bytes go out ahead of the CLOSE, which the server handles after them.
    if (writing_length_ > 0 && !write_error_) co_await send_write();
    closed_ = true;
    auto calling = session_->core()->call(handle_request(fxp_close, handle_));
    Reply reply = co_await std::move(calling);
    expect_ok(reply);
}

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
