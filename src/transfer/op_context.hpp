#pragma once

// Runs one remote operation and names it in its failure: the error becomes
// "{context}: {cause}" with the cause's own chain kept.

#include "core/error.hpp"

#include <asio.hpp>

#include <exception>
#include <optional>
#include <string>

namespace brackwen::transfer {

template <class T>
asio::awaitable<T> in_context(std::string context, asio::awaitable<T> op) {
    std::exception_ptr failure;
    std::optional<T> value;
    try {
        value.emplace(co_await std::move(op));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw as_error(failure).wrap(context);
    co_return std::move(*value);
}

inline asio::awaitable<void> in_context_void(std::string context, asio::awaitable<void> op) {
    std::exception_ptr failure;
    try {
        co_await std::move(op);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw as_error(failure).wrap(context);
}

} // namespace brackwen::transfer
