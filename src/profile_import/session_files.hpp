#pragma once

// Other tools' session files read as import profiles: PuTTY registry
// exports, Xshell sessions, cloud inventories (AWS, Azure, DigitalOcean) and
// OpenSSH configuration files. Nothing here fails: a bad entry is skipped and
// counted, a bad file gets a reason.

#include "profile_import/profile_import_records.hpp"
#include "storage/host_records.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brackwen::profile_import {

inline constexpr std::size_t session_file_max_bytes = 2 * 1024 * 1024;
inline constexpr std::size_t max_putty_sessions = 1024;
inline constexpr std::size_t max_cloud_vms = 1024;
inline constexpr std::size_t max_label_chars = 128;
inline constexpr std::string_view import_color = "#38bdf8";

std::string_view group_name(ProfileImportFormat format);

struct SessionFileProfiles {
    std::vector<SaveHostPayload> profiles;
    std::size_t skipped = 0;
    ProfileImportFormat format = ProfileImportFormat::open_ssh;
};
using SessionFileResult = std::variant<SessionFileProfiles, ProfileImportFileReason>;

SessionFileResult read_session_file_profiles(const std::filesystem::path& path);
ProfileImportFileIssue file_issue_from_path(const std::filesystem::path& path, ProfileImportFileReason reason);

// The file as text: at most 2 MiB of a regular file (no symbolic link),
// UTF-16 with a byte-order mark or UTF-8 (a leading mark dropped).
std::optional<std::string> read_session_file_text(const std::filesystem::path& path);
// The same decoding over bytes already read.
std::optional<std::string> decode_session_bytes(std::string_view bytes);

// The readers over decoded text, each in a file of its own (putty_export,
// xshell_session, and cloud_inventory with one file per vendor).
SessionFileResult read_putty_export(std::string_view text);
SessionFileResult read_xshell_session(std::string_view text, const std::string& label);
SessionFileResult read_cloud_inventory(std::string_view text);

// What every reader's hosts must be (import_profile.cpp).
bool is_clean_text(std::string_view text, std::size_t max_chars);
std::optional<std::string> is_valid_import_host(std::string_view text);
// The address in standard text form, when it is one a host can be reached at.
std::optional<std::string> usable_ip_address(std::string_view text);

std::optional<SaveHostPayload> split_user_at_host(std::string_view label, std::string_view host, std::uint16_t port,
                                                  std::string_view user, ProfileImportFormat format);
std::optional<SaveHostPayload> validate_import_profile(SaveHostPayload profile, ProfileImportFormat format);

std::optional<std::string> parse_reg_string(std::string_view value);
std::optional<std::uint32_t> parse_reg_dword(std::string_view value);

struct PuttySession {
    std::string name; // as stored (percent-encoded)
    std::optional<std::string> host_name;
    std::optional<std::string> user_name;
    std::optional<std::string> protocol;
    std::optional<std::uint16_t> port;
    bool uses_proxy = false;
    bool bad_port = false;
};
std::optional<SaveHostPayload> putty_session_to_profile(const PuttySession& session);
// A stored session name with its %XX escapes decoded, or as written when
// they are malformed or decode to no UTF-8.
std::string decode_session_name(std::string_view stored);

} // namespace brackwen::profile_import
