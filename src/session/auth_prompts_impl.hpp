#pragma once

#include "core/race.hpp"

namespace brackwen::session {

// Completes once the attempt's cancel signal fires or its sender is dropped.
inline asio::awaitable<void> wait_for_signal(CancelReceiver& receiver) {
    auto received = receiver.receive();
    co_await std::move(received);
}

template <class T>
asio::awaitable<T> run_connection_attempt(std::shared_ptr<ConnectionAttemptRegistry> registry, std::string window,
                                          std::optional<Uuid> attempt_id, asio::awaitable<T> connect) {
    if (!attempt_id) co_return co_await std::move(connect);
    AttemptKey key{std::move(window), *attempt_id};
    auto cancelled = registry->begin_connection_attempt(key);
    struct EndAttempt {
        ConnectionAttemptRegistry& registry;
        const AttemptKey& key;
        ~EndAttempt() { registry.end_connection_attempt(key); }
    } end{*registry, key};
    auto cancel_wait = wait_for_signal(cancelled);
    std::optional<T> outcome = co_await first_of(std::move(connect), std::move(cancel_wait));
    if (!outcome) throw Error("Connection attempt was cancelled");
    T result = std::move(*outcome);
    co_return result;
}

} // namespace brackwen::session
