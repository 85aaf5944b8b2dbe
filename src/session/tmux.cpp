/*
 * Lists and attaches the tmux sessions of a live SSH session's remote host. Listing runs a fixed
 * tmux command on a channel beside the session, captures standard output and error up to 64 KiB
 * each, and turns the exit status and output into validated, de-duplicated entries. Attaching
 * checks the "$N" id, opens a fresh session channel on the same route, runs tmux attach through
 * open_terminal and registers the resulting terminal as a new session. The sink is given the
 * "connecting" status before the channel opens.
 */
#include "session/tmux.hpp"

#include "core/format.hpp"
#include "core/text.hpp"
#include "session/server_metrics.hpp"
#include "session/ssh_terminal.hpp"

namespace brackwen::session {
namespace {

// LC_ALL=C keeps tmux's error messages in the fixed wording that interpret_tmux_list matches on
// standard error; each output line is the session id, a tab, then the name.
constexpr std::string_view list_command = "env LC_ALL=C tmux -u list-sessions -F '#{session_id}\t#{session_name}'";
static_assert(list_command.size() == 69);
constexpr std::size_t stream_limit = 65536;
constexpr std::size_t max_name_bytes = 512;
constexpr const char* could_not_list = "The remote host could not list tmux sessions";

// Splits on '\n' and drops one trailing '\r' per line; a final newline adds no empty line, but
// inner blank lines stay, so "a\r\n\nb\n" gives "a", "", "b", and empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

} // namespace

std::string_view tmux_list_command() { return list_command; }
std::string_view tmux_unavailable_text() { return "TMUX_UNAVAILABLE: tmux is unavailable on the remote host"; }

// Takes '$' and one to ten ASCII digits, with leading zeros allowed; ten digits can pass 32 bits,
// so the 64-bit sum is checked: "$4294967295" gives 4294967295, "$4294967296" gives nothing.
std::optional<std::uint32_t> parse_tmux_session_number(std::string_view id) {
    if (!id.starts_with('$')) return std::nullopt;
    auto digits = id.substr(1);
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The number is only digits, so the quoting stays intact; exec makes tmux's own exit status the
// channel's, which record_exit_status reads (127 as unavailable, 0 as detached).
std::string tmux_attach_command(std::uint32_t number) {
    return "exec tmux attach-session -t '$" + std::to_string(number) + "'";
}

// The name is everything after the first tab, so a second tab, being below 0x20, rejects the line
// like any other C0 or C1 control code point; a repeated id is dropped after its first line.
std::optional<TmuxSessionInfo> parse_tmux_list_line(std::string_view line, std::set<std::string>& seen) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    auto id = line.substr(0, tab);
    auto name = line.substr(tab + 1);
    if (!parse_tmux_session_number(id)) return std::nullopt;
    if (trim_unicode(name).empty() || name.size() > max_name_bytes) return std::nullopt;
    bool clean = true;
    for_each_code_point(name, [&](char32_t c, std::string_view) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) clean = false;
    });
    if (!clean) return std::nullopt;
    if (!seen.insert(std::string(id)).second) return std::nullopt;
    return TmuxSessionInfo{std::string(id), std::string(name)};
}

