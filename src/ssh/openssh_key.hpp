#pragma once

// The OpenSSH key texts: the "openssh-key-v1" private-key container (plain,
// or aes256-ctr under bcrypt_pbkdf), the public-key line and the SHA-256
// fingerprint.

#include "ssh/wire.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::ssh {

using Bytes = std::vector<std::uint8_t>;

// Bytes or text that held a secret; wiped when dropped.
struct SecretBytes {
    Bytes bytes;
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : bytes(n) {}
    SecretBytes(SecretBytes&&) = default;
    SecretBytes& operator=(SecretBytes&&) = default;
    ~SecretBytes();
};
struct SecretString {
    std::string text;
    SecretString() = default;
    SecretString(SecretString&&) = default;
    SecretString& operator=(SecretString&&) = default;
    ~SecretString();
};

// Fills the span from a cryptographically secure source; false on failure.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
bool system_random(std::span<std::uint8_t> out);

inline constexpr unsigned openssh_kdf_rounds = 32;

// `private_fields`: the key's fields inside the private section, from its
// type name on, before the comment. With a non-empty passphrase the section
// is encrypted with aes256-ctr (bcrypt, 16-byte salt, 32 rounds) and the
// check words are random. Throws KeyWriteFailure naming the step that failed.
enum class KeyWriteStep { encrypt, encode };
struct KeyWriteFailure {
    KeyWriteStep step;
};
SecretString openssh_private_key_text(std::span<const std::uint8_t> public_blob,
                                      std::span<const std::uint8_t> private_fields, std::string_view comment,
                                      std::optional<std::string_view> passphrase, const RandomSource& random,
                                      unsigned rounds = openssh_kdf_rounds);

// "ssh-ed25519 AAAA... comment", without a line break.
std::string openssh_public_key_line(std::string_view algorithm, std::span<const std::uint8_t> public_blob,
                                    std::string_view comment);

// "SHA256:" and the unpadded base64 of the blob's SHA-256.
std::string sha256_fingerprint(std::span<const std::uint8_t> public_blob);

std::string base64(std::span<const std::uint8_t> bytes);

} // namespace brackwen::ssh
