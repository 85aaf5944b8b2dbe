#include "transfer/transfer_manager.hpp"

#include "core/signal.hpp"
#include "core/uuid.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <vector>

namespace brackwen::transfer {

asio::awaitable<void> AsyncLock::lock() {
    auto [ec] = co_await permits_.async_send(asio::error_code{}, 0, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) throw std::system_error(ec);
}

void AsyncLock::unlock() {
    permits_.try_receive([](asio::error_code, int) {});
}

std::shared_ptr<TransferManager> TransferManager::create() {
    return std::shared_ptr<TransferManager>(new TransferManager());
}

TransferManager::TransferManager() : tasks_(std::make_shared<TransferTasks>()), save_lock_(signal_executor()) {}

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
    std::shared_ptr<TransferDriver> dropped;
    std::lock_guard lock(mutex_);
    auto it = connections_.find(conn_id);
    if (it == connections_.end()) return;
    // Released outside the lock: the last holder may be this one.
    dropped = std::move(it->second);
    connections_.erase(it);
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
        tasks_->cancels.emplace(task_id, cancel);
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
        cancel = it->second;
    }
    cancel->fire();
}

bool TransferManager::close_all(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    auto give_up = std::chrono::steady_clock::now() + limit;
    auto all_ended = [this] { return tasks_->cancels.empty(); };
    std::vector<CancelSignal> running;
    {
        std::lock_guard lock(tasks_->mutex);
        tasks_->closed = true;
        for (auto& [id, cancel] : tasks_->cancels) running.push_back(cancel);
    }
    // Cancelled, a transfer ends at once and cleans up on both sides.
    for (auto& cancel : running) cancel->fire();
    bool ended = false;
    {
        std::unique_lock lock(tasks_->mutex);
        ended = tasks_->ended.wait_for(lock, std::min(limit, cancel_grace), all_ended);
    }
    std::unordered_map<std::string, std::shared_ptr<TransferDriver>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(connections_);
    }
    if (!ended) {
        // One still waits for a stalled server to answer its clean-up:
        // closing ends that wait now, and the transfer still removes its
        // staged local file on the way out.
        for (auto& [id, driver] : dropped) driver->close();
        std::unique_lock lock(tasks_->mutex);
        ended = tasks_->ended.wait_until(lock, give_up, all_ended);
    }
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
    {
        std::lock_guard lock(tasks->mutex);
        tasks->cancels.erase(task_id);
    }
    tasks->ended.notify_all();
    if (!error) co_return;
    TransferProgress record;
    record.task_id = task_id;
    record.status = cancel->fired() ? TransferStatus::cancelled : TransferStatus::failed;
    record.error = std::move(error);
    if (progress) progress(record);
}

} // namespace brackwen::transfer
