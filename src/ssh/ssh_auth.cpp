/*
 * Authenticates the user on one hop by password, private key, SSH agent or keyboard-interactive
 * prompts, running each nonblocking libssh call as a reactor step that is repeated while libssh
 * answers SSH_AUTH_AGAIN. authenticate_user picks the method from the endpoint. Password, key and
 * agent results pass through handle_outcome, which turns a partial success into a
 * keyboard-interactive exchange when the server offers one. Each interactive round is read on the
 * reactor, checked against size limits, filtered and handed to the prompt answerer, whose answers
 * are submitted until the server stops asking. Key files are read on the file executor when there
 * is one; key decoding and agent listing run on the reactor thread.
 */
#include "ssh/ssh_auth.hpp"

#include "core/error.hpp"
#include "ssh/agent_client.hpp"
#include "core/format.hpp"
#include "ssh/private_key.hpp"
#include "core/text.hpp"

#include <cstdlib>

namespace brackwen::ssh {
namespace {

// Limits on what a server may send in keyboard-interactive authentication; breaking one throws
// rather than showing the request. For example, a ninth round, or nine prompts in one round, ends
// authentication.
constexpr std::size_t max_rounds = 8;
constexpr std::size_t max_questions = 8;
constexpr std::size_t max_name_bytes = 512;
constexpr std::size_t max_instruction_bytes = 4096;
constexpr std::size_t max_prompt_bytes = 512;

// methods is filled only for a non-success code, so that handle_outcome can tell whether a partial
// success allows keyboard-interactive.
struct AuthResult {
    int code = SSH_AUTH_DENIED;
    int methods = 0; // ssh_userauth_list after a refusal
};

// Repeats a nonblocking libssh authentication call until it has an answer.
asio::awaitable<AuthResult> run_auth(const AuthTarget& t, const std::function<int()>& call_function,
                                     const char* failure_text) {
    ssh_session session = t.session;
    auto call = call_function;
    std::string failure = failure_text;
    // Returning nullopt on SSH_AUTH_AGAIN has the reactor call the step again. An error throws
    // libssh's message wrapped in the failure text. Success, denial and partial success are all
    // answers.
    std::function<std::optional<AuthResult>()> step = [session, call, failure]() mutable -> std::optional<AuthResult> {
        int rc = call();
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        if (rc == SSH_AUTH_ERROR) throw Error(ssh_get_error(session)).wrap(failure);
        AuthResult r{rc, 0};
        if (rc != SSH_AUTH_SUCCESS) r.methods = ssh_userauth_list(session, nullptr);
        return r;
    };
    auto outcome = co_await t.reactor->run<AuthResult>(step);
    co_return outcome.take();
}

asio::awaitable<bool> keyboard_interactive(const AuthTarget& t);

// Success, refusal or partial success of password, key and agent alike.
asio::awaitable<bool> handle_outcome(const AuthTarget& t, AuthResult r) {
    // Only keyboard-interactive can follow a partial success. Denial and any other code fall to
    // the last throw.
    if (r.code == SSH_AUTH_SUCCESS) co_return true;
    if (r.code == SSH_AUTH_PARTIAL) {
        if (r.methods & SSH_AUTH_METHOD_INTERACTIVE) co_return co_await keyboard_interactive(t);
        throw Error("SSH server requires an additional authentication method Brackwen does not support");
    }
    throw Error("SSH authentication rejected by remote server");
}

struct KbdRound {
    int code = SSH_AUTH_DENIED;
    std::string name;
    std::string instruction;
    std::vector<SshAuthPromptQuestion> prompts;
};

// For any code but SSH_AUTH_INFO the round carries only the code, with empty name, instruction and
// prompts. A null prompt becomes empty text.
KbdRound read_round(ssh_session session, int rc) {
    KbdRound round{rc, {}, {}, {}};
    if (rc != SSH_AUTH_INFO) return round;
    round.name = ssh_userauth_kbdint_getname(session);
    round.instruction = ssh_userauth_kbdint_getinstruction(session);
    int n = ssh_userauth_kbdint_getnprompts(session);
    for (int i = 0; i < n; ++i) {
        char echo = 0;
        const char* text = ssh_userauth_kbdint_getprompt(session, i, &echo);
        round.prompts.push_back({text ? text : "", echo != 0});
    }
    return round;
}

asio::awaitable<bool> keyboard_interactive(const AuthTarget& t) {
    if (!t.answerer) throw Error("SSH interactive authentication needs an open Brackwen window");
    ssh_session session = t.session;
    std::function<std::optional<KbdRound>()> begin = [session]() -> std::optional<KbdRound> {
        int rc = ssh_userauth_kbdint(session, nullptr, nullptr);
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        if (rc == SSH_AUTH_ERROR) throw Error(ssh_get_error(session)).wrap("Could not start interactive SSH authentication");
        return read_round(session, rc);
    };
    auto start = co_await t.reactor->run<KbdRound>(begin);
    KbdRound round = start.take();
    std::size_t rounds = 0;
    // The loop ends on the first code that is not SSH_AUTH_INFO. A round with zero prompts still
    // goes to the answerer, which must then return zero answers.
    while (round.code == SSH_AUTH_INFO) {
        if (++rounds > max_rounds) throw Error("Too many rounds of interactive SSH authentication");
        if (round.prompts.size() > max_questions) throw Error("Too many questions in SSH prompt");
        bool too_long = round.name.size() > max_name_bytes || round.instruction.size() > max_instruction_bytes;
        for (const auto& p : round.prompts) too_long = too_long || p.text.size() > max_prompt_bytes;
        if (too_long) throw Error("SSH authentication request is too long");
        // Name, instruction and each prompt pass through filter_prompt_text after the length
        // checks, which measure the unfiltered text.
        SshAuthPromptRequest request{t.endpoint->host, t.endpoint->port, t.endpoint->username, t.hop, t.total,
                                     filter_prompt_text(round.name), filter_prompt_text(round.instruction), {}};
        for (const auto& p : round.prompts) request.prompts.push_back({filter_prompt_text(p.text), p.echo});
        // Counted before the request is moved, so that an answerer returning too few or too many
        // answers is refused instead of submitting a mismatched set.
        std::size_t count = request.prompts.size();
        auto asked = t.answerer->answer(std::move(request));
        std::optional<std::vector<std::string>> answers = co_await std::move(asked);
        if (!answers) throw Error("SSH authentication was cancelled");
        if (answers->size() != count) throw Error("Could not submit SSH authentication answers");
        std::function<std::optional<KbdRound>()> submit =
            [session, answers = std::move(*answers), sent = false]() mutable -> std::optional<KbdRound> {
                // The answers are set only on the first call. Calls repeated after SSH_AUTH_AGAIN
                // only poll ssh_userauth_kbdint again.
                if (!sent) {
                    sent = true;
                    for (std::size_t i = 0; i < answers.size(); ++i)
                        if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), answers[i].c_str()) < 0)
                            throw Error(ssh_get_error(session)).wrap("Could not submit SSH authentication answers");
                }
                int rc = ssh_userauth_kbdint(session, nullptr, nullptr);
                if (rc == SSH_AUTH_AGAIN) return std::nullopt;
                if (rc == SSH_AUTH_ERROR)
                    throw Error(ssh_get_error(session)).wrap("Could not submit SSH authentication answers");
                return read_round(session, rc);
            };
        auto next = co_await t.reactor->run<KbdRound>(submit);
        round = next.take();
    }
    // A partial success or a denial after the last round both end here as a rejection.
    if (round.code == SSH_AUTH_SUCCESS) co_return true;
    throw Error("Interactive SSH authentication was rejected");
}

