/*
 * Keeps the open sessions in a mutex-guarded table keyed by random id, alongside each session
 * task's join handle. Registering inserts both and starts a watcher coroutine that removes the
 * entry once the task's latch fires. The command functions copy a sender out under the lock and
 * await it outside. close_all marks the table closed, signals every session and waits on every
 * task still recorded.
 */
#include "session/session_manager.hpp"

#include "core/uuid.hpp"


namespace brackwen::session {

// The completion handler ignores the task's exception and fires the latch, so waiters wake alike
// on a normal end or a failure.
TaskHandle spawn_session_task(asio::any_io_executor ex, asio::awaitable<void> task) {
    auto done = std::make_shared<Latch>();
    asio::co_spawn(ex, std::move(task), [done](std::exception_ptr) { done->fire(); });
    return TaskHandle(std::move(ex), std::move(done));
}

// The constructor is private, so make_shared cannot reach it; shared ownership is needed for
// weak_from_this in register_session.
std::shared_ptr<SessionManager> SessionManager::create() { return std::shared_ptr<SessionManager>(new SessionManager()); }

std::string SessionManager::register_session(SessionParts parts, TaskHandle task) {
    auto id = new_uuid_text();
    SessionHandle handle{std::move(parts.input), std::move(parts.close), std::move(parts.ssh), AliveSender()};
    std::optional<SessionHandle> replaced;
    bool late = false;
    {
        std::lock_guard lock(mutex_);
        late = closed_;
        if (!late) {
            // try_emplace leaves handle untouched when the id already exists, so it can still be
            // moved in after the old entry is moved out.
            auto [it, inserted] = sessions_.try_emplace(id, std::move(handle));
            if (!inserted) {
                replaced = std::move(it->second);
                it->second = std::move(handle);
            }
            tasks_.insert_or_assign(id, task);
        }
    }
    // In this path handle was never moved, so its close sender is still usable; no task entry or
    // watcher is recorded for the id.
    if (late) {
        // Opened while the program ends: closed at once, never listed.
        handle.close.send(Unit{});
        return id;
    }
    // Destroying the old entry drops its alive sender and wakes its subscribers, and this happens
    // without the mutex held.
    replaced.reset(); // dropped outside the lock
    auto ex = task.executor();
    // The watcher holds a weak pointer, so it neither keeps the table alive nor touches it after
    // it is gone.
    asio::co_spawn(ex, watch_session_task(id, weak_from_this(), std::move(task)), asio::detached);
    return id;
}

std::optional<InputSender> SessionManager::input_sender(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second.input;
}

std::optional<SessionHandle> SessionManager::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    SessionHandle handle = std::move(it->second);
    sessions_.erase(it);
    return handle;
}

bool SessionManager::contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return sessions_.contains(id);
}

std::optional<SessionManager::LiveSsh> SessionManager::live_ssh_session(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !it->second.ssh) return std::nullopt;
    const auto& entry = it->second;
    if (entry.input.closed()) return std::nullopt;
    if (!entry.ssh->connection || entry.ssh->connection->closed()) return std::nullopt;
    return LiveSsh{*entry.ssh, entry.alive.subscribe()};
}

bool SessionManager::close_all(std::chrono::milliseconds limit) {
    std::unordered_map<std::string, SessionHandle> open;
    std::vector<TaskHandle> running;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        open.swap(sessions_);
        // Tasks are copied from tasks_, not from the entries, so sessions already removed by
        // close_session but still running are waited on too.
        for (const auto& [id, task] : tasks_) running.push_back(task);
    }
    for (auto& [id, handle] : open) handle.close.send(Unit{});
    open.clear(); // every sender of the sessions goes
    std::vector<AliveReceiver> ends;
    for (const auto& task : running) ends.push_back(task.ended());
    return wait_closed_until(ends, std::chrono::steady_clock::now() + limit);
}

void SessionManager::task_ended(const std::string& id) {
    std::lock_guard lock(mutex_);
    tasks_.erase(id);
}

asio::awaitable<void> watch_session_task(std::string id, std::weak_ptr<SessionManager> table, TaskHandle task) {
    co_await task.wait();
    if (auto sessions = table.lock()) {
        // Already removed by close_session: simply not found.
        auto removed = sessions->remove(id);
        // Erasing the task entry keeps a later close_all from waiting on a task that has ended.
        sessions->task_ended(id);
    }
}

asio::awaitable<void> write_session(SessionManager& sessions, const std::string& id, std::vector<std::uint8_t>&& data) {
    auto sender = sessions.input_sender(id);
    if (!sender) throw Error("Session not found");
    SessionInput message = InputData{std::move(data)};
    bool accepted = co_await sender->send(std::move(message));
    if (!accepted) throw Error("Failed to write to session");
}

asio::awaitable<std::uint64_t> broadcast_write_sessions(SessionManager& sessions, const std::vector<std::string>& ids,
                                                        const std::vector<std::uint8_t>& data) {
    // Senders are collected first, one per occurrence; unknown ids are skipped.
    std::vector<InputSender> senders;
    // An id listed twice is written twice: with ids a, a and an unknown one, two sends are tried
    // and written is at most 2.
    for (const auto& id : ids)
        if (auto sender = sessions.input_sender(id)) senders.push_back(std::move(*sender));
    std::uint64_t written = 0;
    // Sends are awaited one after another, each with its own copy of data; a refused send only
    // lowers the count.
    for (const auto& sender : senders) {
        SessionInput message = InputData{data};
        bool accepted = co_await sender.send(std::move(message));
        if (accepted) ++written;
    }
    co_return written;
}

asio::awaitable<void> resize_session(SessionManager& sessions, const std::string& id, std::uint32_t cols,
                                     std::uint32_t rows) {
    auto sender = sessions.input_sender(id);
    if (!sender) throw Error("Session not found");
    SessionInput message = InputResize{cols, rows};
    bool accepted = co_await sender->send(std::move(message));
    if (!accepted) throw Error("Failed to resize session");
}

void close_session(SessionManager& sessions, const std::string& id) {
    // Removing before signalling means the watcher later finds nothing to remove; an unknown id
    // does nothing.
    auto handle = sessions.remove(id);
    if (handle) handle->close.send(Unit{});
}

} // namespace brackwen::session
