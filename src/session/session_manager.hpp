#pragma once

// The session table: every open terminal, SSH or local, by its id. Commands
// reach a session only through the input queue and close signal of its
// entry, copied out before they wait.

#include "session/input_queue.hpp"
#include "core/signal.hpp"
#include "session/terminal.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brackwen::session {

// What the table needs of an SSH connection; the SSH client's connection implements it.
class SessionConnection {
public:
    virtual ~SessionConnection() = default;
    // True once the connection's transport has ended.
    virtual bool closed() const = 0;
};

struct SshSessionInfo {
    std::shared_ptr<SessionConnection> connection;
    std::optional<std::string> host_id;
    std::optional<std::string> default_remote_dir;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::shared_ptr<DisconnectSlot> disconnect_reason;
};

// The parts of a session as its opener hands them over.
struct SessionParts {
    InputSender input;
    CloseSender close;
    std::optional<SshSessionInfo> ssh; // absent for a local shell
};

struct SessionHandle {
    InputSender input;
    CloseSender close;
    std::optional<SshSessionInfo> ssh;
    AliveSender alive; // dropped with the entry; wakes every subscriber
};

// The join handle of a session task: fires when the task has ended in any way.
class TaskHandle {
public:
    TaskHandle(asio::any_io_executor ex, std::shared_ptr<Latch> done) : executor_(std::move(ex)), done_(std::move(done)) {}
    const asio::any_io_executor& executor() const { return executor_; }
    bool finished() const { return done_->fired(); }
    AliveReceiver ended() const { return AliveReceiver(done_); }
    asio::awaitable<void> wait() const { co_await done_->wait(); }

private:
    asio::any_io_executor executor_;
    std::shared_ptr<Latch> done_;
};

// Starts a session's task; a failure of the task is dropped.
TaskHandle spawn_session_task(asio::any_io_executor ex, asio::awaitable<void> task);

class SessionManager : public std::enable_shared_from_this<SessionManager> {
public:
    static std::shared_ptr<SessionManager> create();

    // Inserts the session under a new random UUID v4 id and starts the
    // watcher that removes it once its task has ended.
    std::string register_session(SessionParts parts, TaskHandle task);

    // A copy of the session's input sender; the entry is released at once.
    std::optional<InputSender> input_sender(const std::string& id) const;
    // Takes the entry out; nothing when the id is unknown.
    std::optional<SessionHandle> remove(const std::string& id);
    bool contains(const std::string& id) const;

    struct LiveSsh {
        SshSessionInfo info;
        AliveReceiver alive;
    };
    // The SSH details of a session whose task still takes input and whose
    // connection still runs; nothing for local shells and ended sessions.
    std::optional<LiveSsh> live_ssh_session(const std::string& id) const;

    // For the end of the program: closes every session, and any registered
    // later, and waits until every session task, those closed earlier
    // included, has ended. Blocks, so
    // never on a worker; false when one still runs after `limit`.
    bool close_all(std::chrono::milliseconds limit);

    // Called by the task's watcher once it has ended.
    void task_ended(const std::string& id);

private:
    SessionManager() = default;
    mutable std::mutex mutex_; // held for one map operation, never across a wait
    std::unordered_map<std::string, SessionHandle> sessions_;
    std::unordered_map<std::string, TaskHandle> tasks_; // until the task has ended
    bool closed_ = false; // by close_all: later sessions are closed as they come
};

// Removes the session once its task has ended, if the table still exists.
asio::awaitable<void> watch_session_task(std::string id, std::weak_ptr<SessionManager> table, TaskHandle task);

// The session input commands as plain operations.
asio::awaitable<void> write_session(SessionManager& sessions, const std::string& id, std::vector<std::uint8_t>&& data);
asio::awaitable<std::uint64_t> broadcast_write_sessions(SessionManager& sessions, const std::vector<std::string>& ids,
                                                        const std::vector<std::uint8_t>& data);
asio::awaitable<void> resize_session(SessionManager& sessions, const std::string& id, std::uint32_t cols,
                                     std::uint32_t rows);
void close_session(SessionManager& sessions, const std::string& id);

} // namespace brackwen::session
