#pragma once

// A remote terminal over libssh: the session channel of an authenticated
// route, its pseudo-terminal and shell requests, and the channel as the
// terminal task sees it. Every libssh call runs on the route's reactor.

#include "ssh/ssh_records.hpp"
#include "session/session_manager.hpp"
#include "session/sink.hpp"
#include "ssh/channel.hpp"
#include "ssh/connect_pipeline.hpp"
#include "session/terminal.hpp"
#include "storage/connection_profile.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackwen::session {

// The terminal's session channel, through the route's channel layer.
class SshTerminalChannel : public TerminalChannel {
public:
    explicit SshTerminalChannel(std::shared_ptr<ssh::Channel> channel);

    asio::awaitable<void> write(const std::vector<std::uint8_t>& bytes) override;
    asio::awaitable<void> window_change(std::uint32_t cols, std::uint32_t rows) override;
    std::optional<ChannelMessage> try_next(bool& ended) override;
    void on_arrival(std::function<void()> wake) override;
    void wake_above(std::size_t bytes) override;
    bool transport_closed() const override;
    asio::awaitable<void> close() override;

    // Asks the server to close the channel, without end-of-file first.
    asio::awaitable<void> close_only();

    // One channel request with want-reply ("PTY", "shell" or "tmux attach")
    // and its reply. Output that arrives meanwhile stays queued for the
    // session task; if the request fails it goes to the sink.
    asio::awaitable<void> request(const std::string& label, std::uint32_t cols, std::uint32_t rows,
                                  const std::optional<std::string>& command, SessionEventSink& sink,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));

    const std::shared_ptr<ssh::SshConnection>& connection() const { return channel_->connection(); }
    const std::shared_ptr<ssh::Channel>& channel() const { return channel_; }

private:
    std::shared_ptr<ssh::Channel> channel_;
};

// Lets the session table ask whether the route still runs, and hands tools
// and transfers the route itself, to open channels of their own on it.
class SshSessionConnection : public SessionConnection {
public:
    explicit SshSessionConnection(std::shared_ptr<ssh::SshConnection> connection) : connection_(std::move(connection)) {}
    bool closed() const override { return !connection_->alive(); }
    const std::shared_ptr<ssh::SshConnection>& connection() const { return connection_; }

private:
    std::shared_ptr<ssh::SshConnection> connection_;
};

// The route behind a live SSH session of the table; nothing for other sessions.
std::shared_ptr<ssh::SshConnection> ssh_route_of(const SshSessionInfo& info);

struct TerminalLimits {
    std::chrono::milliseconds open_channel{std::chrono::seconds(10)};
    std::chrono::milliseconds start{std::chrono::seconds(20)};
    std::chrono::milliseconds reply{std::chrono::seconds(10)};
    std::chrono::milliseconds close_on_failure{std::chrono::milliseconds(300)};
};

// Stage "terminal": a session channel on the route's last hop.
asio::awaitable<std::shared_ptr<SshTerminalChannel>> open_terminal_channel(
    const std::shared_ptr<ssh::SshConnection>& connection, const storage::ConnectionProfile& target, std::uint64_t total,
    const std::function<void(const RouteEvent&)>& on_event, TerminalLimits limits = {});

struct OpenedTerminal {
    SessionParts parts;
    TaskHandle task;
};

// Pseudo-terminal and shell (or the exec command), "connected", then the
// session task. On failure the channel is asked to close and nothing runs.
asio::awaitable<OpenedTerminal> open_terminal(const std::shared_ptr<SshTerminalChannel>& channel, SshSessionInfo info,
                                              std::uint32_t cols, std::uint32_t rows,
                                              const std::optional<std::string>& exec_command, SessionEventSink&& sink,
                                              TerminalLimits limits = {});

} // namespace brackwen::session
