#include "platform/runtime.hpp"

#include <mutex>

#include <glib.h>

#include <algorithm>
#include <memory>

namespace brackwen {

unsigned Runtime::default_workers() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
    blocking_.stop();
    blocking_.join();
}

void Runtime::post_main(std::function<void()> fn) {
    // GLib hands the box over under locks a thread sanitizer cannot see; the
    // box's own lock makes the hand-off visible to it.
    struct Box {
        std::mutex mutex;
        std::function<void()> fn;
    };
    auto* box = new Box;
    {
        std::lock_guard lock(box->mutex);
        box->fn = std::move(fn);
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* b = static_cast<Box*>(data);
            std::function<void()> fn;
            {
                std::lock_guard lock(b->mutex);
                fn = std::move(b->fn);
            }
            fn();
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer data) { delete static_cast<Box*>(data); });
}

} // namespace brackwen
