/*
 * Declares the records an SSH connect sends outward, each paired with a RecordDecl or EnumDecl
 * that maps C++ members to camelCase keys, and every record here is marked Crosses::out. Field
 * order inside each `fields` tuple is the key order written. Optional members either follow their
 * field's own handling or, where WhenAbsent::omitted is given, are left out of the record. The
 * auth prompt payload is produced as text by write_auth_prompt, and to_json parses that text back,
 * so both forms share one writer.
 */
#pragma once

// The SSH connect's records: the stages of a route as it is walked, the
// host-key challenge, and keyboard-interactive prompts.

#include "core/record_decl.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace brackwen {

// The texts array pairs with these enumerators by position, so a new stage needs its text at the
// same index and the array's size raised.
enum class ConnectionStage { dns, tcp, tunnel, handshake, host_key, authentication, authenticated, terminal };
template <>
struct EnumDecl<ConnectionStage> {
    static constexpr std::string_view name = "ConnectionStage";
    static constexpr std::array<std::string_view, 8> texts{
        "dns", "tcp", "tunnel", "handshake", "hostKey", "authentication", "authenticated", "terminal"};
    static constexpr bool read = false;
};

// One stage reached on one endpoint; `hop` and `total` place that endpoint within the route's
// chain.
struct RouteEvent {
    ConnectionStage stage = ConnectionStage::dns;
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t hop = 0;
    std::uint64_t total = 0;
};
template <>
struct RecordDecl<RouteEvent> {
    using R = RouteEvent;
    static constexpr std::string_view name = "RouteEvent";
    static constexpr std::string_view tag = "sshRoute";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("stage", &R::stage), field("host", &R::host), field("port", &R::port),
        field("hop", &R::hop),     field("total", &R::total),
    };
};

// The only texts HostKeyChallenge::status may hold, given to its field below.
inline constexpr std::array<std::string_view, 2> challenge_statuses{"unknown", "mismatch"};

struct HostKeyChallenge {
    std::string status;
    std::string host_port;
    std::string algorithm;
    std::string fingerprint;
    // Unlike `hop` and `total`, this field carries no WhenAbsent::omitted, so its absence is left
    // to the field's default handling.
    std::optional<std::string> expected_fingerprint;
    std::optional<std::uint64_t> hop;
    std::optional<std::uint64_t> total;
};
template <>
struct RecordDecl<HostKeyChallenge> {
    using R = HostKeyChallenge;
    static constexpr std::string_view name = "HostKeyChallenge";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("status", &R::status, challenge_statuses),
        field("hostPort", &R::host_port),
        field("algorithm", &R::algorithm),
        field("fingerprint", &R::fingerprint),
        field("expectedFingerprint", &R::expected_fingerprint),
        field("hop", &R::hop, WhenAbsent::omitted),
        field("total", &R::total, WhenAbsent::omitted),
    };
};

struct SshAuthPromptQuestion {
    std::string text;
    // Whether the server allows the answer to be shown as it is typed.
    bool echo = false;
};
template <>
struct RecordDecl<SshAuthPromptQuestion> {
    using R = SshAuthPromptQuestion;
    static constexpr std::string_view name = "SshAuthPromptQuestion";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{field("text", &R::text), field("echo", &R::echo)};
};

// What one round shows: the hop being authenticated and the server's texts.
struct SshAuthPromptRequest {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    // Counted from 1: a route with no jump hosts is hop 1 of 1.
    std::uint64_t hop = 1;
    std::uint64_t total = 1;
    std::string name;
    std::string instructions;
    std::vector<SshAuthPromptQuestion> prompts;
};
template <>
struct RecordDecl<SshAuthPromptRequest> {
    using R = SshAuthPromptRequest;
    static constexpr std::string_view name = "SshAuthPromptRequest";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("host", &R::host),   field("port", &R::port),
        field("username", &R::username), field("hop", &R::hop),
        field("total", &R::total), field("name", &R::name),
        field("instructions", &R::instructions), field("prompts", &R::prompts),
    };
};

// The "ssh-auth-prompt" payload: the prompt's id, then the request's keys.
std::string write_auth_prompt(const std::string& id, const SshAuthPromptRequest& request);
// Parses the written text rather than building the value separately, so both forms always hold the
// same keys.
inline json::Out to_json(const std::string& id, const SshAuthPromptRequest& request) {
    return json::Out::parse(write_auth_prompt(id, request));
}

} // namespace brackwen