// A key file's bytes, read on the file executor (or the reactor) so that a
// path that hangs (a stalled network mount) holds up neither the route's
// thread nor the workers. The wait can be abandoned, by the authentication's
// limit, while the read goes on by itself.
asio::awaitable<std::shared_ptr<KeyFileText>> read_key_file(const AuthTarget& t, const std::string& path_ref) {
    // The read lambda owns its own copy of the path, because the read may go on after its waiter
    // has given up.
    std::string path = path_ref;
    auto read = [path]() -> std::shared_ptr<KeyFileText> {
        return with_context(format("Failed to load private key: {}", path),
                            [&] { return std::make_shared<KeyFileText>(read_private_key_file(path)); });
    };
    // Without a file executor, the read is a single reactor step. It never returns nullopt, so it
    // finishes on its first call.
    if (!t.file_executor) {
        std::function<std::optional<std::shared_ptr<KeyFileText>>()> step = read;
        auto out = co_await t.reactor->run<std::shared_ptr<KeyFileText>>(step);
        co_return out.take();
    }
    auto reading = run_on<std::shared_ptr<KeyFileText>>(t.file_executor, read);
    auto out = co_await std::move(reading);
    co_return out.take();
}

std::optional<std::string> agent_socket_path() {
    const char* value = std::getenv("SSH_AUTH_SOCK");
    // An unset variable and one that trim_unicode leaves empty both count as no agent. The value
    // is returned untrimmed.
    if (!value || trim_unicode(value).empty()) return std::nullopt;
    return std::string(value);
}

} // namespace

