/*
 * Runs the SSH connect route end to end against real sshd servers: every authentication kind,
 * multi-hop jump routes, and how a live route ends when its link is cut or goes quiet. Each test
 * builds profiles with the fixture's endpoint helper and pins each server's host key in the
 * in-memory trust table. It then checks either the returned connection or the exact error text,
 * which carries an "SSH hop i/n (host:port)" prefix. Tests that must break a link put a TcpRelay
 * between two parties and cut or pause it. Agent tests override SSH_AUTH_SOCK through a scoped
 * guard that restores it when the test ends.
 */
#include "peers/relay.hpp"
#include "ssh/ssh_test_support.hpp"

#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace brackwen::test {
namespace {

// Groups the authentication tests; all setup comes from SshFixture.
class SshAuth : public SshFixture {};

// Table-driven. Each case makes one connect with one credential setting. An empty error means the
// connect must succeed; otherwise the message must equal the hop prefix plus the case's text.
TEST_F(SshAuth, EveryKindSucceedsAndFailsWithItsText) {
    auto keys = dir_.path() / "keys";
    std::filesystem::create_directories(keys);
    auto plain = make_key(keys, "plain");
    auto rsa = make_key(keys, "rsa", "rsa");
    // Encrypted with the passphrase that the "key with passphrase" case supplies. "stranger" is
    // made but left out of authorized_keys, so the server refuses it.
    auto locked = make_key(keys, "locked", "ed25519", "open sesame");
    auto stranger = make_key(keys, "stranger");
    // Only plain, rsa and locked are authorized. The password cases expect "secret" to be accepted
    // and "nope" to be refused.
    Sshd server(dir_.path() / "s", {.keyboard_interactive = true, .authorized_keys = {plain, rsa, locked}});
    // Without the pin the connect would stop at a host-key challenge instead of reaching
    // authentication.
    pin(server);

    struct Case {
        const char* name;
        AuthType auth;
        std::optional<std::string> password;
        std::optional<std::string> key;
        std::optional<std::string> passphrase;
        std::string error; // empty: succeeds
        bool on_route = false; // read on the route's own thread, not on the blocking pool
    };
    // Never created, so opening it gives the "No such file or directory" case.
    std::string missing = (keys / "missing").string();
    // Nobody ever writes to it: opening it for reading the usual way waits for good.
    std::string fifo = (keys / "fifo").string();
    // The FIFO case expects "Not a regular file". It can only pass, rather than hang, if the file
    // type is refused before a blocking open.
    run_command("mkfifo " + shell_quote(fifo));
    // Each error is the text after `prefix`. The file and passphrase errors embed the key path
    // they were given.
    std::vector<Case> cases = {
        {"password", AuthType::password, "secret", {}, {}, ""},
        {"wrong password", AuthType::password, "nope", {}, {}, "SSH authentication rejected by remote server"},
        {"key", AuthType::key, {}, plain.string(), {}, ""},
        {"rsa key", AuthType::key, {}, rsa.string(), {}, ""},
        {"key with passphrase", AuthType::key, {}, locked.string(), "open sesame", ""},
        {"wrong passphrase", AuthType::key, {}, locked.string(), "wrong",
         "Failed to load private key: " + locked.string() + ": The passphrase is wrong"},
        {"missing passphrase", AuthType::key, {}, locked.string(), {},
         "Failed to load private key: " + locked.string() + ": The key is encrypted and no passphrase was given"},
        {"unreadable key", AuthType::key, {}, missing, {},
         "Failed to load private key: " + missing + ": No such file or directory"},
        {"key path is a folder", AuthType::key, {}, keys.string(), {},
         "Failed to load private key: " + keys.string() + ": Is a directory"},
        {"key path is a FIFO", AuthType::key, {}, fifo, {}, "Failed to load private key: " + fifo + ": Not a regular file"},
        {"key path is a device", AuthType::key, {}, "/dev/zero", {},
         "Failed to load private key: /dev/zero: Not a regular file"},
        {"no key path", AuthType::key, {}, "", {}, "Private key path is required"},
        {"key not authorized", AuthType::key, {}, stranger.string(), {}, "SSH authentication rejected by remote server"},
    };
    auto prefix = "SSH hop 1/1 (127.0.0.1:" + std::to_string(server.port()) + "): SSH authentication failed: ";
    // Key files are read on the blocking pool, or on the route's own thread when there is none.
    std::vector<Case> on_route = {cases[2], cases[7], cases[9], cases[10]};
    // Indices 2, 7, 9 and 10 are "key", "unreadable key", "key path is a FIFO" and "key path is a
    // device". They are repeated with the flag set and appended after every pool case.
    for (auto& c : on_route) c.on_route = true;
    cases.insert(cases.end(), on_route.begin(), on_route.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.on_route ? ", on the route's thread" : ""));
        // Emptying the executor leaves no blocking pool, so key files are read on the route's
        // thread. Nothing restores it, which is why these cases run last.
        if (c.on_route) context_.file_executor = {};
        auto p = endpoint(server, c.auth);
        // Overwrites the endpoint's default "secret", so key cases carry no password at all.
        p.password = c.password;
        p.private_key_path = c.key;
        p.passphrase = c.passphrase;
        auto r = connect(p);
        if (c.error.empty()) {
            // full_chain shows the nested causes of an unexpected failure.
            if (auto* e = std::get_if<Error>(&r)) ADD_FAILURE() << e->full_chain();
        } else if (auto* e = std::get_if<Error>(&r)) {
            EXPECT_EQ(e->message(), prefix + c.error);
        } else {
            ADD_FAILURE() << "connected";
        }
    }
}

