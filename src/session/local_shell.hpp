#pragma once

// A local shell as a terminal session: the pty child, its pump between the
// master and the session's sink and input queue, and its one final status.

#include "session/session_manager.hpp"
#include "session/sink.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brackwen::session {

struct LocalShellRequest {
    std::uint32_t cols = 80;
    std::uint32_t rows = 24;
    std::optional<std::string> cwd;
    EventSender sender;
    Congestion congestion;
    asio::any_io_executor executor;          // the session task's
    asio::any_io_executor blocking_executor; // for reaping the child
    std::chrono::milliseconds check_interval{100};
};

struct OpenedLocalShell {
    SessionParts parts;
    TaskHandle task;
};

// Starts the shell, sends "connected" with its path and starts the pump.
// Throws the opening failures; then nothing runs and no status was sent.
OpenedLocalShell open_local_shell(LocalShellRequest request);

// open_local_shell, then register_session; the new session's id.
std::string open_local_shell_session(SessionManager& sessions, LocalShellRequest request);

} // namespace brackwen::session
