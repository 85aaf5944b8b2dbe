#pragma once

// bcrypt_pbkdf as OpenSSH uses it for passphrase-protected private keys:
// SHA-512 of the passphrase and salt, Blowfish's expensive key schedule,
// and the output bytes spread over the blocks with a stride.

#include <cstdint>
#include <span>
#include <string_view>

namespace brackwen::ssh {

// False for an empty output, zero rounds or an output over 1,024 bytes.
bool bcrypt_pbkdf(std::string_view passphrase, std::span<const std::uint8_t> salt, std::span<std::uint8_t> out,
                  unsigned rounds);

} // namespace brackwen::ssh
