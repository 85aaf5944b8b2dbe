#pragma once

// The directives of an OpenSSH client configuration: each line's keyword and
// tokens, the Host patterns compiled, and each Include replaced by the
// directives of the files it names. Only the keywords a saved host holds are kept.

#include "storage/ssh_config_files.hpp"
#include "storage/wildcard_pattern.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::storage {

struct HostPattern {
    WildcardPattern pattern;
    std::optional<std::string> explicit_name;
    bool negated = false;
};
// Absent for a token that is no valid pattern.
std::optional<HostPattern> parse_host_pattern(std::string_view token);

// One line's value split into tokens with OpenSSH's quoting rules.
std::vector<std::string> tokenize_config_line(std::string_view value);

enum class SshConfigKeyword { hostname, user, port, identityfile, proxyjump, proxycommand };

struct SshConfigDirective {
    enum class Kind { host, match, include, setting } kind;
    std::vector<HostPattern> patterns;                      // host
    std::vector<std::vector<SshConfigDirective>> included;  // include: one entry per file read
    SshConfigKeyword keyword = SshConfigKeyword::hostname;  // setting
    std::string value;                                      // setting
};

// The configuration at `config` with everything it includes.
std::vector<SshConfigDirective> read_ssh_config_tree(SshConfigFiles& files, const std::filesystem::path& config);

} // namespace brackwen::storage
