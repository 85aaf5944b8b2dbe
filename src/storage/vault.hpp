#pragma once

// The vault key file and the sealed form of stored secrets: 12-byte nonce,
// AES-256-GCM ciphertext, 16-byte tag, under the 32-byte key in vault.key.

#include "storage/host_records.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::storage {

inline constexpr std::size_t vault_key_size = 32;
inline constexpr std::string_view missing_key_message = "vault.key is missing for encrypted credentials";
inline constexpr std::string_view malformed_key_message = "Invalid vault.key length";

// The key stays in memory for the store's lifetime and is wiped when dropped.
class VaultKey {
public:
    explicit VaultKey(const std::array<std::uint8_t, vault_key_size>& bytes) : bytes_(bytes) {}
    VaultKey(const VaultKey&) = default;
    VaultKey& operator=(const VaultKey&) = default;
    ~VaultKey();
    const std::uint8_t* data() const { return bytes_.data(); }

private:
    std::array<std::uint8_t, vault_key_size> bytes_;
};

// Reads `dir`/vault.key: absent when the file does not exist; a file of any
// length but 32 bytes fails with the vault-key kind.
std::optional<VaultKey> read_vault_key(const std::filesystem::path& dir);

// Creates `dir`/vault.key with fresh random bytes, mode 0600. The bytes go to
// a temporary sibling first and are linked into place only once on disk, so a
// crash never leaves a short key, and an existing key is never replaced.
VaultKey create_vault_key(const std::filesystem::path& dir);

std::vector<std::uint8_t> encrypt_secret(const VaultKey& key, std::string_view secret);

// Absent for no blob, and for interactive hosts whatever the blob holds.
std::optional<std::string> decrypt_secret(const VaultKey& key, AuthType auth,
                                          const std::optional<std::vector<std::uint8_t>>& blob);

} // namespace brackwen::storage
