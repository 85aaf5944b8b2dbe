/*
 * Declares two plain result records, each paired with a RecordDecl specialization that gives its
 * name, marks it Crosses::out and pairs every member with a camelCase key. GeneratedKeyPair
 * carries the private and public key paths, the public key text and its fingerprint.
 * BackupImportResult carries three import counters.
 */
#pragma once

// The vault tools' records: a generated key pair and a backup import's counts.

#include "core/record_decl.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace brackwen {

struct GeneratedKeyPair {
    std::string private_key_path;
    std::string public_key_path;
    std::string public_key;
    std::string fingerprint;
};
template <>
struct RecordDecl<GeneratedKeyPair> {
    using R = GeneratedKeyPair;
    static constexpr std::string_view name = "GeneratedKeyPair";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("privateKeyPath", &R::private_key_path),
        field("publicKeyPath", &R::public_key_path),
        field("publicKey", &R::public_key),
        field("fingerprint", &R::fingerprint),
    };
};

// The counters start at zero, so an import that adds and skips nothing reports all three as 0.
struct BackupImportResult {
    std::uint64_t folders_imported = 0;
    std::uint64_t hosts_imported = 0;
    std::uint64_t hosts_skipped = 0;
};
template <>
struct RecordDecl<BackupImportResult> {
    using R = BackupImportResult;
    static constexpr std::string_view name = "BackupImportResult";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("foldersImported", &R::folders_imported),
        field("hostsImported", &R::hosts_imported),
        field("hostsSkipped", &R::hosts_skipped),
    };
};

} // namespace brackwen
