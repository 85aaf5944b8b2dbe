/*
 * Authenticates the user on one SSH hop through libssh's nonblocking calls, each run on the
 * session's reactor and retried while it answers SSH_AUTH_AGAIN. authenticate_user picks password,
 * key, agent or keyboard-interactive from the profile's auth_type. The first three go through
 * run_auth and handle_outcome, and a partial success that allows interactive continues into
 * keyboard_interactive. Interactive rounds are read from libssh, checked against count and size
 * limits, filtered, and sent to the PromptAnswerer under a time limit; the answers are then
 * submitted back on the reactor. list_agent_identities speaks the agent protocol directly over its
 * Unix socket to see whether any key is offered.
 */
#include "session/ssh_auth.hpp"

#include "error.hpp"
#include "session/format.hpp"
#include "session/private_key.hpp"
#include "text.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace brackwen::session {
namespace {

// Limits on one interactive login: rounds, questions per round, and bytes of the name, the
// instruction and each prompt. Any excess throws instead of being trimmed.
constexpr std::size_t max_rounds = 8;
constexpr std::size_t max_questions = 8;
constexpr std::size_t max_name_bytes = 512;
constexpr std::size_t max_instruction_bytes = 4096;
constexpr std::size_t max_prompt_bytes = 512;

// methods is filled only when the code is not SSH_AUTH_SUCCESS, so handle_outcome can see what a
// partial success still allows.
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
    // The lambda owns copies of the session, the call and the failure text, so it stays valid for
    // as long as the reactor keeps it. nullopt means not yet done (SSH_AUTH_AGAIN), and an Error
    // thrown here carries failure_text as its context.
    std::function<std::optional<AuthResult>()> step = [session, call, failure]() mutable -> std::optional<AuthResult> {
        int rc = call();
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        if (rc == SSH_AUTH_ERROR) throw Error(ssh_get_error(session)).wrap(failure);
        AuthResult r{rc, 0};
        // The remaining methods are read right after a refusal or partial success, on the reactor
        // like the auth call itself.
        if (rc != SSH_AUTH_SUCCESS) r.methods = ssh_userauth_list(session, nullptr);
        return r;
    };
    auto outcome = co_await t.reactor->run<AuthResult>(step);
    co_return outcome.take();
}

asio::awaitable<bool> keyboard_interactive(const AuthTarget& t);

