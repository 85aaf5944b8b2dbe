#include "transfer/transfer_manager.hpp"

#include "core/signal.hpp"
#include "core/uuid.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace brackwen::transfer {

std::shared_ptr<TransferManager> TransferManager::create() {
    return std::shared_ptr<TransferManager>(new TransferManager());
}

TransferManager::TransferManager() : tasks_(std::make_shared<TransferTasks>()) {}

std::shared_ptr<TransferDriver> TransferManager::connection(const std::string& conn_id) const {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(conn_id);
    if (it == connections_.end()) throw Error(std::string(connection_not_found_text));
    return it->second;
}

std::string TransferManager::insert(std::shared_ptr<TransferDriver> driver) {
    auto id = new_uuid_text();
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            connections_.emplace(id, std::move(driver));
            return id;
        }
    }
    driver.reset(); // opened while the program ends: released outside the lock
    throw Error(std::string(closing_text));
}

void TransferManager::disconnect(const std::string& conn_id) {
    // Released outside the lock: the last holder may be this one.
    std::shared_ptr<TransferDriver> dropped;
    {
        std::lock_guard lock(mutex_);
        auto it = connections_.find(conn_id);
        if (it == connections_.end()) return;
        dropped = std::move(it->second);
        connections_.erase(it);
        std::erase_if(disconnected_, [](const std::weak_ptr<TransferDriver>& d) { return d.expired(); });
        disconnected_.push_back(dropped);
    }
    std::vector<CancelSignal> running;
    {
        std::lock_guard lock(tasks_->mutex);
        for (auto& [id, task] : tasks_->cancels)
            if (task.conn_id == conn_id) {
                task.stopped = true;
                running.push_back(task.cancel);
            }
    }
    // Ended first, so a transfer that sees its cancel also sees why.
    dropped->end_operations(std::string(disconnected_text));
    for (auto& cancel : running) cancel->fire();
}

std::size_t TransferManager::connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

void TransferManager::start_transfer(const std::string& conn_id, const std::string& task_id,
                                     TransferDirection direction, std::string local_path, std::string remote_path,
                                     ProgressSink progress, const asio::any_io_executor& ex) {
    auto driver = connection(conn_id);
    auto cancel = std::make_shared<Latch>();
    {
        std::lock_guard lock(tasks_->mutex);
        // The connection was found just before close_all dropped it.
        if (tasks_->closed) throw Error(std::string(connection_not_found_text));
        if (tasks_->cancels.contains(task_id)) throw Error(std::string(task_active_text));
        tasks_->cancels.emplace(task_id, TransferTasks::Task{cancel, conn_id, {}});
    }
    asio::co_spawn(ex,
                   run_transfer_task(std::move(local_path), std::move(remote_path), task_id, std::move(driver),
                                     cancel, std::move(progress), tasks_, direction),
                   asio::detached);
}

void TransferManager::cancel_transfer(const std::string& task_id) {
    CancelSignal cancel;
    {
        std::lock_guard lock(tasks_->mutex);
        auto it = tasks_->cancels.find(task_id);
        if (it == tasks_->cancels.end()) return;
        cancel = it->second.cancel;
    }
    cancel->fire();
}

bool TransferManager::close_all(std::chrono::milliseconds limit) {
    std::vector<std::shared_ptr<TransferDriver>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& [id, driver] : connections_) dropped.push_back(std::move(driver));
        connections_.clear();
        for (auto& weak : disconnected_)
            if (auto driver = weak.lock()) dropped.push_back(std::move(driver));
        disconnected_.clear();
    }
    auto now = std::chrono::steady_clock::now();
    auto give_up = now + limit;
    auto clean_up_by = now + std::min(limit, clean_up_grace);
    std::vector<CancelSignal> running;
    std::vector<AliveReceiver> ends;
    {
        std::lock_guard lock(tasks_->mutex);
        tasks_->closed = true;
        for (auto& [id, task] : tasks_->cancels) {
            task.stopped = true;
            running.push_back(task.cancel);
            ends.push_back(task.running.subscribe());
        }
    }
    // Cancelled, a transfer ends at once and cleans up on both sides; every
    // other operation ends with the program's text. Ended first, so a
    // transfer that sees its cancel also sees why.
    for (auto& driver : dropped) driver->end_operations(std::string(closing_text));
    for (auto& cancel : running) cancel->fire();
    wait_closed_until(ends, clean_up_by);
    // A clean-up goes on after its transfer has answered while its server is
    // slow: its staged file is gone only once the server has said so.
    for (auto& driver : dropped) driver->clean_ups_done_by(clean_up_by);
    // What still waits on a stalled server ends now; the transfers still
    // remove their staged local files on the way out.
    for (auto& driver : dropped) driver->close();
    bool ended = wait_closed_until(ends, give_up);
    dropped.clear(); // each route ends with its last holder
    return ended;
}

bool TransferManager::task_active(const std::string& task_id) const {
    std::lock_guard lock(tasks_->mutex);
    return tasks_->cancels.contains(task_id);
}

asio::awaitable<void> run_transfer_task(std::string local_path, std::string remote_path, std::string task_id,
                                        std::shared_ptr<TransferDriver> driver, CancelSignal cancel,
                                        ProgressSink progress, std::shared_ptr<TransferTasks> tasks,
                                        TransferDirection direction) {
    std::optional<std::string> error;
    try {
        auto copying = direction == TransferDirection::upload
                           ? driver->upload(local_path, remote_path, cancel, task_id, progress)
                           : driver->download(remote_path, local_path, cancel, task_id, progress);
        co_await std::move(copying);
    } catch (const Error& e) {
        error = e.message();
    } catch (const std::exception& e) {
        error = e.what();
    }
    driver.reset();
    std::optional<TransferTasks::Task> ended; // closes its signal outside the lock
    bool stopped = false;
    {
        std::lock_guard lock(tasks->mutex);
        auto it = tasks->cancels.find(task_id);
        if (it != tasks->cancels.end()) {
            stopped = it->second.stopped;
            ended = std::move(it->second);
            tasks->cancels.erase(it);
        }
    }
    ended.reset();
    if (!error) co_return;
    TransferProgress record;
    record.task_id = task_id;
    record.status = cancel->fired() || stopped ? TransferStatus::cancelled : TransferStatus::failed;
    record.error = std::move(error);
    if (progress) progress(record);
}

} // namespace brackwen::transfer