asio::awaitable<bool> authenticate_user(const AuthTarget& t) {
    const auto& endpoint = *t.endpoint;
    ssh_session session = t.session;
    switch (endpoint.auth_method) {
    case AuthMethod::password: {
        // A missing password is sent as an empty string.
        auto password = endpoint.password.value_or("");
        std::function<int()> call = [session, password] {
            return ssh_userauth_password(session, nullptr, password.c_str());
        };
        auto r = co_await run_auth(t, call, "Password authentication failed");
        co_return co_await handle_outcome(t, r);
    }
    case AuthMethod::key: {
        // A missing or empty path throws before any file is read.
        if (!endpoint.private_key_path || endpoint.private_key_path->empty())
            throw Error("Private key path is required");
        auto path = expand_home_path(*endpoint.private_key_path);
        using Key = std::shared_ptr<std::remove_pointer_t<ssh_key>>;
        auto file = co_await read_key_file(t, path);
        // Key derivation (bcrypt, Argon2) can take seconds: on this route's own
        // thread, never on the workers every session shares.
        std::optional<std::string> passphrase = endpoint.passphrase;
        // The step holds the shared key text, so the bytes stay alive until decoding finishes.
        std::function<std::optional<Key>()> decode = [path, passphrase, file]() -> std::optional<Key> {
            return Key(with_context(format("Failed to load private key: {}", path),
                                    [&] { return decode_private_key(file->data, passphrase); }));
        };
        auto loaded = co_await t.reactor->run<Key>(decode);
        Key key = loaded.take();
        std::function<int()> call = [session, key] { return ssh_userauth_publickey(session, nullptr, key.get()); };
        auto r = co_await run_auth(t, call, "Public key authentication failed");
        co_return co_await handle_outcome(t, r);
    }
    case AuthMethod::agent: {
        auto path = agent_socket_path();
        if (!path) throw Error("SSH_AUTH_SOCK is not set").wrap("Failed to connect to SSH agent (SSH_AUTH_SOCK)");
        // libssh would offer a certificate as it is; the filter shows it the certified key instead.
        // Asking the agent can block (up to its time limit): on this route's own
        // thread, never on the workers every session shares.
        std::string socket = *path;
        std::function<std::optional<std::vector<AgentIdentity>>()> ask = [socket] {
            return std::optional<std::vector<AgentIdentity>>(list_agent_identities(socket));
        };
        auto listed = co_await t.reactor->run<std::vector<AgentIdentity>>(ask);
        auto filter = std::make_shared<AgentFilter>(*path, listed.take());
        // Each identity is selected in turn and tried by a separate libssh agent call.
        for (std::size_t i = 0; i < filter->size(); ++i) {
            filter->select(i);
            std::function<int()> call = [session, filter]() {
                // A socket end is passed to libssh only when take_libssh_end returns one (fd >=
                // 0).
                if (int fd = filter->take_libssh_end(); fd >= 0) ssh_set_agent_socket(session, fd);
                return ssh_userauth_agent(session, nullptr);
            };
            std::optional<AuthResult> r;
            try {
                r = co_await run_auth(t, call, "SSH agent authentication failed");
            } catch (const Error&) {
                // One identity's failure (the agent would not sign, say) only moves on to the next.
            }
            // Success or partial success ends the loop. A denial or a thrown Error tries the next
            // identity, and once every identity has failed, the throw below reports a rejection.
            if (r && (r->code == SSH_AUTH_SUCCESS || r->code == SSH_AUTH_PARTIAL)) co_return co_await handle_outcome(t, *r);
        }
        throw Error("SSH authentication rejected by remote server");
    }
    case AuthMethod::interactive:
        co_return co_await keyboard_interactive(t);
    }
    // Reached only for an auth_method value outside the four cases above.
    throw Error("Unknown authentication type");
}

} // namespace brackwen::ssh
