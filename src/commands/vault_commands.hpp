/*
 * Declares the argument records and results of the vault commands. These import hosts from the
 * user's OpenSSH config, export or import an encrypted backup under a passphrase, and generate a
 * key pair. The key pair's name is checked while it is read, and its passphrase is optional.
 */
#pragma once

// The vault tools: OpenSSH configuration import, encrypted backups and key pairs.
// Each command's signature, declared once (commands/command_decl.hpp).

#include "commands/command_decl.hpp"
#include "commands/declared_records.hpp"

namespace brackwen {

// A key pair's file name, checked as it is read, before the passphrase.
struct KeyName : std::string {
    // Reads a string under key and keeps it only if validate_key_name accepts it.
    static KeyName read_arg(CallArguments& from, std::string_view key);
};

struct ImportSshConfig {};
template <>
struct RecordDecl<ImportSshConfig> {
    static constexpr std::string_view name = "import_ssh_config";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::vector<HostEntry>;
    static constexpr auto fields = std::tuple{};
};

struct ExportEncryptedBackup {
    std::string passphrase;
};
template <>
struct RecordDecl<ExportEncryptedBackup> {
    using R = ExportEncryptedBackup;
    static constexpr std::string_view name = "export_encrypted_backup";
    static constexpr Crosses crosses = Crosses::in;
    using Result = bool;
    static constexpr auto fields = std::tuple{
        field("passphrase", &R::passphrase),
    };
};

struct ImportEncryptedBackup {
    std::string passphrase;
};
template <>
struct RecordDecl<ImportEncryptedBackup> {
    using R = ImportEncryptedBackup;
    static constexpr std::string_view name = "import_encrypted_backup";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::optional<BackupImportResult>;
    static constexpr auto fields = std::tuple{
        field("passphrase", &R::passphrase),
    };
};

struct GenerateSshKeypair {
    // Fields are read in order, so a rejected name stops the read before passphrase.
    KeyName name;
    // This is passed as an optional to generate_keypair_blocking, so an absent passphrase stays
    // absent.
    std::optional<std::string> passphrase;
};
template <>
struct RecordDecl<GenerateSshKeypair> {
    using R = GenerateSshKeypair;
    static constexpr std::string_view name = "generate_ssh_keypair";
    static constexpr Crosses crosses = Crosses::in;
    using Result = GeneratedKeyPair;
    static constexpr auto fields = std::tuple{
        field("name", &R::name),
        field("passphrase", &R::passphrase),
    };
};

} // namespace brackwen
