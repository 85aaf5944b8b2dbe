#pragma once

// Encrypted backups of the whole host library: folders and hosts with their
// secrets in clear inside an AES-256-GCM ciphertext, the key drawn from the
// user's passphrase through an iterated SHA-256 chain.

#include "storage/host_records.hpp"
#include "vault_tools/vault_tools_records.hpp"
#include "platform/shell.hpp"
#include "ssh/openssh_key.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::storage {
class HostStore;
}

namespace brackwen::vault_tools {

using ssh::Bytes;
using ssh::RandomSource;
using ssh::SecretBytes;
using ssh::SecretString;
using ssh::system_random;

inline constexpr std::string_view backup_format = "brackwen-encrypted-vault";
inline constexpr std::uint32_t backup_iterations = 150000;
inline constexpr std::uint32_t backup_min_iterations = 10000;
inline constexpr std::uint32_t backup_max_iterations = 1000000;
inline constexpr std::uint64_t backup_max_bytes = 8 * 1024 * 1024;
inline constexpr std::string_view expected_local_path = "Expected a local file path";

struct BackupHostRecord {
    std::string label;
    std::string group;
    std::optional<std::string> folder_id;
    HostProtocol protocol = HostProtocol::ssh;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    AuthType auth_type = AuthType::password;
    std::optional<std::string> password;
    std::optional<std::string> private_key_path;
    std::optional<std::string> passphrase;
    bool ftps_implicit = false;
    std::optional<std::string> default_remote_dir;
    std::optional<std::string> proxy_jump;
    std::string color_tag;
};

struct BackupPayload {
    std::uint32_t version = 1;
    std::vector<FolderEntry> folders;
    std::vector<BackupHostRecord> hosts;
    BackupPayload() = default;
    BackupPayload(BackupPayload&&) = default;
    BackupPayload& operator=(BackupPayload&&) = default;
    ~BackupPayload(); // wipes the secrets
};

// Odd length: "Invalid hex payload"; a pair splitting a UTF-8 character:
// "Invalid hex characters"; any other non-digit: "Invalid hex digit".
Bytes decode_hex(std::string_view text);

SecretBytes derive_backup_key(std::string_view passphrase, std::span<const std::uint8_t> salt,
                              std::uint32_t iterations);

// The backup file's bytes (the envelope in its pretty form).
std::string encrypt_backup(const BackupPayload& payload, std::string_view passphrase,
                           const RandomSource& random = system_random);
BackupPayload decrypt_backup(std::string_view file, std::string_view passphrase);

// The envelope's parts, read and checked in the order decrypt_backup answers
// its failures, up to the key derivation.
struct BackupEnvelope {
    std::uint32_t iterations = 0;
    Bytes salt;
    Bytes nonce;
    Bytes sealed; // ciphertext followed by the tag
};
BackupEnvelope read_backup_envelope(std::string_view file);
// The pretty form written to the file.
std::string write_backup_envelope(const BackupEnvelope& envelope);
// The decrypted plaintext; "Corrupted decrypted backup payload" when it is no payload.
BackupPayload read_backup_payload(std::string_view plaintext);
// The envelope around `plaintext` sealed with the given parameters.
std::string seal_backup(std::string_view plaintext, std::string_view passphrase, std::span<const std::uint8_t> salt,
                        std::span<const std::uint8_t> nonce, std::uint32_t iterations);

// The native dialog, or a scripted one in tests.
using Dialog = std::function<std::optional<std::string>(const shell::FileDialog&)>;

// What an export writes: the library's folders, parents first, and its
// hosts with their own secrets (none where they do not open).
BackupPayload backup_payload(storage::HostStore& store);
// False when the save dialog was cancelled.
bool export_backup_blocking(storage::HostStore& store, const std::string& passphrase, const Dialog& dialog);
// Absent when the open dialog was cancelled.
std::optional<BackupImportResult> import_backup_blocking(storage::HostStore& store, const std::string& passphrase,
                                                         const Dialog& dialog);

// A dialog answer as a local path; anything else (a URI) fails with expected_local_path.
std::string local_path_of(const std::string& choice);

} // namespace brackwen::vault_tools

namespace brackwen {

template <>
struct RecordDecl<vault_tools::BackupHostRecord> {
    using R = vault_tools::BackupHostRecord;
    static constexpr std::string_view name = "BackupHostRecord";
    static constexpr Crosses crosses = Crosses::both;
    static constexpr auto fields = std::tuple_cat(
        std::tuple{
            field("label", &R::label),
            field("group", &R::group),
            field("folderId", &R::folder_id),
        },
        endpoint_fields<R>(),
        std::tuple{
            field("password", &R::password),
            field("privateKeyPath", &R::private_key_path),
            field("passphrase", &R::passphrase),
            field("ftpsImplicit", &R::ftps_implicit),
            field("defaultRemoteDir", &R::default_remote_dir),
            field("proxyJump", &R::proxy_jump),
            field("colorTag", &R::color_tag),
        });
};

template <>
struct RecordDecl<vault_tools::BackupPayload> {
    using R = vault_tools::BackupPayload;
    static constexpr std::string_view name = "BackupPayload";
    static constexpr Crosses crosses = Crosses::both;
    static constexpr auto fields = std::tuple{
        field("version", &R::version),
        field("folders", &R::folders),
        field("hosts", &R::hosts),
    };
};

} // namespace brackwen
