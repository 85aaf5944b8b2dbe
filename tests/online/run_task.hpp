#pragma once

// Runs a task on its own io_context (a worker thread, like the program's
// runtime) and a blocking pool, and waits for its value or exception.

#include <asio.hpp>

#include <future>
#include <thread>

namespace brackwen::testing {

class TaskRunner {
public:
    TaskRunner() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~TaskRunner() {
        guard_.reset();
        io_.stop();
        thread_.join();
        pool_.join();
    }
    asio::any_io_executor pool() { return pool_.get_executor(); }

    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }
    template <class T>
    std::future<T> start(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future);
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
    asio::thread_pool pool_{2};
};

} // namespace brackwen::testing
