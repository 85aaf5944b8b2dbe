#pragma once

// The open remote-file connections by id, the running transfers with their
// cancel signals, and the lock that lets one remote text save run at a time.

#include "core/signal.hpp"
#include "transfer/driver.hpp"

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace brackwen::transfer {

inline constexpr std::string_view connection_not_found_text = "Remote file connection not found";
inline constexpr std::string_view task_active_text = "Transfer task is already active";

struct TransferTasks {
    struct Task {
        CancelSignal cancel;
        std::string conn_id;
        AliveSender running; // closed when the task leaves the map
        // Ended by a disconnect or the end of the program, set before its
        // connection ends: it counts as cancelled even when the end reaches
        // it before its cancel does.
        bool stopped = false;
    };
    std::mutex mutex; // one map operation at a time, never across a wait
    std::unordered_map<std::string, Task> cancels;
    bool closed = false; // the program ends: no new task
};

class TransferManager {
public:
    static std::shared_ptr<TransferManager> create();

    std::shared_ptr<TransferDriver> connection(const std::string& conn_id) const;
    // Adds an opened driver under a new random id; refused once closed.
    std::string insert(std::shared_ptr<TransferDriver> driver);
    // Ends every operation of the connection at once: its transfers are
    // cancelled (each still removes what it staged), the rest fail with
    // disconnected_text. Never blocks.
    void disconnect(const std::string& conn_id);

    // Registers the task and spawns its copy on `ex`; answers before the copy starts.
    void start_transfer(const std::string& conn_id, const std::string& task_id, TransferDirection direction,
                        std::string local_path, std::string remote_path, ProgressSink progress,
                        const asio::any_io_executor& ex);
    void cancel_transfer(const std::string& task_id);
    bool task_active(const std::string& task_id) const;
    std::size_t connection_count() const;

    // For the end of the program: no connection or transfer is taken any
    // more, every operation ends, every transfer is cancelled and awaited
    // (each removes its staged files, on both sides), then the connections
    // are closed; a clean-up whose server has not answered within
    // `clean_up_grace` is cut. Blocks, so never on a worker; false when a
    // transfer still runs after `limit`.
    bool close_all(std::chrono::milliseconds limit);
    static constexpr std::chrono::milliseconds clean_up_grace{600};

    AsyncMutex& save_lock() { return save_lock_; }

private:
    TransferManager();
    mutable std::mutex mutex_; // the connection table; never held across a wait
    std::unordered_map<std::string, std::shared_ptr<TransferDriver>> connections_;
    // Disconnected, and kept alive only by what still runs on them (a
    // clean-up): the end of the program waits for those too.
    std::vector<std::weak_ptr<TransferDriver>> disconnected_;
    bool closed_ = false;
    std::shared_ptr<TransferTasks> tasks_;
    AsyncMutex save_lock_;
};

asio::awaitable<void> run_transfer_task(std::string local_path, std::string remote_path, std::string task_id,
                                        std::shared_ptr<TransferDriver> driver, CancelSignal cancel,
                                        ProgressSink progress, std::shared_ptr<TransferTasks> tasks,
                                        TransferDirection direction);

} // namespace brackwen::transfer
