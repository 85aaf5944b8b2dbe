#pragma once

// The connect pipeline's keyboard-interactive questions, put to the window
// that started the connection through the attempt registry.

#include "session/auth_prompts.hpp"
#include "ssh/connect_pipeline.hpp"

namespace brackwen::session {

class WindowPromptAnswerer : public ssh::PromptAnswerer {
public:
    explicit WindowPromptAnswerer(AuthPromptEmitter emitter, std::chrono::milliseconds limit = std::chrono::seconds(60))
        : emitter_(std::move(emitter)), limit_(limit) {}

    // One round: shown, answered within the limit, withdrawn however it ends.
    asio::awaitable<std::optional<std::vector<std::string>>> answer(SshAuthPromptRequest request) override;

private:
    AuthPromptEmitter emitter_;
    std::chrono::milliseconds limit_;
};

} // namespace brackwen::session
