#pragma once

// The start-up check, asked for and retried from the main window.
// Each command's signature, declared once (commands/command_decl.hpp).

#include "commands/command_decl.hpp"
#include "commands/declared_records.hpp"

namespace brackwen {

struct GetStartupStatus {};
template <>
struct RecordDecl<GetStartupStatus> {
    static constexpr std::string_view name = "get_startup_status";
    static constexpr Crosses crosses = Crosses::in;
    using Result = StartupStatus;
    static constexpr auto fields = std::tuple{};
};

struct RetryStartup {};
template <>
struct RecordDecl<RetryStartup> {
    static constexpr std::string_view name = "retry_startup";
    static constexpr Crosses crosses = Crosses::in;
    using Result = StartupStatus;
    static constexpr auto fields = std::tuple{};
};

} // namespace brackwen
