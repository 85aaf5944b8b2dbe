#include "transfer/sftp_file.hpp"

#include "transfer/sftp_session_core.hpp"

#include <algorithm>
#include <cstring>

namespace brackwen::transfer::sftp {

struct File::Pending {
    std::shared_ptr<Slot> slot;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

namespace {

constexpr std::size_t pipeline_bytes = 2 * 1024 * 1024; // reads asked for ahead
// Unacknowledged writes stay well inside the window OpenSSH gives a session
// channel (2 MiB): at the window's size the copy stalls on every adjustment.
constexpr std::size_t write_behind_bytes = 1024 * 1024;
constexpr std::uint64_t max_request_bytes = 128 * 1024;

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
    if (closed_) return;
    // Dropped mid-copy (a cancel, a failure): reads and writes still queued
    // are not sent, so what follows them (the CLOSE, a staged file's REMOVE)
    // does not wait behind them.
    std::vector<std::shared_ptr<Slot>> unread;
    for (auto& p : reads_) unread.push_back(p->slot);
    for (auto& p : writes_) unread.push_back(p->slot);
    auto core = session_->core();
    core->withdraw(unread);
    core->send_detached(handle_request(fxp_close, handle_));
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

} // namespace brackwen::transfer::sftp
