/*
 * Tracks pending SSH authentication prompts and live connection attempts, each under its own
 * mutex. A prompt is stored under a fresh id together with a one-shot answer sender. An attempt is
 * stored either under its AttemptKey or under a counter number, together with a one-shot end
 * signal. A short list of recent cancellations blocks an attempt that begins after its cancel.
 * AuthPromptEmitter::ask registers a prompt, emits it to the window and waits for
 * deliver_auth_answers or the time limit, while PromptRelease withdraws the prompt however the
 * wait ends. close_all signals every attempt and waits for the end calls to empty both maps.
 */
#include "session/auth_prompts.hpp"

#include "core/race.hpp"
#include "platform/shell.hpp"

namespace brackwen::session {

ConnectionAttemptRegistry::ConnectionAttemptRegistry(SteadyClock clock) : clock_(std::move(clock)) {}

// Each flag is set under its own mutex, one after the other, so the two locks are never held
// together.
void ConnectionAttemptRegistry::mark_poisoned() {
    {
        std::lock_guard lock(prompts_mutex_);
        prompts_poisoned_ = true;
    }
    std::lock_guard lock(attempts_mutex_);
    attempts_poisoned_ = true;
}

// Throws once poisoned or when max_pending_prompts entries are waiting. The returned receiver is
// the only way to get the answers. The id is new uuid text.
ConnectionAttemptRegistry::Prompt ConnectionAttemptRegistry::register_auth_prompt(const std::string& window_label,
                                                                                  std::size_t question_count) {
    // The question count was bounded where the server's request was read (ssh_auth).
    std::lock_guard lock(prompts_mutex_);
    if (prompts_poisoned_) throw Error(std::string(prompt_state_unavailable));
    if (pending_prompts_.size() >= max_pending_prompts) throw Error("Too many pending SSH prompts");
    auto [sender, receiver] = make_one_shot<PromptAnswers>();
    auto id = new_uuid_text();
    pending_prompts_.emplace(id, PendingAuthPrompt{window_label, question_count, std::move(sender)});
    return {id, std::move(receiver)};
}

// The prompt must exist and must belong to the same window that registered it. An empty answers
// value skips the count and length checks. The sender is moved out and the entry erased under the
// lock, and the send happens after the lock is released. If the send fails, the prompt is reported
// as gone.
void ConnectionAttemptRegistry::deliver_auth_answers(const std::string& window_label, const std::string& prompt_id,
                                                     PromptAnswers answers) {
    OneShotSender<PromptAnswers> sender;
    {
        std::lock_guard lock(prompts_mutex_);
        if (prompts_poisoned_) throw Error(std::string(prompt_state_unavailable));
        auto it = pending_prompts_.find(prompt_id);
        if (it == pending_prompts_.end() || it->second.window_label != window_label)
            throw Error("SSH prompt is no longer available");
        // An empty answers value is what ask turns into "SSH authentication was cancelled".
        if (answers) {
            // A refused answer leaves the prompt pending, so the user can answer again.
            if (answers->size() != it->second.question_count) throw Error("Incorrect number of SSH prompt answers");
            for (const auto& a : *answers)
                if (a.size() > max_answer_bytes) throw Error("SSH prompt answer is too long");
        }
        sender = std::move(it->second.answer_sender);
        pending_prompts_.erase(it);
    }
    if (!sender.send(std::move(answers))) throw Error("SSH prompt is no longer available");
}

// removed is declared before the lock, so it is destroyed after the unlock, and the sender is
// dropped outside the mutex. An unknown id, or a poisoned state, is ignored, so a later call for
// the same id does nothing.
void ConnectionAttemptRegistry::remove_auth_prompt(const std::string& prompt_id) {
    std::optional<PendingAuthPrompt> removed;
    std::lock_guard lock(prompts_mutex_);
    if (prompts_poisoned_) return;
    auto it = pending_prompts_.find(prompt_id);
    if (it == pending_prompts_.end()) return;
    removed = std::move(it->second); // dropping the sender tells a waiter the prompt closed
    pending_prompts_.erase(it);
}

// Drops entries from the front while they are more than 14 whole seconds old, which relies on
// push_back keeping the list in time order. Because duration_cast truncates, an entry aged 14.9 s
// stays and one aged 15 s goes.
void ConnectionAttemptRegistry::prune_cancelled_attempts(SteadyTime t) {
    while (!recent_cancellations_.empty()) {
        auto age = std::chrono::duration_cast<std::chrono::seconds>(t - recent_cancellations_.front().at);
        if (age.count() <= 14) break;
        recent_cancellations_.pop_front();
    }
}

CancelReceiver ConnectionAttemptRegistry::begin_connection_attempt(const AttemptKey& key) {
    std::lock_guard lock(attempts_mutex_);
    if (attempts_poisoned_) throw Error(std::string(prompt_state_unavailable));
    // Under the lock that close_all takes: an attempt is either swept or refused.
    if (closed_) throw Error(std::string(app_closing_text));
    // Pruning first means a key that was cancelled about 15 seconds ago or more no longer blocks a
    // new attempt with that key.
    prune_cancelled_attempts(now());
    for (const auto& c : recent_cancellations_)
        if (c.key == key) throw Error("Connection attempt was cancelled");
    if (active_attempts_.size() >= max_active_attempts) throw Error("Too many connection attempts");
    // The cap is checked before the duplicate test, so a full table reports "Too many" even for a
    // key that is already active.
    if (active_attempts_.contains(key)) throw Error("Connection attempt is already active");
    auto [sender, receiver] = make_one_shot<AttemptEnd>();
    active_attempts_.emplace(key, std::move(sender));
    return std::move(receiver);
}

// Erasing an absent key is harmless. The notify wakes close_all so it can check whether every
// attempt has ended.
void ConnectionAttemptRegistry::end_connection_attempt(const AttemptKey& key) {
    std::lock_guard lock(attempts_mutex_);
    if (attempts_poisoned_) return;
    active_attempts_.erase(key);
    attempt_ended_.notify_all();
}

// Connects without an id never met the registry's lock before; a poisoned
// one does not refuse them now either.
ConnectionAttemptRegistry::UnnamedAttempt ConnectionAttemptRegistry::begin_unnamed_attempt() {
    std::lock_guard lock(attempts_mutex_);
    if (closed_) throw Error(std::string(app_closing_text));
    auto [sender, receiver] = make_one_shot<AttemptEnd>();
    // Pre-increment makes the first number 1. Each number is unique while the counter does not
    // wrap.
    auto number = ++next_unnamed_;
    unnamed_attempts_.emplace(number, std::move(sender));
    return {number, std::move(receiver)};
}

// Unlike the named version, this does not check the poisoned flag, so unnamed attempts always
// leave the map.
void ConnectionAttemptRegistry::end_unnamed_attempt(std::uint64_t number) {
    std::lock_guard lock(attempts_mutex_);
    unnamed_attempts_.erase(number);
    attempt_ended_.notify_all();
}

// Returns whether both maps became empty within the limit. wait_for releases the lock while
// waiting so the end calls can erase. closed_ stays set, so any later begin throws.
bool ConnectionAttemptRegistry::close_all(std::chrono::milliseconds limit) {
    std::unique_lock lock(attempts_mutex_);
    closed_ = true;
    // Fired in place: each entry stays until its attempt has ended, which is what is waited for.
    for (auto& [key, sender] : active_attempts_) sender.send(AttemptEnd::closing);
    for (auto& [number, sender] : unnamed_attempts_) sender.send(AttemptEnd::closing);
    return attempt_ended_.wait_for(lock, limit, [this] { return active_attempts_.empty() && unnamed_attempts_.empty(); });
}

void ConnectionAttemptRegistry::cancel_connection_attempt(const AttemptKey& key) {
    std::lock_guard lock(attempts_mutex_);
    if (attempts_poisoned_) throw Error(std::string(prompt_state_unavailable));
    auto t = now();
    prune_cancelled_attempts(t);
    // Unlike close_all, this erases the entry immediately, so the later end_connection_attempt
    // finds nothing to remove.
    if (auto it = active_attempts_.find(key); it != active_attempts_.end()) {
        it->second.send(AttemptEnd::cancelled); // only marks the signal; the connect task sees it on its own worker
        active_attempts_.erase(it);
        attempt_ended_.notify_all();
    }
    for (const auto& c : recent_cancellations_)
        if (c.key == key) return; // its time is not renewed
    // The list never grows past max_cancellations; the oldest entry is dropped to make room.
    if (recent_cancellations_.size() >= max_cancellations) recent_cancellations_.pop_front();
    recent_cancellations_.push_back({key, t});
}

std::size_t ConnectionAttemptRegistry::pending_prompts() const {
    std::lock_guard lock(prompts_mutex_);
    return pending_prompts_.size();
}
std::size_t ConnectionAttemptRegistry::active_attempts() const {
    std::lock_guard lock(attempts_mutex_);
    return active_attempts_.size();
}
std::size_t ConnectionAttemptRegistry::remembered_cancellations() const {
    std::lock_guard lock(attempts_mutex_);
    return recent_cancellations_.size();
}

// An absent text means no attempt id. Text that is present but does not parse as a UUID throws
// instead of being ignored.
std::optional<Uuid> parse_attempt_id(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto id = Uuid::parse(*text);
    if (!id) throw Error("Invalid connection attempt ID");
    return id;
}

void AuthPromptEmitter::emit_prompt(const std::string& id, const SshAuthPromptRequest& request) const {
    emit_("ssh-auth-prompt", dump(to_json(id, request)));
}

// This is noexcept and swallows emit errors so that it can run from PromptRelease's destructor.
void AuthPromptEmitter::emit_dismiss(const std::string& id) const noexcept {
    try {
        emit_("ssh-auth-dismiss", dump(json::Out(id)));
    } catch (const std::exception&) {
        // The window is gone; there is nothing left to withdraw.
    }
}

// window_label is copied into label before it is moved into the constructor, so the lambda keeps
// its own copy. The shell is captured by reference, so it must outlive the emitter. Every emit
// first checks that the window still exists and throws if it does not.
AuthPromptEmitter make_auth_prompt_emitter(std::shared_ptr<ConnectionAttemptRegistry> registry, shell::Shell& shell,
                                           std::string window_label) {
    auto label = window_label;
    return AuthPromptEmitter(std::move(window_label), std::move(registry),
                             [&shell, label](std::string_view event, std::string payload) {
                                 if (!shell.window_exists(label))
                                     throw Error("The window that started the connection is closed");
                                 shell.emit(event, std::move(payload), label);
                             });
}

void dismiss_auth_prompt(ConnectionAttemptRegistry& registry, const std::string& prompt_id,
                         const AuthPromptEmitter& emitter) {
    registry.remove_auth_prompt(prompt_id);
    emitter.emit_dismiss(prompt_id);
}

namespace {

// Withdraws the prompt however the round ends, abandoned waits included.
struct PromptRelease {
    const AuthPromptEmitter& emitter;
    const std::string& id;
    ~PromptRelease() { dismiss_auth_prompt(*emitter.registry(), id, emitter); }
};

} // namespace

asio::awaitable<std::vector<std::string>> AuthPromptEmitter::ask(SshAuthPromptRequest request,
                                                                 std::chrono::milliseconds limit) const {
    // The prompt is registered before it is emitted, so an answer that arrives right after the
    // event already finds its entry.
    auto prompt = registry_->register_auth_prompt(window_label_, request.prompts.size());
    // The release guard is created before emit_prompt, so a throw from a closed window still
    // removes the registered prompt.
    PromptRelease release{*this, prompt.id};
    emit_prompt(prompt.id, request);

    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto answer_wait = prompt.answers.receive();
    auto timer_wait = timer.async_wait(asio::use_awaitable);
    // The code reads the nested optionals from the outside in. An empty outer value means the
    // timer won, an empty middle value means the sender was dropped without answering, and an
    // empty inner value means the user cancelled.
    std::optional<std::optional<PromptAnswers>> outcome = co_await first_of(std::move(answer_wait), std::move(timer_wait));
    if (!outcome) throw Error("SSH authentication prompt expired");
    std::optional<PromptAnswers> delivered = std::move(*outcome);
    if (!delivered) throw Error("SSH authentication prompt closed");
    if (!*delivered) throw Error("SSH authentication was cancelled");
    std::vector<std::string> answers = std::move(**delivered);
    co_return answers;
}


} // namespace brackwen::session
