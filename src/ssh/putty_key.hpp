#pragma once

// PuTTY private key files (.ppk, versions 2 and 3), which libssh cannot read.

#include "ssh/private_key.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brackwen::ssh {

inline constexpr std::string_view putty_key_magic = "PuTTY-User-Key-File-";

// Checks the file's MAC, decrypts it and hands the key to libssh (as an
// OpenSSH key built in memory). Ed25519, RSA and ECDSA P-256/384/521.
// Throws Error: wrong or missing passphrase, bad MAC, damaged file,
// unsupported version or algorithm.
PrivateKey load_putty_key(std::string_view text, const std::optional<std::string>& passphrase);

} // namespace brackwen::ssh
