#include "platform/runtime.hpp"

#include "core/error.hpp"

#include <mutex>

#include <glib-unix.h>
#include <glib.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <cstring>
#include <memory>

namespace brackwen {

unsigned Runtime::default_workers() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

void hold_freed_memory() {
    // Pieces up to 32 MiB come from the heaps, and a heap hands back its
    // free top only beyond 64 MiB (the defaults follow the last piece
    // freed: 128 KiB at first, then about twice its size).
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
    hold_freed_memory();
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

namespace {

// One queue for the whole process, drained on the event-loop thread. Only the
// first call makes GLib allocate (its fd source); later calls touch our own
// mutex and an eventfd, so every hand-off is ordered by a lock the thread
// sanitizer sees, not by GLib's internal ones.
struct MainQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> items;
    int wake_fd = -1;
};

gboolean drain_main_queue(gint fd, GIOCondition, gpointer data) {
    auto* queue = static_cast<MainQueue*>(data);
    std::uint64_t count = 0;
    // Read before taking the batch: a push after this read wakes us again.
    [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue->mutex);
        batch.swap(queue->items);
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_CONTINUE;
}

MainQueue& main_queue() {
    // Lives for the process: GLib keeps the source until exit.
    static MainQueue* queue = [] {
        auto* q = new MainQueue;
        q->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (q->wake_fd < 0) throw Error(std::string("eventfd: ") + std::strerror(errno));
        g_unix_fd_add(q->wake_fd, G_IO_IN, drain_main_queue, q);
        return q;
    }();
    return *queue;
}

} // namespace

void Runtime::post_main(std::function<void()> fn) {
    auto& queue = main_queue();
    {
        std::lock_guard lock(queue.mutex);
        queue.items.push_back(std::move(fn));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(queue.wake_fd, &one, sizeof one);
}

} // namespace brackwen
