#pragma once

// One exec channel beside a live terminal, for tmux and metrics: open it on
// the terminal's connection, run a command with want-reply, gather bounded
// output and the last exit status, and close. Every wait is raced against
// the source session's end; a channel given up on is closed by the channel
// layer once the server answers, never left open.

#include "core/error.hpp"
#include "core/race.hpp"
#include "core/signal.hpp"
#include "session/session_manager.hpp"
#include "ssh/channel.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::session {

std::string_view session_closed_text(); // "The selected SSH session has closed"

struct ExecCapture {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> err;
    std::optional<std::uint32_t> exit_status; // the last one sent
};

struct ExecCaptureSpec {
    std::string command;
    std::size_t out_limit = 0;
    std::size_t err_limit = 0; // ignored when shared
    bool shared_limit = false; // one count for both streams; standard error is then dropped
    std::string unable_text;   // the request could not be sent; wraps the library's text
    std::string refused_text;  // the server answered the request with a failure
    std::string limit_text;
    std::chrono::milliseconds request_limit{std::chrono::seconds(8)}; // the reply to the exec request
};

// The exec step on an open session channel.
asio::awaitable<ExecCapture> run_exec_capture(std::shared_ptr<ssh::Channel> channel, ExecCaptureSpec spec);

// The step's result, or "The selected SSH session has closed" as soon as the session ends.
template <class T>
asio::awaitable<T> race_with_session_closing(asio::awaitable<T> step, AliveReceiver alive) {
    if (alive.closed()) throw Error(std::string(session_closed_text()));
    auto closing = alive.wait_closed();
    std::optional<T> result = co_await first_of(std::move(step), std::move(closing));
    if (!result) throw Error(std::string(session_closed_text()));
    co_return std::move(*result);
}

struct ToolCaptureSpec {
    ExecCaptureSpec exec;
    std::chrono::steady_clock::duration budget = std::chrono::seconds(8); // opening and running together
    std::chrono::milliseconds close_limit{300};
    std::string open_timeout_text;
    std::string run_timeout_text;
    bool close_after_timeout = true; // else the channel is only dropped
};

// The live SSH details of `id`, or "The selected SSH session has closed".
SessionManager::LiveSsh require_live_ssh(const SessionManager& sessions, const std::string& id);

// Opens a session channel on the live session's connection and runs the exec step in it.
asio::awaitable<ExecCapture> capture_beside_session(SessionManager::LiveSsh live, ToolCaptureSpec spec);

} // namespace brackwen::session