// Points SSH_AUTH_SOCK somewhere for one test.
class AgentSocketVariable {
public:
    // Records whether the variable was set, and its value, so the destructor can put it back
    // exactly.
    AgentSocketVariable() {
        if (const char* v = std::getenv("SSH_AUTH_SOCK")) saved_ = v;
    }
    // Unsets the variable if it was absent at construction, so later tests see the environment
    // they started with.
    ~AgentSocketVariable() {
        if (saved_)
            ::setenv("SSH_AUTH_SOCK", saved_->c_str(), 1);
        else
            ::unsetenv("SSH_AUTH_SOCK");
    }
    void set(const std::string& value) { ::setenv("SSH_AUTH_SOCK", value.c_str(), 1); }

private:
    // nullopt means SSH_AUTH_SOCK was unset when the guard was made.
    std::optional<std::string> saved_;
};

// Uses one agent in three steps. With no identities the server rejects the agent. After adding the
// key the connect succeeds. Pointing at a socket that does not exist gives an agent connection
// error naming the path.
TEST_F(SshAuth, AgentIdentitiesAndAbsentAgent) {
    // Fails rather than skips when ssh-agent is absent.
    ASSERT_TRUE(have_program("/usr/bin/ssh-agent")) << "ssh-agent is not installed";
    auto key = make_key(dir_.path(), "agent_key");
    Sshd server(dir_.path() / "s", {.authorized_keys = {key}});
    pin(server);
    SshAgent agent(dir_.path());
    auto prefix = "SSH hop 1/1 (127.0.0.1:" + std::to_string(server.port()) + "): SSH authentication failed: ";
    // SSH_AUTH_SOCK stays overridden from here and reverts when `variable` leaves scope.
    AgentSocketVariable variable;

    variable.set(agent.socket());
    auto e = connect_error(endpoint(server, AuthType::agent));
    EXPECT_EQ(e.message(), prefix + "SSH authentication rejected by remote server"); // no identities yet
    agent.add(key);
    EXPECT_TRUE(connect_ok(endpoint(server, AuthType::agent)));

    // Nothing ever listens on this path.
    auto gone = (dir_.path() / "no-agent.sock").string();
    variable.set(gone);
    e = connect_error(endpoint(server, AuthType::agent));
    EXPECT_EQ(e.message(), prefix + "Failed to connect to SSH agent (" + gone + "): No such file or directory");
}

