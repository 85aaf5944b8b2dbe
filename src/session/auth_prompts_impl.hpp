#pragma once

#include "core/race.hpp"

namespace brackwen::session {

// An attempt's place in the registry, by its id or without one, given back
// however the attempt ends.
class AttemptRegistration {
public:
    AttemptRegistration(std::shared_ptr<ConnectionAttemptRegistry> registry, std::string window,
                        std::optional<Uuid> attempt_id)
        : registry_(std::move(registry)) {
        if (attempt_id) {
            key_ = AttemptKey{std::move(window), *attempt_id};
            cancelled_ = registry_->begin_connection_attempt(*key_);
        } else {
            auto unnamed = registry_->begin_unnamed_attempt();
            number_ = unnamed.number;
            cancelled_ = std::move(unnamed.cancelled);
        }
    }
    ~AttemptRegistration() {
        if (key_)
            registry_->end_connection_attempt(*key_);
        else
            registry_->end_unnamed_attempt(number_);
    }
    AttemptRegistration(const AttemptRegistration&) = delete;
    AttemptRegistration& operator=(const AttemptRegistration&) = delete;

    // Completes once the cancel signal fires or its sender is dropped.
    asio::awaitable<void> cancelled() {
        auto received = cancelled_.receive();
        std::optional<AttemptEnd> end = co_await std::move(received);
        why_ = end.value_or(AttemptEnd::cancelled);
    }
    // What the connect answers once cancelled() has won.
    std::string cancelled_text() const {
        return why_ == AttemptEnd::closing ? std::string(app_closing_text) : "Connection attempt was cancelled";
    }

private:
    std::shared_ptr<ConnectionAttemptRegistry> registry_;
    std::optional<AttemptKey> key_;
    std::uint64_t number_ = 0;
    CancelReceiver cancelled_;
    AttemptEnd why_ = AttemptEnd::cancelled;
};

template <class T>
asio::awaitable<T> run_connection_attempt(std::shared_ptr<ConnectionAttemptRegistry> registry, std::string window,
                                          std::optional<Uuid> attempt_id, asio::awaitable<T> connect) {
    // One without an id is raced too: the end of the program cancels it.
    AttemptRegistration attempt(std::move(registry), std::move(window), attempt_id);
    auto cancel_wait = attempt.cancelled();
    std::optional<T> outcome = co_await first_of(std::move(connect), std::move(cancel_wait));
    if (!outcome) throw Error(attempt.cancelled_text());
    T result = std::move(*outcome);
    co_return result;
}

} // namespace brackwen::session
