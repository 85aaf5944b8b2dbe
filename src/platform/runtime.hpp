#pragma once

// The threads of the program: the GLib main loop (the event-loop thread, run
// by whoever owns main()), an asio io_context on worker threads for command
// and session tasks, and a separate pool for blocking work.

#include <asio.hpp>

#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

namespace brackwen {

// Lets the allocator keep memory it got back for the next request. Output,
// pastes and transfers pass through in pieces of hundreds of KiB; by
// default each such piece came from fresh pages (mapped for it, or from the
// top of a heap that was just handed back), and touching fresh pages cost
// most of a terminal stream's CPU. Runtime's constructor calls it.
void hold_freed_memory();

class Runtime {
public:
    // min(4, cores) workers; heavy work runs on the blocking pool and the SSH reactors.
    static unsigned default_workers();

    explicit Runtime(unsigned workers = default_workers(), unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking() { return blocking_; }

    // Queues `fn` on the event-loop thread's GLib main context. Any thread.
    static void post_main(std::function<void()> fn);

    // Stops the workers and the pool and joins them; idempotent.
    void shutdown();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
};

} // namespace brackwen