// The server trusts the keys but not the CA: only the certified keys, offered plain, can log in.
TEST_F(SshAuth, AgentCertificatesAreOfferedAsTheirPlainKeys) {
    ASSERT_TRUE(have_program("/usr/bin/ssh-agent")) << "ssh-agent is not installed";
    // Only used to sign certificates; the server is never told about it.
    auto ca = make_key(dir_.path(), "untrusted_ca");
    auto stranger = make_key(dir_.path(), "stranger");
    auto ed = make_key(dir_.path(), "ed");
    auto rsa = make_key(dir_.path(), "rsa", "rsa");
    // ssh-keygen -s writes a "-cert.pub" beside each public key, with the current user as
    // principal.
    for (const auto& key : {ed, rsa})
        run_command("ssh-keygen -q -s " + shell_quote(ca.string()) + " -I user -n " + shell_quote(current_user()) +
                    " " + shell_quote(key.string() + ".pub"));
    // Only ed and rsa are authorized, so a login succeeds only if one of them is offered as a
    // plain key.
    Sshd server(dir_.path() / "s", {.authorized_keys = {ed, rsa}});
    pin(server);
    AgentSocketVariable variable;

    struct Case {
        const char* name;
        std::vector<std::filesystem::path> plain;        // added as plain keys, first
        std::vector<std::filesystem::path> certificates; // added as certificates only
        // The key whose fingerprint must appear in the server's acceptance line.
        std::filesystem::path accepted;
    };
    std::vector<Case> cases = {
        {"ed25519 certificate after a refused key", {stranger}, {ed}, ed},
        {"rsa certificate", {}, {rsa}, rsa},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own agent directory: "agent0", then "agent1".
        auto agent_dir = dir_.path() / ("agent" + std::to_string(n++));
        std::filesystem::create_directories(agent_dir);
        SshAgent agent(agent_dir);
        for (const auto& k : c.plain) agent.add(k);
        for (const auto& k : c.certificates) agent.add_certificate_only(k);
        variable.set(agent.socket());
        EXPECT_TRUE(connect_ok(endpoint(server, AuthType::agent)));
        // ssh-keygen -l prints the SHA256 fingerprint. "SHA256:" plus 43 base64 characters is 50
        // characters, which the substr keeps.
        auto fingerprint = run_command("ssh-keygen -l -E sha256 -f " + shell_quote(c.accepted.string() + ".pub"));
        fingerprint = fingerprint.substr(fingerprint.find("SHA256:"), 50);
        // sshd's monitor writes the line after the client already has its answer.
        auto accepted = "Accepted publickey for " + current_user();
        // Re-reads the log every 20 ms for up to 10 s until the acceptance line appears.
        auto log = server.log();
        for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             log.find(accepted) == std::string::npos && std::chrono::steady_clock::now() < give_up;
             log = server.log())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_NE(log.find(accepted), std::string::npos) << log;
        EXPECT_NE(log.find(fingerprint), std::string::npos) << log;
        // An "Accepted certificate" line would mean a certificate was used rather than the plain
        // key.
        EXPECT_EQ(log.find("Accepted certificate"), std::string::npos) << log;
    }
}

// The server runs two PAM rounds after the keyboard-interactive start. The answerer sees each
// round with its hop and port.
TEST_F(SshAuth, KeyboardInteractiveRoundsReachTheAnswerer) {
    Sshd server(dir_.path() / "s", {.keyboard_interactive = true, .pam_rounds = 2});
    pin(server);
    // Two rounds answered "secret", then an empty list for a closing round with no prompts.
    auto answerer = std::make_shared<ScriptedAnswerer>(std::vector<std::vector<std::string>>{{"secret"}, {"secret"}, {}});
    context_.answerer = answerer;
    ASSERT_TRUE(connect_ok(endpoint(server, AuthType::interactive)));
    auto seen = answerer->seen();
    // Only the first round's shape is checked. ">=" allows for an extra round without prompts.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].prompts.size(), 1u);
    // A password prompt must not echo.
    EXPECT_FALSE(seen[0].prompts[0].echo);
    EXPECT_EQ(seen[0].hop, 1u);
    EXPECT_EQ(seen[0].port, server.port());

    auto prefix = "SSH hop 1/1 (127.0.0.1:" + std::to_string(server.port()) + "): SSH authentication failed: ";
    // An empty script answers the first round with nullopt, which surfaces as cancellation.
    context_.answerer = std::make_shared<ScriptedAnswerer>(std::vector<std::vector<std::string>>{});
    EXPECT_EQ(connect_error(endpoint(server, AuthType::interactive)).message(), prefix + "SSH authentication was cancelled");
    // With no answerer at all the route fails with its own message instead of cancelling.
    context_.answerer = nullptr;
    EXPECT_EQ(connect_error(endpoint(server, AuthType::interactive)).message(),
              prefix + "SSH interactive authentication needs an open Brackwen window");
}

