/*
 * Declares the seven session tool command records, and in each RecordDecl the name the router
 * matches, the JSON keys in reading order and the result the body answers. Proxies and forwards
 * are started by session id and local port; a proxy is stopped by its own id, while a forward is
 * stopped by session id with an optional forward id. Port members are std::uint16_t, so each holds
 * 0 through 65535.
 */
#pragma once

// The session tools of the main window: SOCKS5 proxies and local forwards.
// Each command's signature, declared once (commands/command_decl.hpp).

#include "commands/command_decl.hpp"
#include "commands/declared_records.hpp"

namespace brackwen {

struct StartSocks5Proxy {
    std::string session_id;
    // A 16-bit unsigned port, 0 through 65535.
    std::uint16_t local_port;
};
template <>
struct RecordDecl<StartSocks5Proxy> {
    using R = StartSocks5Proxy;
    static constexpr std::string_view name = "start_socks5_proxy";
    static constexpr Crosses crosses = Crosses::in;
    using Result = Socks5ProxyInfo;
    static constexpr auto fields = std::tuple{
        field("sessionId", &R::session_id),
        field("localPort", &R::local_port),
    };
};

struct StopSocks5Proxy {
    // A proxy is stopped by its own id, not by the session it belongs to.
    std::string proxy_id;
};
template <>
struct RecordDecl<StopSocks5Proxy> {
    using R = StopSocks5Proxy;
    static constexpr std::string_view name = "stop_socks5_proxy";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("proxyId", &R::proxy_id),
    };
};

struct ListSocks5Proxies {
    std::string session_id;
};
template <>
struct RecordDecl<ListSocks5Proxies> {
    using R = ListSocks5Proxies;
    static constexpr std::string_view name = "list_socks5_proxies";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::vector<Socks5ProxyInfo>;
    static constexpr auto fields = std::tuple{
        field("sessionId", &R::session_id),
    };
};

struct StartLocalForward {
    std::string session_id;
    std::uint16_t local_port;
    std::string remote_host;
    std::uint16_t remote_port;
};
template <>
struct RecordDecl<StartLocalForward> {
    using R = StartLocalForward;
    static constexpr std::string_view name = "start_local_forward";
    static constexpr Crosses crosses = Crosses::in;
    using Result = LocalForwardInfo;
    // Read in this order, the first failing key ending the read: sessionId, localPort, remoteHost,
    // remotePort.
    static constexpr auto fields = std::tuple{
        field("sessionId", &R::session_id),
        field("localPort", &R::local_port),
        field("remoteHost", &R::remote_host),
        field("remotePort", &R::remote_port),
    };
};

struct StopLocalForward {
    std::string session_id;
    // Optional: an absent forwardId reads as nullopt.
    std::optional<std::string> forward_id;
};
template <>
struct RecordDecl<StopLocalForward> {
    using R = StopLocalForward;
    static constexpr std::string_view name = "stop_local_forward";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("sessionId", &R::session_id),
        field("forwardId", &R::forward_id),
    };
};

struct ListLocalForwards {
    std::string session_id;
};
template <>
struct RecordDecl<ListLocalForwards> {
    using R = ListLocalForwards;
    static constexpr std::string_view name = "list_local_forwards";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::vector<LocalForwardInfo>;
    static constexpr auto fields = std::tuple{
        field("sessionId", &R::session_id),
    };
};

struct GetLocalForward {
    std::string session_id;
};
template <>
struct RecordDecl<GetLocalForward> {
    using R = GetLocalForward;
    static constexpr std::string_view name = "get_local_forward";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::optional<LocalForwardInfo>;
    static constexpr auto fields = std::tuple{
        field("sessionId", &R::session_id),
    };
};

} // namespace brackwen
