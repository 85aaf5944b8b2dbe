#pragma once

// Keyboard-interactive prompts and connection attempts. A connect task that
// needs answers registers a prompt here and shows it in the window that
// started the connection; respond_ssh_auth brings the answers back through a
// one-shot channel. Attempts can be cancelled, even before they register.

#include "core/error.hpp"
#include "core/signal.hpp"
#include "session/sink.hpp"
#include "core/uuid.hpp"

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::shell { class Shell; }

namespace brackwen::session {

inline constexpr std::string_view prompt_state_unavailable = "SSH prompt state unavailable";

using PromptAnswers = std::optional<std::vector<std::string>>; // absent: the user cancelled
using AnswerReceiver = OneShotReceiver<PromptAnswers>;
// Why an attempt's cancel signal fired: the user's cancel, or the program's end.
enum class AttemptEnd { cancelled, closing };
using CancelReceiver = OneShotReceiver<AttemptEnd>;

struct AttemptKey {
    std::string window_label;
    Uuid attempt_id;
    friend bool operator==(const AttemptKey&, const AttemptKey&) = default;
    friend auto operator<=>(const AttemptKey&, const AttemptKey&) = default;
};

class ConnectionAttemptRegistry {
public:
    static constexpr std::size_t max_pending_prompts = 16;
    static constexpr std::size_t max_answer_bytes = 4096;
    static constexpr std::size_t max_active_attempts = 128;
    static constexpr std::size_t max_cancellations = 128;
    static constexpr std::chrono::seconds cancellation_memory{15};

    explicit ConnectionAttemptRegistry(SteadyClock clock = {});
    static std::shared_ptr<ConnectionAttemptRegistry> create() { return std::make_shared<ConnectionAttemptRegistry>(); }

    struct Prompt {
        std::string id;
        AnswerReceiver answers;
    };
    Prompt register_auth_prompt(const std::string& window_label, std::size_t question_count);
    void deliver_auth_answers(const std::string& window_label, const std::string& prompt_id, PromptAnswers answers);
    // Drops a pending prompt (its waiter sees the channel closed); no event.
    void remove_auth_prompt(const std::string& prompt_id);

    CancelReceiver begin_connection_attempt(const AttemptKey& key);
    void end_connection_attempt(const AttemptKey& key);
    void cancel_connection_attempt(const AttemptKey& key);

    // An attempt without an id: only the end of the program cancels it.
    struct UnnamedAttempt {
        std::uint64_t number = 0;
        CancelReceiver cancelled;
    };
    UnnamedAttempt begin_unnamed_attempt();
    void end_unnamed_attempt(std::uint64_t number);

    // For the end of the program: no attempt begins any more, and every one
    // still connecting, with an id or without, is cancelled at once (its
    // connect answers app_closing_text). Blocks until they have ended, so
    // never on a worker; false when one still runs after `limit`.
    bool close_all(std::chrono::milliseconds limit);

    std::size_t pending_prompts() const;
    std::size_t active_attempts() const;
    std::size_t remembered_cancellations() const;

    // For tests of the poisoned-lock texts: a holder that threw.
    void mark_poisoned();

private:
    struct PendingAuthPrompt {
        std::string window_label;
        std::size_t question_count = 0;
        OneShotSender<PromptAnswers> answer_sender;
    };
    struct CancelledAttempt {
        AttemptKey key;
        SteadyTime at;
    };
    SteadyTime now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
    void prune_cancelled_attempts(SteadyTime now);

    SteadyClock clock_;
    // Held for map and list work only: never while sending, emitting or waiting.
    mutable std::mutex prompts_mutex_;
    bool prompts_poisoned_ = false;
    std::map<std::string, PendingAuthPrompt> pending_prompts_;
    mutable std::mutex attempts_mutex_;
    bool attempts_poisoned_ = false;
    bool closed_ = false; // the program ends: no attempt begins
    std::map<AttemptKey, OneShotSender<AttemptEnd>> active_attempts_;
    std::map<std::uint64_t, OneShotSender<AttemptEnd>> unnamed_attempts_;
    std::uint64_t next_unnamed_ = 0;
    std::condition_variable attempt_ended_; // close_all waits on it
    std::deque<CancelledAttempt> recent_cancellations_;
};

// Absent text: no attempt. Otherwise any standard UUID text form.
std::optional<Uuid> parse_attempt_id(const std::optional<std::string>& text);

// The prompt records live with the other records of the command boundary.
using brackwen::SshAuthPromptQuestion;
using brackwen::SshAuthPromptRequest;

// The calling window's handle for prompts: events go to that window only.
class AuthPromptEmitter {
public:
    // Emits one event to the window; throws Error when it cannot be delivered.
    using EmitFn = std::function<void(std::string_view event, std::string payload_json)>;

    AuthPromptEmitter(std::string window_label, std::shared_ptr<ConnectionAttemptRegistry> registry, EmitFn emit)
        : window_label_(std::move(window_label)), registry_(std::move(registry)), emit_(std::move(emit)) {}

    const std::string& window_label() const { return window_label_; }
    const std::shared_ptr<ConnectionAttemptRegistry>& registry() const { return registry_; }

    void emit_prompt(const std::string& id, const SshAuthPromptRequest& request) const;
    void emit_dismiss(const std::string& id) const noexcept;

    // One round: register, show, wait at most `limit` for the answers, and
    // withdraw the prompt however the round ends (abandoned waits included).
    asio::awaitable<std::vector<std::string>> ask(SshAuthPromptRequest request,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

private:
    std::string window_label_;
    std::shared_ptr<ConnectionAttemptRegistry> registry_;
    EmitFn emit_;
};

AuthPromptEmitter make_auth_prompt_emitter(std::shared_ptr<ConnectionAttemptRegistry> registry, shell::Shell& shell,
                                           std::string window_label);

// Removes the prompt if still pending, then tells the window, ignoring a delivery failure.
void dismiss_auth_prompt(ConnectionAttemptRegistry& registry, const std::string& prompt_id,
                         const AuthPromptEmitter& emitter);

// Registers the attempt (by its id when it has one), races `connect`
// against its cancellation and always ends the attempt again.
template <class T>
asio::awaitable<T> run_connection_attempt(std::shared_ptr<ConnectionAttemptRegistry> registry, std::string window,
                                          std::optional<Uuid> attempt_id, asio::awaitable<T> connect);

} // namespace brackwen::session

#include "session/auth_prompts_impl.hpp"