// "both" requires a key and then keyboard-interactive, while "unsupported" requires a key and then
// a password. After a partial key success only keyboard-interactive may continue.
TEST_F(SshAuth, PartialSuccessContinuesOnlyWithKeyboardInteractive) {
    auto key = make_key(dir_.path(), "k");
    Sshd both(dir_.path() / "a", {.keyboard_interactive = true,
                                  .authentication_methods = "publickey,keyboard-interactive",
                                  .authorized_keys = {key}});
    Sshd unsupported(dir_.path() / "b", {.authentication_methods = "publickey,password", .authorized_keys = {key}});
    pin(both);
    pin(unsupported);
    // Supplies "secret" for the keyboard-interactive step that follows the accepted key.
    context_.answerer = std::make_shared<ScriptedAnswerer>(std::vector<std::vector<std::string>>{{"secret"}, {}});
    auto p = endpoint(both, AuthType::key);
    p.private_key_path = key.string();
    EXPECT_TRUE(connect_ok(p));
    if (have_program("/usr/bin/ssh-agent")) { // the agent's key is accepted partially too
        SshAgent agent(dir_.path());
        agent.add(key);
        AgentSocketVariable variable;
        variable.set(agent.socket());
        // A fresh answerer, because the previous one has used up its script.
        context_.answerer = std::make_shared<ScriptedAnswerer>(std::vector<std::vector<std::string>>{{"secret"}, {}});
        EXPECT_TRUE(connect_ok(endpoint(both, AuthType::agent)));
    }
    // q still carries the endpoint's password "secret", yet the route fails: a password second
    // step is not taken.
    auto q = endpoint(unsupported, AuthType::key);
    q.private_key_path = key.string();
    EXPECT_EQ(connect_error(q).message(),
              "SSH hop 1/1 (127.0.0.1:" + std::to_string(unsupported.port()) +
                  "): SSH authentication failed: SSH server requires an additional authentication method Brackwen "
                  "does not support");
}

class SshJump : public SshFixture {};

// The first hop announces dns and tcp. Later hops announce "tunnel" instead, since they are
// reached through the previous hop. That gives 6 + 5 + 5 = 16 events in order.
TEST_F(SshJump, ThreeHopRouteAnnouncesEveryHopInOrder) {
    Sshd a(dir_.path() / "a"), b(dir_.path() / "b"), c(dir_.path() / "c");
    // Every hop is pinned, so no host-key challenge interrupts the route.
    for (auto* s : {&a, &b, &c}) pin(*s);
    auto route = endpoint(c);
    // Jump hosts are dialled in list order: a is hop 1, b is hop 2, and the target c is hop 3.
    route.jump_hosts = {endpoint(a), endpoint(b)};
    auto conn = connect_ok(route);
    ASSERT_TRUE(conn);
    auto at = [](const Sshd& s) { return " 127.0.0.1:" + std::to_string(s.port()); };
    std::vector<std::string> expected = {
        "dns 1/3" + at(a),       "tcp 1/3" + at(a),    "handshake 1/3" + at(a), "hostKey 1/3" + at(a),
        "authentication 1/3" + at(a), "authenticated 1/3" + at(a),
        "tunnel 2/3" + at(b),    "handshake 2/3" + at(b), "hostKey 2/3" + at(b), "authentication 2/3" + at(b),
        "authenticated 2/3" + at(b),
        "tunnel 3/3" + at(c),    "handshake 3/3" + at(c), "hostKey 3/3" + at(c), "authentication 3/3" + at(c),
        "authenticated 3/3" + at(c),
    };
    EXPECT_EQ(recorded_->texts(), expected);
}

// With b unpinned, the error is a JSON host-key challenge naming b's host:port as hop 2 of 3.
// After pinning b and stopping c, hop 3's tunnel through b fails.
TEST_F(SshJump, UnknownKeyOnTheMiddleHopIsItsChallengeAndRefusedTunnelIsNotTransient) {
    Sshd a(dir_.path() / "a"), b(dir_.path() / "b"), c(dir_.path() / "c");
    pin(a);
    pin(c);
    auto route = endpoint(c);
    route.jump_hosts = {endpoint(a), endpoint(b)};
    auto e = connect_error(route);
    EXPECT_TRUE(e.message().starts_with("HOST_KEY_CHALLENGE:{\"status\":\"unknown\",\"hostPort\":\"127.0.0.1:" +
                                        std::to_string(b.port()) + "\""))
        << e.message();
    EXPECT_TRUE(e.message().ends_with("\"hop\":2,\"total\":3}"));

    pin(b);
    // Saved before stopping, because the expected message names this port.
    auto closed_port = c.port();
    c.stop();
    e = connect_error(route);
    EXPECT_TRUE(e.message().starts_with("SSH hop 3/3 (127.0.0.1:" + std::to_string(closed_port) +
                                        "): Connection from the previous SSH hop failed: "))
        << e.message();
    // A refused tunnel is not flagged transient_connect.
    EXPECT_FALSE(e.is(ErrorKind::transient_connect));
}

