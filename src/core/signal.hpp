#pragma once

// Small signals between session tasks and the commands that reach them. Each
// is built on a closed asio channel, so waiting is cancellable and a wait
// that starts after the signal fired completes at once.

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brackwen {

// Where the channels behind these signals live: a context that is never torn
// down. The process-wide system context would, at exit, destroy waits whose
// coroutines belonged to an io_context that is already gone.
asio::any_io_executor signal_executor();

// Fires once, for any number of waiters, present and future.
class Latch {
public:
    Latch() : channel_(signal_executor(), 1) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void fire();
    bool fired() const { return fired_.load(); }

    // Calls `fn` once when fired (at once, here, when it has fired); the id
    // takes it back with unwatch. A waiter that ends before the latch leaves
    // nothing behind, unlike a wait spawned to last as long as the latch.
    std::uint64_t watch(std::function<void()> fn);
    void unwatch(std::uint64_t id);
    std::size_t watcher_count() const;

    // Completes when fired; a cancelled wait throws operation_aborted.
    asio::awaitable<void> wait();
    // The same as an asio operation: completes with channel_closed once fired.
    template <class Token>
    auto async_wait(Token&& token) {
        return channel_.async_receive(std::forward<Token>(token));
    }

private:
    std::atomic<bool> fired_{false};
    asio::experimental::concurrent_channel<void(asio::error_code, int)> channel_; // never sent on
    mutable std::mutex watchers_mutex_; // never held while a watcher runs
    std::uint64_t next_watch_ = 1;
    std::map<std::uint64_t, std::function<void()>> watchers_;
};

// A latch watch that is taken back when dropped.
class LatchWatch {
public:
    LatchWatch() = default;
    LatchWatch(std::shared_ptr<Latch> latch, std::uint64_t id) : latch_(std::move(latch)), id_(id) {}
    LatchWatch(LatchWatch&& o) noexcept : latch_(std::move(o.latch_)), id_(std::exchange(o.id_, 0)) {}
    LatchWatch& operator=(LatchWatch&& o) noexcept {
        if (this != &o) {
            reset();
            latch_ = std::move(o.latch_);
            id_ = std::exchange(o.id_, 0);
        }
        return *this;
    }
    ~LatchWatch() { reset(); }
    void reset() {
        if (latch_ && id_) latch_->unwatch(id_);
        latch_.reset();
        id_ = 0;
    }

private:
    std::shared_ptr<Latch> latch_;
    std::uint64_t id_ = 0;
};

// Wakes one waiting task from any thread. A ring while nobody waits is kept
// for the next wait, so a producer that queues and then rings never loses
// its wake-up; a wait also ends at its deadline. A wait cancelled before a
// ring throws operation_aborted.
class Doorbell {
public:
    explicit Doorbell(const asio::any_io_executor& ex) : timer_(ex) {}
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    void ring();
    // Completes when rung (now or since the last wait) or at `deadline`.
    asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);

private:
    // Every call on the timer is made under the lock: ringers and the waiter
    // are on different workers.
    std::mutex mutex_;
    bool rung_ = false;
    bool waiting_ = false;
    asio::steady_timer timer_;
};

// Items handed to one waiting task from any thread, in order. None is ever
// lost: asio 1.22's channel refuses every try_send made after a receive was
// cancelled until the next receive starts, so an item sent in that gap was
// dropped and its taker waited for it for good.
template <class T>
class Mailbox {
public:
    explicit Mailbox(const asio::any_io_executor& ex) : bell_(ex) {}
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    void put(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        bell_.ring();
    }
    // The oldest item; a wait cancelled before one came throws operation_aborted.
    asio::awaitable<T> take() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) {
                    T item = std::move(items_.front());
                    items_.pop_front();
                    co_return item;
                }
            }
            auto waiting = bell_.wait_until(std::chrono::steady_clock::time_point::max());
            co_await std::move(waiting);
        }
    }

private:
    std::mutex mutex_;
    std::deque<T> items_; // under mutex_
    Doorbell bell_;
};