// Success, refusal or partial success of password, key and agent alike.
asio::awaitable<bool> handle_outcome(const AuthTarget& t, AuthResult r) {
    if (r.code == SSH_AUTH_SUCCESS) co_return true;
    if (r.code == SSH_AUTH_PARTIAL) {
        // A partial success goes on only when keyboard-interactive is among the remaining methods;
        // any other second method ends in an error.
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

// Name, instruction and prompts are filled only for SSH_AUTH_INFO; for any other code the round
// carries just the code, which ends keyboard_interactive's loop. A null prompt becomes empty text.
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
    // Checked first, so no exchange starts with the server when nothing could answer its
    // questions.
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
    // Each SSH_AUTH_INFO round is one set of questions; a round with zero prompts still goes to
    // the answerer and is submitted with zero answers.
    while (round.code == SSH_AUTH_INFO) {
        // With max_rounds at 8, the ninth INFO round throws before anything is shown.
        if (++rounds > max_rounds) throw Error("Too many rounds of interactive SSH authentication");
        if (round.prompts.size() > max_questions) throw Error("Too many questions in SSH prompt");
        // Sizes are checked on the raw server text, before filter_prompt_text, so filtering cannot
        // bring an oversized request under the limits.
        bool too_long = round.name.size() > max_name_bytes || round.instruction.size() > max_instruction_bytes;
        for (const auto& p : round.prompts) too_long = too_long || p.text.size() > max_prompt_bytes;
        if (too_long) throw Error("SSH authentication request is too long");
        SshAuthPromptRequest request{t.endpoint->host, t.endpoint->port, t.endpoint->username, t.hop, t.total,
                                     filter_prompt_text(round.name), filter_prompt_text(round.instruction), {}};
        for (const auto& p : round.prompts) request.prompts.push_back({filter_prompt_text(p.text), p.echo});
        std::size_t count = request.prompts.size();
        // The answerer's reply is raced against prompt_limit: no result means the time ran out, an
        // empty answer means the user cancelled, and a count that differs from the questions is
        // refused before anything reaches libssh.
        auto answered = co_await within(capture(t.answerer->answer(std::move(request))), t.prompt_limit);
        if (!answered) throw Error("SSH authentication prompt expired");
        auto answers = answered->take();
        if (!answers) throw Error("SSH authentication was cancelled");
        if (answers->size() != count) throw Error("Could not submit SSH authentication answers");
        std::function<std::optional<KbdRound>()> submit =
            [session, answers = std::move(*answers), sent = false]() mutable -> std::optional<KbdRound> {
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
                // The reply may be another INFO round, which the loop handles the same way, or the
                // final code.
                return read_round(session, rc);
            };
        auto next = co_await t.reactor->run<KbdRound>(submit);
        round = next.take();
    }
    // After the loop, any code other than success (denied, partial, and so on) counts as a
    // rejection.
    if (round.code == SSH_AUTH_SUCCESS) co_return true;
    throw Error("Interactive SSH authentication was rejected");
}

std::optional<std::string> agent_socket_path() {
    const char* value = std::getenv("SSH_AUTH_SOCK");
    // A variable that is unset, or that trims to nothing, counts as absent.
    if (!value || trim_unicode(value).empty()) return std::nullopt;
    return std::string(value);
}

} // namespace

std::vector<std::vector<std::uint8_t>> list_agent_identities(const std::string& socket_path) {
    // SOCK_CLOEXEC keeps the descriptor out of child processes; Closer closes it on every exit,
    // throws included.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Error(std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit together with its terminating NUL, which is why memcpy copies size() + 1
    // bytes.
    if (socket_path.size() >= sizeof addr.sun_path) throw Error("Agent socket path is too long");
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // Five-second send and receive timeouts stop an unresponsive agent from blocking forever; a
    // timeout shows up as a failed send or recv.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw Error(std::strerror(errno)).wrap(format("Failed to connect to SSH agent ({})", socket_path));
    try {
        const std::uint8_t request[] = {0, 0, 0, 1, 11}; // SSH2_AGENTC_REQUEST_IDENTITIES
        // MSG_NOSIGNAL makes a closed agent give an EPIPE error instead of raising SIGPIPE.
        if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) throw Error(std::strerror(errno));
        // recv may return fewer bytes than asked, so this loops until n bytes have arrived; an end
        // of stream or error throws.
        auto read_exact = [&](std::uint8_t* out, std::size_t n) {
            while (n > 0) {
                auto got = ::recv(fd, out, n, 0);
                if (got <= 0) throw Error(got == 0 ? "The agent closed the connection" : std::strerror(errno));
                out += got;
                n -= static_cast<std::size_t>(got);
            }
        };
        std::uint8_t head[4];
        read_exact(head, 4);
        // Big-endian length of the message that follows. At least 5 bytes are needed for the type
        // byte and the identity count, and more than 256 KiB is refused before anything is
        // allocated.
        std::uint32_t len = (std::uint32_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        if (len < 5 || len > 256 * 1024) throw Error("The agent sent an invalid answer");
        std::vector<std::uint8_t> body(len);
        read_exact(body.data(), len);
        // Any message type other than 12 is treated as a refusal.
        if (body[0] != 12) throw Error("The agent refused to list identities");
        std::size_t pos = 1;
        // The remaining length is checked before each read; pos never passes body.size(), so the
        // subtraction cannot wrap, and a truncated answer throws instead of reading past the end.
        auto u32 = [&]() {
            if (body.size() - pos < 4) throw Error("The agent sent an invalid answer");
            std::uint32_t v = (std::uint32_t(body[pos]) << 24) | (body[pos + 1] << 16) | (body[pos + 2] << 8) | body[pos + 3];
            pos += 4;
            return v;
        };
        auto bytes = [&]() {
            auto n = u32();
            if (body.size() - pos < n) throw Error("The agent sent an invalid answer");
            std::vector<std::uint8_t> b(body.begin() + pos, body.begin() + pos + n);
            pos += n;
            return b;
        };
        // Each identity is a key blob followed by a comment; only the blobs are kept. A count
        // larger than the body allows stops at the first bytes() that runs out of data.
        auto count = u32();
        std::vector<std::vector<std::uint8_t>> identities;
        for (std::uint32_t i = 0; i < count; ++i) {
            identities.push_back(bytes());
            bytes(); // comment
        }
        return identities;
    } catch (const Error& e) {
        // Errors raised after the connect get this one outer context; the earlier socket and
        // connect errors carry their own wording.
        throw e.wrap("Failed to list identities from SSH agent");
    }
}

