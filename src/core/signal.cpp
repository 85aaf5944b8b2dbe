#include "core/signal.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>

#include <algorithm>
#include <condition_variable>

namespace brackwen {

asio::any_io_executor signal_executor() {
    static auto* context = new asio::thread_pool(1); // deliberately never destroyed
    return context->get_executor();
}

void Latch::fire() {
    if (fired_.exchange(true)) return;
    std::map<std::uint64_t, std::function<void()>> due;
    {
        std::lock_guard lock(watchers_mutex_);
        due.swap(watchers_);
    }
    channel_.close();
    for (auto& [id, fn] : due) fn();
}

std::uint64_t Latch::watch(std::function<void()> fn) {
    {
        std::lock_guard lock(watchers_mutex_);
        // fire() marks before it takes the watchers: a watch added after that is called here.
        if (!fired_.load()) {
            auto id = next_watch_++;
            watchers_.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void Latch::unwatch(std::uint64_t id) {
    std::function<void()> dropped;
    std::lock_guard lock(watchers_mutex_);
    auto it = watchers_.find(id);
    if (it == watchers_.end()) return;
    dropped = std::move(it->second); // destroyed after the lock is released
    watchers_.erase(it);
}

std::size_t Latch::watcher_count() const {
    std::lock_guard lock(watchers_mutex_);
    return watchers_.size();
}

asio::awaitable<void> Latch::wait() {
    if (fired()) co_return;
    // Nothing is ever sent on the channel: it completes only when closed or cancelled.
    auto [ec, unused] = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::experimental::error::channel_closed) throw asio::system_error(ec);
}

void Doorbell::ring() {
    std::lock_guard lock(mutex_);
    rung_ = true;
    if (waiting_) timer_.cancel();
}

asio::awaitable<void> Doorbell::wait_until(std::chrono::steady_clock::time_point deadline) {
    // Armed inside the initiation, under the lock, so a ring cannot slip in
    // between looking at the flag and starting the wait. A kept ring is used
    // up here; a ring that lands after the timer fired but before this task
    // resumes stays kept for the next wait.
    auto arm = [this, deadline](auto handler) {
        std::lock_guard lock(mutex_);
        timer_.expires_at(rung_ ? std::chrono::steady_clock::time_point::min() : deadline);
        rung_ = false;
        waiting_ = true;
        timer_.async_wait(std::move(handler));
    };
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(asio::error_code)>(std::move(arm), token);
    std::lock_guard lock(mutex_);
    waiting_ = false;
    if (ec != asio::error::operation_aborted) co_return;
    // A ring marks itself before it cancels the timer: aborted without one, the wait itself was cancelled.
    if (!rung_) throw std::system_error(ec);
    rung_ = false; // this wake-up was the ring
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        if (free_ > 0 && waiters_.empty()) {
            --free_;
            co_return Permit(this);
        }
        waiter = std::make_shared<Waiter>(ex);
        waiters_.push_back(waiter);
    }
    auto [ec, ignored] = co_await waiter->bell.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) co_return Permit(this);
    bool pass_on = false;
    {
        std::lock_guard lock(mutex_);
        if (waiter->served)
            pass_on = true; // served while being cancelled: the permit is ours to give back
        else
            waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
    }
    if (pass_on) release_one();
    throw std::system_error(asio::error::operation_aborted);
}

std::size_t AsyncSemaphore::available() const {
    std::lock_guard lock(mutex_);
    return free_;
}

void AsyncSemaphore::release_one() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
        ++free_;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->served = true;
    next->bell.try_send(asio::error_code{}, 0);
}

bool wait_closed_until(const std::vector<AliveReceiver>& signals, std::chrono::steady_clock::time_point deadline) {
    // Shared with the watches: one may still be running when the wait gives up.
    struct Count {
        std::mutex mutex;
        std::condition_variable closed;
        std::size_t open = 0;
    };
    auto count = std::make_shared<Count>();
    count->open = signals.size();
    std::vector<LatchWatch> watches;
    watches.reserve(signals.size());
    for (const auto& signal : signals)
        watches.push_back(signal.watch_closed([count] {
            {
                std::lock_guard lock(count->mutex);
                --count->open;
            }
            count->closed.notify_all();
        }));
    std::unique_lock lock(count->mutex);
    return count->closed.wait_until(lock, deadline, [&] { return count->open == 0; });
}

} // namespace brackwen
