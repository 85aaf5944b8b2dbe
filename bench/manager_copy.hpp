#pragma once

// One copy through the transfer manager's `start_transfer`, as the command
// runs it, on a connection a copy benchmark's child has opened.

#include "loopback.hpp"
#include "transfer/transfer_manager.hpp"

#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>

// Copies `local` up to or down from `remote` ("up" or "down") over `driver`
// and disconnects; answers the transfer's last record. The workers are joined
// before it returns: the task's tail still runs on them and uses the file
// pool and the caller's locals.
inline brackwen::TransferProgress copy_through_manager(Workers& workers,
                                                       std::shared_ptr<brackwen::transfer::TransferDriver> driver,
                                                       const std::string& direction, const std::string& local,
                                                       const std::string& remote) {
    using namespace brackwen;
    auto manager = transfer::TransferManager::create();
    auto conn = manager->insert(std::move(driver));
    std::promise<TransferProgress> done;
    auto settled = done.get_future();
    std::once_flag once;
    manager->start_transfer(
        conn, "bench", direction == "up" ? TransferDirection::upload : TransferDirection::download, local, remote,
        [&](const TransferProgress& p) {
            if (p.status != TransferStatus::running) std::call_once(once, [&] { done.set_value(p); });
        },
        workers.io.get_executor());
    auto last = settled.get();
    manager->disconnect(conn);
    workers.join();
    return last;
}

// The child's exit code for a copy that ended with `last`; says how it failed.
inline int copy_exit_code(const brackwen::TransferProgress& last) {
    using brackwen::TransferStatus;
    if (last.status == TransferStatus::completed) return 0;
    std::fprintf(stderr, "transfer ended %s: %s\n", last.status == TransferStatus::failed ? "failed" : "cancelled",
                 last.error.value_or("").c_str());
    return 1;
}