// No exit status or an unknown one fails the listing. Status 0 needs valid UTF-8 for the whole
// output, but skips single bad lines. Status 1 is an empty list only when standard error says no
// server runs, and 127 is the tmux-unavailable text.
std::vector<TmuxSessionInfo> interpret_tmux_list(std::optional<std::uint32_t> exit_status,
                                                 const std::vector<std::uint8_t>& out,
                                                 const std::vector<std::uint8_t>& err) {
    if (!exit_status) throw Error(could_not_list);
    if (*exit_status == 0) {
        std::string_view text(reinterpret_cast<const char*>(out.data()), out.size());
        if (auto fault = utf8_error_description(text); !fault.empty())
            throw Error(fault).wrap("Invalid tmux session list output");
        std::vector<TmuxSessionInfo> list;
        std::set<std::string> seen;
        for (auto line : split_lines(text))
            if (auto info = parse_tmux_list_line(line, seen)) list.push_back(std::move(*info));
        return list;
    }
    if (*exit_status == 1) {
        auto text = lossy_utf8(std::string_view(reinterpret_cast<const char*>(err.data()), err.size()));
        for (auto line : split_lines(text)) {
            // No server running is an empty list, not a failure.
            if (line.starts_with("no server running on ")) return {};
            if (line.starts_with("error connecting to ") && line.ends_with("(No such file or directory)")) return {};
        }
        throw Error(could_not_list);
    }
    if (*exit_status == 127) throw Error(std::string(tmux_unavailable_text()));
    throw Error(could_not_list);
}

asio::awaitable<std::vector<TmuxSessionInfo>> list_tmux_sessions(std::shared_ptr<SessionManager> sessions,
                                                                 std::string session_id, TmuxLimits limits) {
    auto live = require_live_ssh(*sessions, session_id);
    ToolCaptureSpec spec;
    spec.exec.command = std::string(list_command);
    spec.exec.out_limit = stream_limit;
    spec.exec.err_limit = stream_limit;
    spec.exec.unable_text = "Unable to request tmux sessions";
    spec.exec.refused_text = "The SSH server did not allow the tmux list command";
    spec.exec.limit_text = "tmux list output exceeded its limit";
    spec.budget = limits.list_budget;
    spec.open_timeout_text = "Opening the tmux list channel timed out";
    spec.run_timeout_text = "Listing tmux sessions timed out";
    spec.close_after_timeout = false;
    auto capturing = capture_beside_session(std::move(live), std::move(spec));
    ExecCapture capture = co_await std::move(capturing);
    co_return interpret_tmux_list(capture.exit_status, capture.out, capture.err);
}

asio::awaitable<std::string> attach_tmux_session(std::shared_ptr<SessionManager> sessions, TmuxAttachRequest request,
                                                 TmuxLimits limits) {
    // The id is checked before the session lookup, so a malformed id fails without touching the
    // session table.
    auto number = parse_tmux_session_number(request.tmux_id);
    if (!number) throw Error("Invalid tmux session ID");
    auto live = require_live_ssh(*sessions, request.source_session_id);
    auto connection = ssh_route_of(live.info);

    SessionEventSink sink(std::move(request.sender));
    if (request.congestion) sink.set_congestion(std::move(request.congestion));
    sink.status("connecting", format("Opening tmux on {}@{}", live.info.username, live.info.host), std::nullopt);

    std::shared_ptr<ssh::Channel> opened;
    std::optional<Error> failure;
    // A channel timeout and every other opening failure become tmux-specific errors, thrown once
    // the handlers have finished.
    try {
        auto opening = ssh::Channel::open_session(connection, limits.attach_open);
        opened = co_await std::move(opening);
    } catch (const ssh::ChannelTimeout&) {
        failure = Error("Timed out opening the tmux terminal channel");
    } catch (const Error& e) {
        failure = e.wrap("Failed to open the tmux terminal channel");
    } catch (const std::exception& e) {
        failure = Error(e.what()).wrap("Failed to open the tmux terminal channel");
    }
    if (failure) throw *failure;

    auto channel = std::make_shared<SshTerminalChannel>(std::move(opened));
    std::optional<std::string> command = tmux_attach_command(*number);
    // open_terminal runs the pseudo-terminal and exec requests and starts the task; only when it
    // succeeds is the terminal registered, and register_session's result is returned.
    auto starting = open_terminal(channel, live.info, request.cols, request.rows, command, std::move(sink));
    OpenedTerminal terminal = co_await std::move(starting);
    co_return sessions->register_session(std::move(terminal.parts), std::move(terminal.task));
}

} // namespace brackwen::session
