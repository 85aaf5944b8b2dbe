// An Xshell session file (.xsh): one SSH host, named after the file.

#include "profile_import/import_text.hpp"
#include "profile_import/session_files.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <charconv>

namespace brackwen::profile_import {

// Section names are lowercased, but keys are compared exactly. host, port and protocol are read
// from [connection], and username from [connection:authentication]. A repeated key overrides the
// earlier one, and the last port line alone decides bad_port. A port may have an optional '+' and
// otherwise only decimal digits up to 65535, so "+2222" gives 2222 while "22a" or "70000" is bad.
// The file is unsupported if the port is bad, the host is missing, or the protocol is not SSH or
// SSH2, ignoring case.
SessionFileResult read_xshell_session(std::string_view text, const std::string& label) {
    std::uint16_t port = 22;
    std::string user, section;
    std::optional<std::string> host, protocol;
    bool bad_port = false;
    for (std::string_view line : trimmed_lines(text)) {
        if (line.empty()) continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = to_lower_unicode(line.substr(1, line.size() - 2));
            continue;
        }
        auto kv = key_value(line);
        if (!kv) continue;
        auto& [k, v] = *kv;
        if (section == "connection" && k == "host") {
            host = std::string(v);
        } else if (section == "connection" && k == "port") {
            std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
            unsigned value = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            bad_port = digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
                       !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                       value > 65535;
            if (!bad_port) port = static_cast<std::uint16_t>(value);
        } else if (section == "connection" && k == "protocol") {
            protocol = std::string(v);
        } else if (section == "connection:authentication" && k == "username") {
            user = std::string(v);
        }
    }
    if (bad_port || !protocol || !(equals_ascii_nocase(*protocol, "ssh") || equals_ascii_nocase(*protocol, "ssh2")) ||
        !host)
        return ProfileImportFileReason::unsupported;
    auto profile = split_user_at_host(label, *host, port, user, ProfileImportFormat::xshell);
    if (!profile) return ProfileImportFileReason::unsupported;
    SessionFileProfiles out;
    out.format = ProfileImportFormat::xshell;
    out.profiles.push_back(std::move(*profile));
    return out;
}

} // namespace brackwen::profile_import
