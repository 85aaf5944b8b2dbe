#pragma once

// The OpenSSH client configuration as saved hosts: every explicit Host alias
// of ~/.ssh/config and its Includes, with the settings a saved host holds
// (first value wins). Match blocks are not evaluated. Every input is bounded.
// Its parts: the files (ssh_config_files), their directives
// (ssh_config_parse) and the wildcards (wildcard_pattern); hosts are made here.

#include "storage/host_records.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::storage {

inline constexpr std::size_t ssh_config_max_bytes = 2 * 1024 * 1024;
inline constexpr std::size_t ssh_config_max_directives = 16384;
inline constexpr std::size_t ssh_config_max_files = 128;
inline constexpr std::size_t ssh_config_max_depth = 16;
inline constexpr std::size_t ssh_config_max_glob_matches = 129;
inline constexpr std::size_t ssh_config_max_aliases = 1024;
inline constexpr std::string_view ssh_config_group = "SSH Config";
inline constexpr std::string_view ssh_config_color = "#38bdf8";

struct ImportedSshHosts {
    std::vector<SaveHostPayload> hosts;
    std::size_t omitted = 0;
};

ImportedSshHosts parse_ssh_config_hosts(const std::filesystem::path& config, const std::filesystem::path& home,
                                        const std::string& default_user,
                                        const std::optional<std::filesystem::path>& bounding_folder);

// ~/.ssh/config of the profile folder; empty without a profile folder.
std::vector<SaveHostPayload> read_user_ssh_config();
std::vector<SaveHostPayload> read_user_ssh_config(const std::optional<std::filesystem::path>& home);

// A configuration file the user picked: every file read must lie in its folder.
ImportedSshHosts read_selected_ssh_config(const std::filesystem::path& path);

} // namespace brackwen::storage
