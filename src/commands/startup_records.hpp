/*
 * Declares the start-up status that is sent to the interface. It is a variant of a ready record
 * and a recovery record, told apart by the key "status" with the value "ready" or "recovery". A
 * recovery carries a reason and, when known, the data directory. Both records are marked
 * Crosses::out, so they only travel outward.
 */
#pragma once

// The start-up check's answer.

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

// The start-up check's answer: {"status":"ready"}, or a recovery with its reason.
enum class RecoveryReason { data_directory, vault_key, storage };
template <>
struct EnumDecl<RecoveryReason> {
    static constexpr std::string_view name = "RecoveryReason";
    // The texts follow the enumerators in order, so vault_key is written as "vaultKey".
    static constexpr std::array<std::string_view, 3> texts{"dataDirectory", "vaultKey", "storage"};
    static constexpr bool read = false;
};

struct StartupReady {};
template <>
struct RecordDecl<StartupReady> {
    static constexpr std::string_view name = "StartupReady";
    static constexpr std::string_view tag_key = "status";
    static constexpr std::string_view tag = "ready";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{};
};

struct StartupRecovery {
    // The default reason is storage.
    RecoveryReason reason = RecoveryReason::storage;
    std::optional<std::string> data_directory; // when known
};
template <>
struct RecordDecl<StartupRecovery> {
    using R = StartupRecovery;
    static constexpr std::string_view name = "StartupRecovery";
    static constexpr std::string_view tag_key = "status";
    static constexpr std::string_view tag = "recovery";
    static constexpr Crosses crosses = Crosses::out;
    // Example: a missing data directory gives {"status":"recovery","reason":"dataDirectory"}, and
    // the dataDirectory key is omitted because the optional is empty.
    static constexpr auto fields = std::tuple{
        field("reason", &R::reason),
        field("dataDirectory", &R::data_directory, WhenAbsent::omitted),
    };
};

using StartupStatus = std::variant<StartupReady, StartupRecovery>;
// This is the name the variant is declared under, since the variant alias has no RecordDecl of its
// own.
inline constexpr std::string_view startup_status_name = "StartupStatus";

} // namespace brackwen
