/*
 * Declares the argument records of the three server tool commands, and in each RecordDecl the name
 * the router matches, the JSON key of every member in reading order, and the result type the
 * registered body must answer.
 */
#pragma once

// The server tools of the main window: tmux sessions and server metrics.
// Each command's signature, declared once (commands/command_decl.hpp).

#include "commands/command_decl.hpp"
#include "commands/declared_records.hpp"

namespace brackwen {

struct ListTmuxSessions {
    std::string session_id;
};
template <>
struct RecordDecl<ListTmuxSessions> {
    using R = ListTmuxSessions;
    static constexpr std::string_view name = "list_tmux_sessions";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::vector<TmuxSessionInfo>;
    static constexpr auto fields = std::tuple{
        field("sessionId", &R::session_id),
    };
};

struct AttachTmuxSession {
    std::string source_session_id;
    std::string tmux_id;
    std::uint32_t cols;
    std::uint32_t rows;
    // A ChannelOf member is read as a channel id from its key, not as a plain JSON value.
    ChannelOf<SessionEvent> on_event;
};
template <>
struct RecordDecl<AttachTmuxSession> {
    using R = AttachTmuxSession;
    static constexpr std::string_view name = "attach_tmux_session";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::string;
    // Keys are read in this order and reading stops at the first failure, so a bad sourceSessionId
    // is reported before any later key is looked at.
    static constexpr auto fields = std::tuple{
        field("sourceSessionId", &R::source_session_id),
        field("tmuxId", &R::tmux_id),
        field("cols", &R::cols),
        field("rows", &R::rows),
        field("onEvent", &R::on_event),
    };
};

struct SampleServerMetrics {
    std::string session_id;
};
template <>
struct RecordDecl<SampleServerMetrics> {
    using R = SampleServerMetrics;
    static constexpr std::string_view name = "sample_server_metrics";
    static constexpr Crosses crosses = Crosses::in;
    using Result = ServerMetricsSample;
    static constexpr auto fields = std::tuple{
        field("sessionId", &R::session_id),
    };
};

} // namespace brackwen
