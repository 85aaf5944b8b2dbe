#include "transfer/sftp_session_core.hpp"

#include "core/signal.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <utility>

namespace brackwen::transfer::sftp {

using asio::experimental::as_tuple;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t coalesce_bytes = 256 * 1024;

} // namespace

SessionCore::SessionCore(const asio::any_io_executor& ex, std::unique_ptr<Transport> transport, SessionOptions options)
    : strand_(asio::make_strand(ex)), transport_(std::move(transport)), options_(options),
      reply_timeout_(options.init_timeout), out_(strand_, 64) {}

void SessionCore::start() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, reader(self), asio::detached);
    asio::co_spawn(strand_, writer(self), asio::detached);
    asio::co_spawn(strand_, sweeper(self), asio::detached);
}

std::shared_ptr<Slot> SessionCore::begin(PacketWriter& packet) {
    auto slot = std::make_shared<Slot>(strand_);
    bool stuck;
    {
        std::lock_guard lock(mutex_);
        if (closed_) std::rethrow_exception(failure_);
        std::uint32_t id;
        do {
            id = next_id_++;
        } while (pending_.contains(id) || withdrawn_.contains(id));
        stuck = stuck_;
        slot->deadline = Clock::now() + (stuck ? std::min(reply_timeout_, options_.stuck_wait) : reply_timeout_);
        slot->id = id;
        pending_.emplace(id, slot);
        packet.set_id(id);
    }
    // The sweeper may be waiting past this shorter deadline.
    if (stuck) sweep_bell_.ring();
    return slot;
}

std::shared_ptr<Slot> SessionCore::begin_version() {
    auto slot = std::make_shared<Slot>(strand_);
    std::lock_guard lock(mutex_);
    if (closed_) std::rethrow_exception(failure_);
    slot->deadline = Clock::now() + reply_timeout_;
    version_slot_ = slot;
    return slot;
}

