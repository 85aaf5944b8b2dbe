/*
 * Declares the online commands and the keys each one reads. The update check takes nothing. The
 * download takes a URL, an optional expected SHA-256 and a progress channel. The chat completion
 * takes a base URL, an API key, a model and a message list.
 */
#pragma once

// Updates and the assistant.
// Each command's signature, declared once (commands/command_decl.hpp).

#include "commands/command_decl.hpp"
#include "commands/declared_records.hpp"

namespace brackwen {

struct CheckForUpdate {};
template <>
struct RecordDecl<CheckForUpdate> {
    static constexpr std::string_view name = "check_for_update";
    static constexpr Crosses crosses = Crosses::in;
    using Result = UpdateCheckResult;
    static constexpr auto fields = std::tuple{};
};

struct DownloadAndLaunchUpdate {
    std::string url;
    // Optional in the record, yet the handler refuses the call unless it holds a 64-hex digest
    // equal to the one the last check stored.
    std::optional<std::string> expected_sha256;
    ChannelOf<UpdateProgress> on_progress;
};
template <>
struct RecordDecl<DownloadAndLaunchUpdate> {
    using R = DownloadAndLaunchUpdate;
    static constexpr std::string_view name = "download_and_launch_update";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::string;
    static constexpr auto fields = std::tuple{
        field("url", &R::url),
        field("expectedSha256", &R::expected_sha256),
        field("onProgress", &R::on_progress),
    };
};

struct AiChatCompletion {
    std::string base_url;
    std::string api_key;
    std::string model;
    std::vector<AiChatMessage> messages;
};
template <>
struct RecordDecl<AiChatCompletion> {
    using R = AiChatCompletion;
    static constexpr std::string_view name = "ai_chat_completion";
    static constexpr Crosses crosses = Crosses::in;
    using Result = AiChatResult;
    static constexpr auto fields = std::tuple{
        field("baseUrl", &R::base_url),
        field("apiKey", &R::api_key),
        field("model", &R::model),
        field("messages", &R::messages),
    };
};

} // namespace brackwen
