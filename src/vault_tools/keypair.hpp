#pragma once

// Ed25519 key pairs written into ~/.ssh in OpenSSH's formats.

#include "vault_tools/vault_tools_records.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::vault_tools {

inline constexpr std::string_view key_name_message = "Key name may only contain letters, digits, '.', '-' and '_'";

// Every byte an ASCII letter or digit, ".", "-" or "_" (true for empty text).
bool all_key_name_chars(std::string_view text);
// Every byte an ASCII letter or digit, "-" or "_" (true for empty text).
bool all_host_label_chars(std::string_view text);

// The name trimmed of Unicode white space; throws key_name_message when it
// is empty, over 64 bytes, starts with "." or holds another character.
std::string validate_key_name(std::string_view name);

// Writes ~/.ssh/NAME (0600) and NAME.pub in a 0700 ~/.ssh created when
// missing; neither file may exist. `home` absent: "Unable to resolve home directory".
GeneratedKeyPair generate_keypair_blocking(const std::optional<std::filesystem::path>& home, const std::string& name,
                                           const std::optional<std::string>& passphrase);

} // namespace brackwen::vault_tools
