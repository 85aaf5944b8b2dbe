// PuTTY's registry export (.reg): the sessions under PuTTY's per-user key.

#include "profile_import/import_text.hpp"
#include "profile_import/session_files.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace brackwen::profile_import {

namespace {

// PuTTY's per-user sessions key, compared ignoring ASCII case.
constexpr std::string_view putty_sessions_key = "HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\";
// Pins the prefix length to 54 characters. read_putty_export uses this length both to compare the
// prefix and to cut the session name that follows it.
static_assert(putty_sessions_key.size() == 54);
// PuTTY's template for new sessions, never a host of its own.
constexpr std::string_view putty_default_session = "Default%20Settings";

} // namespace

std::optional<std::string> parse_reg_string(std::string_view value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    std::string_view inner = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c == '"') return std::nullopt;
        if (c == '\\') {
            if (i + 1 >= inner.size() || (inner[i + 1] != '\\' && inner[i + 1] != '"')) return std::nullopt;
            out += inner[++i];
            continue;
        }
        out += c;
    }
    return out;
}

// Reads the hex digits after "dword:", with an optional '+' allowed. For example, dword:00000016
// gives 22. Any non-hex digit, or an empty digit string, is refused.
std::optional<std::uint32_t> parse_reg_dword(std::string_view value) {
    if (!value.starts_with("dword:")) return std::nullopt;
    value.remove_prefix(6);
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        int digit = hex_digit_value(c);
        if (digit < 0) return std::nullopt;
        n = n * 16 + static_cast<std::uint64_t>(digit);
        // Checking after every digit keeps n at most 0xFFFFFFFF before the next multiply, so the
        // uint64 never wraps. A value such as dword:100000000 is refused at its ninth digit.
        if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// Decodes %XX escapes, so "Default%20Settings" becomes "Default Settings". If an escape is cut
// short (such as a trailing "%2"), contains a non-hex digit, or the result is not valid UTF-8, the
// stored text is returned unchanged rather than partly decoded.
std::string decode_session_name(std::string_view stored) {
    std::string out;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] != '%') {
            out += stored[i];
            continue;
        }
        if (i + 2 >= stored.size()) return std::string(stored);
        int hi = hex_digit_value(stored[i + 1]), lo = hex_digit_value(stored[i + 2]);
        if (hi < 0 || lo < 0) return std::string(stored);
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (!is_valid_utf8(out)) return std::string(stored);
    return out;
}

// A session yields no profile if it uses a proxy, has a bad port, has no host, has a protocol
// other than ssh (a missing protocol is accepted), or is the default-settings template. Otherwise
// it defaults to port 22 and an empty user.
std::optional<SaveHostPayload> putty_session_to_profile(const PuttySession& s) {
    if (s.uses_proxy || s.bad_port || !s.host_name) return std::nullopt;
    if (s.protocol && !equals_ascii_nocase(*s.protocol, "ssh")) return std::nullopt;
    // This compares the still-encoded name, which is why it runs before decode_session_name. The
    // comparison ignores ASCII case.
    if (equals_ascii_nocase(s.name, putty_default_session)) return std::nullopt;
    return split_user_at_host(decode_session_name(s.name), *s.host_name, s.port.value_or(22),
                              s.user_name.value_or(""), ProfileImportFormat::putty);
}

// The first non-empty line must be one of the two registry headers. Each later "[...]" line closes
// the open session. Only keys directly under the per-user Sessions key open a new session. Value
// lines outside a session are ignored. The whole file is refused if it has no sessions or more
// than max_putty_sessions.
SessionFileResult read_putty_export(std::string_view text) {
    auto lines = trimmed_lines(text);
    auto first = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !l.empty(); });
    if (first == lines.end() || (*first != "Windows Registry Editor Version 5.00" && *first != "REGEDIT4"))
        return ProfileImportFileReason::unsupported;
    std::vector<PuttySession> sessions;
    std::optional<PuttySession> open;
    for (auto it = first + 1; it != lines.end(); ++it) {
        std::string_view line = *it;
        if (line.empty()) continue;
        if (line.front() == '[') {
            if (open) sessions.push_back(std::move(*open));
            open.reset();
            // Stop collecting once past the cap; the file is refused anyway.
            if (sessions.size() > max_putty_sessions) return ProfileImportFileReason::unsupported;
            // A malformed section line still closes the previous session but opens none. Value
            // lines that follow it are therefore dropped until the next valid section.
            if (line.size() < 2 || line.back() != ']') continue;
            std::string_view key = line.substr(1, line.size() - 2);
            // The key must be strictly longer than the prefix, so the bare Sessions key opens
            // nothing. A name containing a backslash is a deeper subkey and is also skipped.
            if (key.size() <= putty_sessions_key.size() ||
                !equals_ascii_nocase(key.substr(0, putty_sessions_key.size()), putty_sessions_key))
                continue;
            std::string_view name = key.substr(putty_sessions_key.size());
            if (name.find('\\') != std::string_view::npos) continue;
            open.emplace();
            open->name = std::string(name);
            continue;
        }
        if (!open) continue;
        auto kv = key_value(line);
        if (!kv) continue;
        auto& [k, v] = *kv;
        // Value names are compared with their quotes included and with case mattering. A repeated
        // name overwrites the earlier value. A badly quoted hostname resets host_name to empty,
        // which later drops the session.
        if (k == "\"hostname\"") {
            open->host_name = parse_reg_string(v);
        } else if (k == "\"username\"") {
            open->user_name = parse_reg_string(v);
        } else if (k == "\"protocol\"") {
            open->protocol = parse_reg_string(v);
        } else if (k == "\"portnumber\"") {
            // A port outside 1..65535, or an unparsable one, marks the session bad. A later valid
            // portnumber line in the same section clears that mark.
            auto port = parse_reg_dword(v);
            if (port && *port >= 1 && *port <= 65535) {
                open->port = static_cast<std::uint16_t>(*port);
                open->bad_port = false;
            } else {
                open->port.reset();
                open->bad_port = true;
            }
        } else if (k == "\"proxymethod\"") {
            auto method = parse_reg_dword(v);
            // Any nonzero or unparsable proxymethod sets uses_proxy. Nothing in the reader clears
            // it afterwards.
            if (!method || *method != 0) open->uses_proxy = true;
        }
    }
    if (open) sessions.push_back(std::move(*open));
    // This check repeats the cap because the final push after the loop can take the count past
    // max_putty_sessions.
    if (sessions.empty() || sessions.size() > max_putty_sessions) return ProfileImportFileReason::unsupported;
    SessionFileProfiles out;
    out.format = ProfileImportFormat::putty;
    for (const auto& s : sessions) {
        if (auto p = putty_session_to_profile(s)) out.profiles.push_back(std::move(*p));
        else ++out.skipped;
    }
    return out;
}

} // namespace brackwen::profile_import
