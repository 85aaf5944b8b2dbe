#pragma once

#include <asio/experimental/awaitable_operators.hpp>

namespace brackwen::session {

template <class T>
asio::awaitable<T> run_connection_attempt(std::shared_ptr<ConnectionAttemptRegistry> registry, std::string window,
                                          std::optional<Uuid> attempt_id, asio::awaitable<T> connect) {
    using namespace asio::experimental::awaitable_operators;
    if (!attempt_id) co_return co_await std::move(connect);
    AttemptKey key{std::move(window), *attempt_id};
    auto cancelled = registry->begin_connection_attempt(key);
    struct EndAttempt {
        ConnectionAttemptRegistry& registry;
        const AttemptKey& key;
        ~EndAttempt() { registry.end_connection_attempt(key); }
    } end{*registry, key};
    auto cancel_wait = cancelled.receive();
    auto race = std::move(connect) || std::move(cancel_wait);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) throw Error("Connection attempt was cancelled");
    T result = std::get<0>(std::move(outcome));
    co_return result;
}

} // namespace brackwen::session
