/*
 * Relays each keyboard-interactive round to the window through the emitter and wraps its answers
 * as the pipeline's optional result.
 */
#include "session/window_prompts.hpp"

namespace brackwen::session {

asio::awaitable<std::optional<std::vector<std::string>>> WindowPromptAnswerer::answer(SshAuthPromptRequest request) {
    auto asked = emitter_.ask(std::move(request), limit_);
    std::vector<std::string> answers = co_await std::move(asked);
    co_return std::optional<std::vector<std::string>>(std::move(answers));
}

} // namespace brackwen::session