asio::awaitable<void> SessionCore::enqueue(std::vector<std::uint8_t> packet) {
    // Room in the queue: no turn through the executor (a refused packet is left as it was).
    if (out_.try_send(asio::error_code{}, std::move(packet))) co_return;
    auto sending = out_.async_send(asio::error_code{}, std::move(packet), as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(sending);
    if (ec) std::rethrow_exception(failure());
}

asio::awaitable<std::shared_ptr<Slot>> SessionCore::send(PacketWriter packet) {
    auto slot = begin(packet);
    auto queued = enqueue(packet.take());
    co_await std::move(queued);
    co_return slot;
}

void SessionCore::send_detached(PacketWriter packet) {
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

asio::awaitable<Reply> SessionCore::wait(std::shared_ptr<Slot> slot) {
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

asio::awaitable<Reply> SessionCore::call(PacketWriter packet) {
    auto sending = send(std::move(packet));
    auto slot = co_await std::move(sending);
    auto waiting = wait(std::move(slot));
    co_return co_await std::move(waiting);
}

void SessionCore::withdraw(const std::vector<std::shared_ptr<Slot>>& slots) {
    std::lock_guard lock(mutex_);
    for (const auto& slot : slots) {
        auto it = pending_.find(slot->id);
        if (it == pending_.end() || it->second != slot) continue;
        pending_.erase(it);
        withdrawn_.insert(slot->id);
    }
    withdrawn_count_.store(withdrawn_.size());
}

bool SessionCore::is_withdrawn(const std::vector<std::uint8_t>& packet) {
    // Most of a copy's packets pass here: no lock while nothing is withdrawn.
    if (withdrawn_count_.load() == 0 || packet.size() < 9 || packet[4] == fxp_init) return false;
    std::lock_guard lock(mutex_);
    bool found = withdrawn_.erase(load_be32(packet.data() + 5)) > 0;
    withdrawn_count_.store(withdrawn_.size());
    return found;
}

void SessionCore::fail(std::exception_ptr error) {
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
        // Nothing is pending any more: the sweeper ends now, not at its next deadline.
        self->sweep_bell_.ring();
    });
}

std::exception_ptr SessionCore::failure() {
    std::lock_guard lock(mutex_);
    return failure_ ? failure_ : std::make_exception_ptr(Error("SFTP session closed"));
}

bool SessionCore::alive() {
    std::lock_guard lock(mutex_);
    return !closed_;
}

void SessionCore::set_reply_timeout(std::chrono::milliseconds t) {
    bool shorter;
    {
        std::lock_guard lock(mutex_);
        shorter = t < reply_timeout_;
        reply_timeout_ = t;
    }
    // The sweeper may be waiting past the deadline of the next request.
    if (shorter) sweep_bell_.ring();
}

asio::awaitable<void> SessionCore::reader(std::shared_ptr<SessionCore> self) {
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
std::size_t SessionCore::packet_size(const std::uint8_t* p) const {
    std::uint32_t len = load_be32(p);
    if (len > options_.max_packet) throw ProtocolError("SFTP packet exceeds the size limit");
    if (len == 0) throw ProtocolError("Malformed SFTP packet");
    return 4 + std::size_t(len);
}

// `packet` is whole, its length field included.
void SessionCore::dispatch(std::vector<std::uint8_t> packet) {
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
        stuck_ = false; // the server answers again
        auto it = pending_.find(id);
        if (it == pending_.end()) {
            // A late reply: its request timed out or was withdrawn.
            if (withdrawn_.erase(id) > 0) withdrawn_count_.store(withdrawn_.size());
            return;
        }
        slot = std::move(it->second);
        pending_.erase(it);
    }
    auto r = std::make_shared<Result>();
    r->reply.type = type;
    r->reply.packet = std::move(packet);
    r->reply.body_at = body_at;
    slot->channel.try_send(asio::error_code{}, std::move(r));
}

asio::awaitable<void> SessionCore::writer(std::shared_ptr<SessionCore> self) {
    for (;;) {
        auto [ec, packet] = co_await self->out_.async_receive(as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (self->is_withdrawn(packet)) packet.clear();
        // Small requests travel together: one channel write per batch.
        while (packet.size() < coalesce_bytes &&
               // Named capture: clang 14 cannot capture a structured binding.
               self->out_.try_receive([&self, &batch = packet](asio::error_code e, std::vector<std::uint8_t> more) {
                   if (!e && !self->is_withdrawn(more)) batch.insert(batch.end(), more.begin(), more.end());
               })) {
        }
        if (packet.empty()) continue;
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

// One timer for all pending requests, not a race per reply: races cost a copy 15-45% more
// CPU (engine bench), and requests nobody awaits, such as a dropped file's CLOSE, expire too.
asio::awaitable<void> SessionCore::sweeper(std::shared_ptr<SessionCore> self) {
    for (;;) {
        std::vector<std::shared_ptr<Slot>> expired;
        Clock::time_point next;
        bool was_stuck;
        {
            std::lock_guard lock(self->mutex_);
            if (self->closed_) co_return;
            was_stuck = self->stuck_;
            auto now = Clock::now();
            // A request registered from now on is due no earlier than this.
            next = now + self->reply_timeout_;
            for (auto it = self->pending_.begin(); it != self->pending_.end();) {
                if (it->second->deadline <= now) {
                    expired.push_back(std::move(it->second));
                    it = self->pending_.erase(it);
                } else {
                    next = std::min(next, it->second->deadline);
                    ++it;
                }
            }
            if (self->version_slot_) {
                if (self->version_slot_->deadline <= now) expired.push_back(std::move(self->version_slot_));
                else next = std::min(next, self->version_slot_->deadline);
            }
            if (!expired.empty()) self->stuck_ = true;
        }
        // The first request that times out waited the whole limit; those
        // after it, with nothing heard in between, say why they fail.
        auto text = was_stuck ? connection_stuck_text : std::string_view("Timed out waiting for SFTP reply");
        for (auto& slot : expired) {
            auto r = std::make_shared<Result>();
            r->error = std::make_exception_ptr(Error(std::string(text)));
            slot->channel.try_send(asio::error_code{}, std::move(r));
        }
        auto waiting = self->sweep_bell_.wait_until(next);
        co_await std::move(waiting);
    }
}

} // namespace brackwen::transfer::sftp
