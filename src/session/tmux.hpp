#pragma once

// tmux on the host of a live SSH terminal: its sessions listed over an exec
// channel, and a second terminal on the same connection attached to one.

#include "session/session_records.hpp"
#include "session/exec_capture.hpp"
#include "session/session_manager.hpp"
#include "session/sink.hpp"

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::session {

std::string_view tmux_list_command(); // 69 bytes
std::string_view tmux_unavailable_text();

// "$" and 1 to 10 digits whose value fits 32 bits.
std::optional<std::uint32_t> parse_tmux_session_number(std::string_view id);
std::string tmux_attach_command(std::uint32_t number);

// One line of the listing, or nothing when it is skipped.
std::optional<TmuxSessionInfo> parse_tmux_list_line(std::string_view line, std::set<std::string>& seen);
std::vector<TmuxSessionInfo> interpret_tmux_list(std::optional<std::uint32_t> exit_status,
                                                 const std::vector<std::uint8_t>& out,
                                                 const std::vector<std::uint8_t>& err);

struct TmuxLimits {
    std::chrono::steady_clock::duration list_budget = std::chrono::seconds(8);
    std::chrono::milliseconds attach_open{std::chrono::seconds(10)};
};

asio::awaitable<std::vector<TmuxSessionInfo>> list_tmux_sessions(std::shared_ptr<SessionManager> sessions,
                                                                 std::string session_id, TmuxLimits limits = {});

struct TmuxAttachRequest {
    std::string source_session_id;
    std::string tmux_id;
    std::uint32_t cols = 80;
    std::uint32_t rows = 24;
    EventSender sender;
    Congestion congestion;
};

// The new terminal's session id.
asio::awaitable<std::string> attach_tmux_session(std::shared_ptr<SessionManager> sessions, TmuxAttachRequest request,
                                                 TmuxLimits limits = {});

} // namespace brackwen::session
