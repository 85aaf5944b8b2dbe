/*
 * Declares the seven session command records, and in each RecordDecl the name the router matches,
 * the JSON keys in the order they are read and the result the body must answer. connect_ssh
 * answers a string id and broadcast_write_sessions a count; the other five answer void, which the
 * command table sends as null. Keys are read one at a time and the first failure ends the read, so
 * a record's later keys are not examined after an earlier one fails.
 */
#pragma once

// Terminal sessions: connecting, input, size, closing and the answers to
// authentication prompts.
// Each command's signature, declared once (commands/command_decl.hpp).

#include "commands/command_decl.hpp"
#include "commands/declared_records.hpp"

namespace brackwen {

struct ConnectSsh {
    // Both hostId and quickConfig are optional, so an absent key reads as nullopt instead of
    // failing; the body requires that a route can be made from one of them.
    std::optional<std::string> host_id;
    std::optional<QuickConnectConfig> quick_config;
    std::uint32_t cols;
    std::uint32_t rows;
    // Read as a channel id for this call's window, not as a JSON value.
    ChannelOf<SessionEvent> on_event;
    // Optional and read last; absent, it is nullopt.
    std::optional<std::string> auth_attempt_id;
};
template <>
struct RecordDecl<ConnectSsh> {
    using R = ConnectSsh;
    static constexpr std::string_view name = "connect_ssh";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::string;
    static constexpr auto fields = std::tuple{
        field("hostId", &R::host_id),
        field("quickConfig", &R::quick_config),
        field("cols", &R::cols),
        field("rows", &R::rows),
        field("onEvent", &R::on_event),
        field("authAttemptId", &R::auth_attempt_id),
    };
};

struct WriteSession {
    std::string session_id;
    // A std::vector<std::uint8_t> member is taken as bytes: a list kept as bytes is moved out of
    // the call, not copied.
    std::vector<std::uint8_t> data;
};
template <>
struct RecordDecl<WriteSession> {
    using R = WriteSession;
    static constexpr std::string_view name = "write_session";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("sessionId", &R::session_id),
        field("data", &R::data),
    };
};

struct BroadcastWriteSessions {
    // A JSON list of session ids, read before the data.
    std::vector<std::string> session_ids;
    std::vector<std::uint8_t> data;
};
template <>
struct RecordDecl<BroadcastWriteSessions> {
    using R = BroadcastWriteSessions;
    static constexpr std::string_view name = "broadcast_write_sessions";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::uint64_t;
    static constexpr auto fields = std::tuple{
        field("sessionIds", &R::session_ids),
        field("data", &R::data),
    };
};

struct ResizeSession {
    std::string session_id;
    // The new terminal size in columns and rows, both unsigned 32-bit.
    std::uint32_t cols;
    std::uint32_t rows;
};
template <>
struct RecordDecl<ResizeSession> {
    using R = ResizeSession;
    static constexpr std::string_view name = "resize_session";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("sessionId", &R::session_id),
        field("cols", &R::cols),
        field("rows", &R::rows),
    };
};

struct CloseSession {
    std::string session_id;
};
template <>
struct RecordDecl<CloseSession> {
    using R = CloseSession;
    static constexpr std::string_view name = "close_session";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("sessionId", &R::session_id),
    };
};

struct CancelSshAttempt {
    // The attempt id as text; the body parses it with parse_attempt_id.
    std::string id;
};
template <>
struct RecordDecl<CancelSshAttempt> {
    using R = CancelSshAttempt;
    static constexpr std::string_view name = "cancel_ssh_attempt";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
    };
};

struct RespondSshAuth {
    std::string id;
    // Optional: an absent key reads as nullopt and is passed to the registry unchanged.
    std::optional<std::vector<std::string>> answers;
};
template <>
struct RecordDecl<RespondSshAuth> {
    using R = RespondSshAuth;
    static constexpr std::string_view name = "respond_ssh_auth";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    // id is read before answers, so a missing id fails the call without answers being looked at.
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("answers", &R::answers),
    };
};

} // namespace brackwen
