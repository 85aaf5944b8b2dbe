#pragma once

// Runs one remote operation and names it in its failure. By default the
// error becomes "{context}: {cause}" with the cause's own chain kept; a
// driver that reads some causes its own way passes a FailureAnswer (SFTP
// answers "SFTP connection closed" once its session has ended).
// The operation is handed in named (see core/race.hpp on g++ 12).

#include "core/error.hpp"

#include <asio.hpp>

#include <exception>
#include <optional>
#include <string>

namespace brackwen::transfer {

// How a failed operation is answered; outlives the operations that use it.
class FailureAnswer {
public:
    virtual ~FailureAnswer() = default;
    virtual Error operator()(const std::exception_ptr& cause, const std::string& context) const = 0;
};

namespace detail {
inline Error answer_failure(const std::exception_ptr& cause, const std::string& context, const FailureAnswer* answer) {
    if (answer) return (*answer)(cause, context);
    return as_error(cause).wrap(context);
}
} // namespace detail

template <class T>
asio::awaitable<T> in_context(std::string context, asio::awaitable<T> op, const FailureAnswer* answer = nullptr) {
    std::exception_ptr failure;
    std::optional<T> value;
    try {
        value.emplace(co_await std::move(op));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw detail::answer_failure(failure, context, answer);
    co_return std::move(*value);
}

inline asio::awaitable<void> in_context(std::string context, asio::awaitable<void> op,
                                        const FailureAnswer* answer = nullptr) {
    std::exception_ptr failure;
    try {
        co_await std::move(op);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw detail::answer_failure(failure, context, answer);
}

} // namespace brackwen::transfer