class SshTransport : public SshFixture {
protected:
    // The recorded reason once the route has ended within 5 s; nothing if it still runs.
    std::optional<ssh::DisconnectReason> ended(const ssh::SshConnection& conn) {
        // 100 polls of 50 ms each give up after 5 s.
        for (int i = 0; i < 100 && conn.alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (conn.alive()) return std::nullopt;
        // Copies the reason out of the slot the fixture installed in context_.
        return context_.disconnect_slot->clone();
    }
    // `server` reached through `relay`, its key trusted there.
    storage::ConnectionProfile through(const Sshd& server, const TcpRelay& relay) {
        auto p = endpoint(server);
        // The profile dials the relay's port while the server behind it presents its own host key.
        p.port = relay.port();
        // Trust is keyed by the address dialled, so the server's key is pinned under the relay's
        // host:port.
        trust_->trust_host_key("127.0.0.1:" + std::to_string(relay.port()), "ssh-ed25519", server.host_fingerprint());
        return p;
    }
};

// The relay sits between the client and jump host a. Cutting it must end the route with hop 1/2
// named and the reason marked transient.
TEST_F(SshTransport, CutRelayRecordsTheHopLabelledReason) {
    Sshd a(dir_.path() / "a"), b(dir_.path() / "b");
    pin(a);
    pin(b);
    TcpRelay relay(a.port());
    auto route = endpoint(b);
    route.jump_hosts = {through(a, relay)};
    auto conn = connect_ok(route);
    ASSERT_TRUE(conn);
    relay.cut();
    auto reason = ended(*conn);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->message, "SSH hop 1/2: SSH transport was interrupted");
    EXPECT_TRUE(reason->transient);
}

// libssh closes the socket it was handed when its transport fails. The
// number is free from then on: a descriptor opened meanwhile under it must
// survive the route's end.
TEST_F(SshTransport, ARouteEndedByItsTransportClosesNoDescriptorButItsOwn) {
    Sshd a(dir_.path() / "a");
    TcpRelay relay(a.port());
    auto conn = connect_ok(through(a, relay));
    ASSERT_TRUE(conn);
    relay.cut();
    ASSERT_TRUE(ended(*conn));
    // Pairs each descriptor with its identity, so a number that is closed and reopened shows up as
    // changed.
    std::vector<std::pair<int, std::optional<FileIdentity>>> opened;
    // Eight pipes open sixteen descriptors. These take the lowest free numbers, which include any
    // the failed transport released.
    for (int i = 0; i < 8; ++i) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        for (int fd : ends) opened.emplace_back(fd, file_identity(fd));
    }
    // Releasing the connection ends the route. join_all waits for its thread, so any close it
    // would make has happened before the checks.
    conn.reset();
    ASSERT_TRUE(ssh::SshReactor::join_all(std::chrono::seconds(10)));
    for (const auto& [fd, identity] : opened) {
        EXPECT_EQ(file_identity(fd), identity) << "descriptor " << fd << " was closed by the route";
        ::close(fd);
    }
}

// The relay sits between jump host a and target b, so cutting it breaks only the inner hop.
TEST_F(SshTransport, TargetBehindAJumpHostGoneEndsTheRouteAtOnce) {
    Sshd a(dir_.path() / "a"), b(dir_.path() / "b");
    pin(a);
    TcpRelay relay(b.port()); // between the jump host and the target
    // Pinned under the relay's address, since that is where hop 2 is dialled through a.
    trust_->trust_host_key("127.0.0.1:" + std::to_string(relay.port()), "ssh-ed25519", b.host_fingerprint());
    auto target = endpoint(b);
    target.port = relay.port();
    auto route = target;
    route.jump_hosts = {endpoint(a)};
    auto conn = connect_ok(route);
    ASSERT_TRUE(conn);
    relay.cut();
    // Far sooner than keepalive (15 s, five silent ticks) would tell.
    auto reason = ended(*conn);
    ASSERT_TRUE(reason);
    // The reason must name hop 2, the inner hop that lost its link.
    EXPECT_TRUE(reason->message.starts_with("SSH hop 2/2: ")) << reason->message;
}

TEST_F(SshTransport, SilentServerFailsByKeepalive) {
    Sshd a(dir_.path() / "a");
    TcpRelay relay(a.port());
    auto p = through(a, relay);
    // Keepalive ticks of 250 ms; the handshake keeps a limit of a minute, which a loaded machine needs.
    context_.limits.preference_second = std::chrono::milliseconds(250);
    context_.preferences.keepalive_seconds = 1;
    context_.preferences.connect_timeout_seconds = 240;
    auto conn = connect_ok(p);
    ASSERT_TRUE(conn);
    // 2 s is eight ticks. The route stays alive only because each keepalive is answered.
    std::this_thread::sleep_for(std::chrono::seconds(2)); // answered keepalives keep it up past five ticks
    EXPECT_TRUE(conn->alive());
    // Unlike cut, pause leaves the link open but silent, so only keepalive can notice.
    relay.pause();
    auto reason = ended(*conn);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->message, "SSH hop 1/1: SSH keepalive timed out waiting for the server");
}

} // namespace
} // namespace brackwen::test