// Permits handed out in the order they were asked for, held across waits
// by a task. A waiter cancelled before it is served leaves the queue; one
// served while being cancelled hands its permit on.
class AsyncSemaphore {
public:
    class Permit {
    public:
        Permit() = default;
        explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
        Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release() {
            if (owner_) std::exchange(owner_, nullptr)->release_one();
        }
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        AsyncSemaphore* owner_ = nullptr;
    };

    explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    asio::awaitable<Permit> acquire();
    std::size_t available() const;

private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& ex) : bell(ex, 1) {}
        asio::experimental::concurrent_channel<void(asio::error_code, int)> bell;
        bool served = false; // under mutex_
    };
    void release_one();

    mutable std::mutex mutex_;
    std::size_t free_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// An AsyncSemaphore of one permit: one holder at a time, in arrival order.
class AsyncMutex {
public:
    using Guard = AsyncSemaphore::Permit;
    asio::awaitable<Guard> acquire() { return permits_.acquire(); }
    bool held() const { return permits_.available() == 0; }

private:
    AsyncSemaphore permits_{1};
};

template <class T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool receiver_gone = false;
    Latch latch;
};

// Sending side of a one-shot channel. Dropping it unsent fires the receiver
// with no value.
template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~OneShotSender() { release(); }

    // False when the receiver is gone or this sender was used already.
    bool send(T value) {
        if (!state_) return false;
        auto state = std::move(state_);
        {
            std::lock_guard lock(state->mutex);
            if (state->receiver_gone) {
                state->latch.fire();
                return false;
            }
            state->value = std::move(value);
        }
        state->latch.fire();
        return true;
    }
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    void release() {
        if (state_) state_->latch.fire();
        state_.reset();
    }
    std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~OneShotReceiver() { release(); }

    // The value, or nothing when the sender was dropped without sending.
    asio::awaitable<std::optional<T>> receive() {
        co_await state_->latch.wait();
        co_return take();
    }
    // Sent or sender dropped.
    bool fired() const { return state_ && state_->latch.fired(); }
    Latch& latch() { return state_->latch; }
    // The latch, kept alive by its holder even after this receiver is gone.
    std::shared_ptr<Latch> shared_latch() const { return std::shared_ptr<Latch>(state_, &state_->latch); }
    std::optional<T> take() {
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->value, std::nullopt);
    }

private:
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }
    std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
    auto state = std::make_shared<OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

struct Unit {};
using CloseSender = OneShotSender<Unit>;
using CloseReceiver = OneShotReceiver<Unit>;

// A value-less watch: receivers see it closed once its one sender is dropped.
class AliveReceiver {
public:
    AliveReceiver() = default;
    explicit AliveReceiver(std::shared_ptr<Latch> latch) : latch_(std::move(latch)) {}
    bool closed() const { return !latch_ || latch_->fired(); }
    asio::awaitable<void> wait_closed() { co_await latch_->wait(); }
    // Calls `fn` once closed (at once when it is); dropping the watch takes it back.
    LatchWatch watch_closed(std::function<void()> fn) const {
        if (!latch_) {
            fn();
            return {};
        }
        auto id = latch_->watch(std::move(fn));
        return id ? LatchWatch(latch_, id) : LatchWatch();
    }
    // Watches now waiting on the signal, for tests that look for leftovers.
    std::size_t watcher_count() const { return latch_ ? latch_->watcher_count() : 0; }

private:
    std::shared_ptr<Latch> latch_;
};

class AliveSender {
public:
    AliveSender() : latch_(std::make_shared<Latch>()) {}
    AliveSender(AliveSender&&) noexcept = default;
    AliveSender& operator=(AliveSender&& o) noexcept {
        if (this != &o) {
            if (latch_) latch_->fire();
            latch_ = std::move(o.latch_);
        }
        return *this;
    }
    ~AliveSender() {
        if (latch_) latch_->fire();
    }
    AliveReceiver subscribe() const { return AliveReceiver(latch_); }

private:
    std::shared_ptr<Latch> latch_;
};

// Blocks the calling thread until every signal is closed or `deadline`
// passes; true when all closed. For the end of the program, never on a worker.
bool wait_closed_until(const std::vector<AliveReceiver>& signals, std::chrono::steady_clock::time_point deadline);

} // namespace brackwen