asio::awaitable<bool> authenticate_user(const AuthTarget& t) {
    const auto& endpoint = *t.endpoint;
    ssh_session session = t.session;
    switch (endpoint.auth_type) {
    case AuthType::password: {
        // A profile without a password sends an empty one.
        auto password = endpoint.password.value_or("");
        std::function<int()> call = [session, password] {
            return ssh_userauth_password(session, nullptr, password.c_str());
        };
        auto r = co_await run_auth(t, call, "Password authentication failed");
        co_return co_await handle_outcome(t, r);
    }
    case AuthType::key: {
        if (!endpoint.private_key_path || endpoint.private_key_path->empty())
            throw Error("Private key path is required");
        auto path = expand_home_path(*endpoint.private_key_path);
        // The key is wrapped in a shared_ptr freed with ssh_key_free, so every copy of the call
        // lambda, including the one the reactor retries, keeps it alive, and it is freed when the
        // last copy goes.
        auto key = std::shared_ptr<std::remove_pointer_t<ssh_key>>(
            with_context(format("Failed to load private key: {}", path),
                         [&] { return load_private_key(path, endpoint.passphrase).release(); }),
            ssh_key_free);
        std::function<int()> call = [session, key] { return ssh_userauth_publickey(session, nullptr, key.get()); };
        auto r = co_await run_auth(t, call, "Public key authentication failed");
        co_return co_await handle_outcome(t, r);
    }
    case AuthType::agent: {
        // The agent is queried directly first, so an agent with no keys fails with the same
        // rejection text without ever asking the server.
        auto path = agent_socket_path();
        if (!path) throw Error("SSH_AUTH_SOCK is not set").wrap("Failed to connect to SSH agent (SSH_AUTH_SOCK)");
        auto identities = list_agent_identities(*path);
        if (identities.empty()) throw Error("SSH authentication rejected by remote server");
        auto agent_path = *path;
        // The identity-agent option is set once, on the first attempt and on the reactor; retries
        // after SSH_AUTH_AGAIN only repeat ssh_userauth_agent.
        std::function<int()> call = [session, agent_path, set = false]() mutable {
            if (!set) {
                set = true;
                ssh_options_set(session, SSH_OPTIONS_IDENTITY_AGENT, agent_path.c_str());
            }
            return ssh_userauth_agent(session, nullptr);
        };
        auto r = co_await run_auth(t, call, "SSH agent authentication failed");
        co_return co_await handle_outcome(t, r);
    }
    case AuthType::interactive:
        co_return co_await keyboard_interactive(t);
    }
    // Reached only for an auth_type value outside the enum; every case above returns or throws.
    throw Error("Unknown authentication type");
}

} // namespace brackwen::session
