#pragma once

// Private to the SFTP session: the dispatcher under `Session` and `File`. It
// gives each request a fresh id and a reply slot, drains the transport and
// completes slots by id, sends queued packets in order (small ones gathered
// into one write), and sweeps the deadlines of what is still pending.

#include "transfer/sftp_messages.hpp"
#include "transfer/sftp_session.hpp"
#include "transfer/sftp_transport.hpp"

#include "core/signal.hpp"

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace brackwen::transfer::sftp {

struct Result {
    Reply reply;
    std::exception_ptr error;
};

struct Slot {
    explicit Slot(const asio::any_io_executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<Result>)> channel;
    std::chrono::steady_clock::time_point deadline;
    std::uint32_t id = 0;
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
public:
    SessionCore(const asio::any_io_executor& ex, std::unique_ptr<Transport> transport, SessionOptions options);

    void start();

    // Registers a request under a fresh id; never one still pending.
    std::shared_ptr<Slot> begin(PacketWriter& packet);
    std::shared_ptr<Slot> begin_version();

    asio::awaitable<void> enqueue(std::vector<std::uint8_t> packet);
    asio::awaitable<std::shared_ptr<Slot>> send(PacketWriter packet);
    // Queued without waiting; the reply is dropped when it comes.
    void send_detached(PacketWriter packet);
    asio::awaitable<Reply> wait(std::shared_ptr<Slot> slot);
    asio::awaitable<Reply> call(PacketWriter packet);
    // Requests whose answers nobody will read (a dropped file's reads and
    // writes): those still queued are never sent, and late answers are dropped.
    void withdraw(const std::vector<std::shared_ptr<Slot>>& slots);

    void fail(std::exception_ptr error);
    std::exception_ptr failure();
    bool alive();
    void set_reply_timeout(std::chrono::milliseconds t);

    std::uint32_t max_packet() const { return options_.max_packet; }
    std::uint64_t max_listing_bytes() const { return options_.max_listing_bytes; }

    Extensions extensions;
    Limits limits;
    std::uint32_t version = 0;

private:
    static asio::awaitable<void> reader(std::shared_ptr<SessionCore> self);
    std::size_t packet_size(const std::uint8_t* p) const;
    void dispatch(std::vector<std::uint8_t> packet);
    bool is_withdrawn(const std::vector<std::uint8_t>& packet);
    static asio::awaitable<void> writer(std::shared_ptr<SessionCore> self);
    static asio::awaitable<void> sweeper(std::shared_ptr<SessionCore> self);

    asio::strand<asio::any_io_executor> strand_;
    std::unique_ptr<Transport> transport_;
    SessionOptions options_;
    std::mutex mutex_; // the request table; never held across a wait
    std::unordered_map<std::uint32_t, std::shared_ptr<Slot>> pending_;
    std::unordered_set<std::uint32_t> withdrawn_; // until skipped by the writer or answered
    std::atomic<std::size_t> withdrawn_count_{0};  // its size, read without the lock
    std::shared_ptr<Slot> version_slot_;
    std::uint32_t next_id_ = 1;
    std::chrono::milliseconds reply_timeout_;
    // A request timed out and nothing has arrived since: later requests are
    // still sent (a server that comes back answers them) but wait less.
    bool stuck_ = false;
    bool closed_ = false;
    std::exception_ptr failure_;
    asio::experimental::concurrent_channel<void(asio::error_code, std::vector<std::uint8_t>)> out_;
    Doorbell sweep_bell_{strand_}; // rung when the sweeper must look again before its deadline
};

} // namespace brackwen::transfer::sftp
