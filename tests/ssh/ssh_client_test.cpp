/*
 * Checks SSH routes before and during connect: how a route is refused and in which order, how hops
 * are labelled and keyed, how disconnects and server prompts are turned into text, then real
 * connects against test sshd servers through SshFixture. The fixture's recorded_ collects stage
 * texts, trust_ holds the pinned host keys, and context_ carries the preferences and limits that
 * each connect reads. Connect cases pass through connect_ok or connect_error, which either yield a
 * live connection or the Error that the connect raised.
 */
#include "core/text.hpp"
#include "ssh/ssh_test_support.hpp"
#include "support/loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace brackwen::test {
namespace {

using namespace std::chrono_literals;

// Ends each stage with a newline, so a failed EXPECT_EQ prints one stage per line; an empty vector
// gives an empty string.
std::string stage_list(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s + "\n";
    return out;
}

TEST(SshRoute, CheckRouteRefusesInOrder) {
    // Defaults make a hop that passes every check ("h", 22, "u"); each case below spoils one field
    // of one hop.
    auto hop = [](std::string host = "h", std::uint16_t port = 22, std::string user = "u") {
        storage::ConnectionProfile p;
        p.host = host;
        p.port = port;
        p.username = user;
        return p;
    };
    struct Case {
        const char* name;
        storage::ConnectionRoute route;
        const char* error;
    };
    // Nine jump hosts is one over the limit named in the error text; eight, just below, is the
    // boundary that must pass.
    auto nine = hop();
    nine.jump_hosts.assign(9, hop());
    auto eight = hop();
    eight.jump_hosts.assign(8, hop());
    // The jump host has both a blank host and its own jump list; the expected error is the nested
    // one, so nesting is refused first.
    auto nested = hop();
    nested.jump_hosts = {hop("   ")};
    nested.jump_hosts[0].jump_hosts = {hop()};
    auto ftp = hop();
    ftp.jump_hosts = {hop()};
    ftp.jump_hosts[0].protocol = HostProtocol::ftp;
    auto blank = hop("   ");
    auto port0 = hop("h", 0);
    auto nouser = hop("h", 22, " ");
    auto ftp_target = hop();
    ftp_target.protocol = HostProtocol::ftp;
    // The jump hop has port 0 and the target is FTP; the field error wins, so the earlier hop is
    // refused before the later one is looked at.
    auto blank_before_ftp = ftp_target;
    blank_before_ftp.jump_hosts = {hop("h", 0)};
    // Here the second jump host is FTP and the target's host is blank; the protocol error wins
    // because that jump hop comes before the target.
    auto ftp_before_blank = hop(" ");
    ftp_before_blank.jump_hosts = {hop(), hop()};
    ftp_before_blank.jump_hosts[1].protocol = HostProtocol::ftp;
    std::vector<Case> cases = {
        {"nine jump hosts", nine, "SSH route supports up to 8 jump hosts"},
        {"eight jump hosts", eight, nullptr},
        {"nested jump list beats a blank host", nested, "SSH jump hosts must be resolved before connecting"},
        {"ftp jump host", ftp, "SSH route requires an SSH profile at every hop"},
        {"ftp target", ftp_target, "SSH route requires an SSH profile at every hop"},
        {"an earlier hop's port beats a later hop's protocol", blank_before_ftp,
         "SSH route requires a host, port and username at every hop"},
        {"an earlier hop's protocol beats a later hop's host", ftp_before_blank,
         "SSH route requires an SSH profile at every hop"},
        {"blank host", blank, "SSH route requires a host, port and username at every hop"},
        {"port zero", port0, "SSH route requires a host, port and username at every hop"},
        {"blank user", nouser, "SSH route requires a host, port and username at every hop"},
    };
    // Made into the SSH room's route as every connect makes it, then checked
    // where every connect is checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null error marks a route that must be accepted.
        if (!c.error) {
            EXPECT_NO_THROW(ssh::check_route(session::to_ssh_route(c.route)));
            continue;
        }
        // Only Error is caught, so any other exception propagates and fails the test; the message
        // must match exactly.
        try {
            ssh::check_route(session::to_ssh_route(c.route));
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

TEST(SshRoute, LabelsAndTrustedKeysOfBracketedHosts) {
    ssh::SshEndpoint p;
    p.port = 22;
    // A bracketed IPv6 host keeps a single pair of brackets in the label, while the trust key
    // drops them: "fe80::1:22".
    p.host = "[fe80::1]";
    EXPECT_EQ(ssh::hop_label(1, 1, p), "SSH hop 1/1 ([fe80::1]:22)");
    EXPECT_EQ(ssh::host_port_key(p), "fe80::1:22");
    // A bare IPv6 host gains brackets in the label, so the label does not depend on how the host
    // was written.
    p.host = "fe80::1";
    EXPECT_EQ(ssh::hop_label(1, 1, p), "SSH hop 1/1 ([fe80::1]:22)");
    p.host = "example.org";
    p.port = 2222;
    EXPECT_EQ(ssh::hop_label(2, 3, p), "SSH hop 2/3 (example.org:2222)");
    // A lone opening bracket with no closing one is left as it is.
    EXPECT_EQ(host_without_brackets("[x"), "[x");
}

TEST(SshRoute, DisconnectReasonTexts) {
    struct Case {
        std::string error;
        bool keepalive;
        std::string message;
        bool transient;
    };
    // Each case gives the library's error text, whether the keepalive timed out, the expected
    // message and whether it is transient. Code 11 becomes ByApplication and stays transient; code
    // 2 becomes ProtocolError and is not. Control bytes are stripped, so "\x1b[31m" leaves "[31m",
    // and a reason made only of control bytes is dropped together with its colon.
    std::vector<Case> cases = {
        {"Received SSH_MSG_DISCONNECT: 11:bye", false, "SSH hop 1/2: Server disconnected (ByApplication): bye", true},
        {"Received SSH_MSG_DISCONNECT: 11:\x01\x1b", false, "SSH hop 1/2: Server disconnected (ByApplication)", true},
        {"Received SSH_MSG_DISCONNECT: 2:bad \x1b[31mpacket", false,
         "SSH hop 1/2: Server disconnected (ProtocolError): bad [31mpacket", false},
        {"Socket error: disconnected", false, "SSH hop 1/2: SSH transport was interrupted", true},
        {"", true, "SSH hop 1/2: SSH keepalive timed out waiting for the server", true},
    };
    for (const auto& c : cases) {
        auto r = ssh::disconnect_reason_text(1, 2, c.error, c.keepalive);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.transient, c.transient) << c.message;
    }
}

TEST(SshRoute, PromptTextFilter) {
    // CRLF becomes LF; ESC, DEL and the two-byte C1 character are removed, while tab and valid
    // UTF-8 such as é are kept.
    EXPECT_EQ(filter_prompt_text("Password:\r\n"), "Password:\n");
    EXPECT_EQ(filter_prompt_text("a\x1b[1mb\tc\x7f\xc2\x9b" "d\xc3\xa9"), "a[1mb\tcd\xc3\xa9");
}

class SshConnect : public SshFixture {};

TEST_F(SshConnect, DirectPasswordLoginAnnouncesEveryStage) {
    Sshd server(dir_.path() / "s1");
    pin(server);
    auto conn = connect_ok(endpoint(server));
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->alive());
    auto p = std::to_string(server.port());
    // One hop announces six stages in order, each tagged with hop 1/1 and the resolved address.
    EXPECT_EQ(stage_list(recorded_->texts()),
              stage_list({"dns 1/1 127.0.0.1:" + p, "tcp 1/1 127.0.0.1:" + p, "handshake 1/1 127.0.0.1:" + p,
                          "hostKey 1/1 127.0.0.1:" + p, "authentication 1/1 127.0.0.1:" + p,
                          "authenticated 1/1 127.0.0.1:" + p}));
}

TEST_F(SshConnect, UnknownKeyIsChallengedAndTrustingItLetsTheNextConnectThrough) {
    Sshd server(dir_.path() / "s1");
    // With nothing pinned, the connect stops with a challenge carrying the JSON the caller needs
    // in order to decide.
    auto e = connect_error(endpoint(server));
    EXPECT_TRUE(e.is(ErrorKind::host_key_challenge));
    auto host_port = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(e.message(), "HOST_KEY_CHALLENGE:{\"status\":\"unknown\",\"hostPort\":\"" + host_port +
                               "\",\"algorithm\":\"ssh-ed25519\",\"fingerprint\":\"" + server.host_fingerprint() +
                               "\",\"expectedFingerprint\":null,\"hop\":1,\"total\":1}");
    // The decision comes before any credential leaves the client.
    EXPECT_EQ(server.log().find("password for"), std::string::npos) << server.log();
    EXPECT_TRUE(trust_->pins().empty());

    // Pinning the reported fingerprint is enough for the next connect to pass without another
    // challenge.
    trust_->trust_host_key(host_port, "ssh-ed25519", server.host_fingerprint());
    EXPECT_TRUE(connect_ok(endpoint(server)));
}

TEST_F(SshConnect, ChangedKeyAnswersMismatchWithThePinnedFingerprint) {
    Sshd server(dir_.path() / "s1");
    pin(server);
    auto old = server.host_fingerprint();
    // After the key changes, the challenge says mismatch and names the old pin as
    // expectedFingerprint.
    server.restart_with_new_host_key();
    auto e = connect_error(endpoint(server));
    EXPECT_EQ(e.message(), "HOST_KEY_CHALLENGE:{\"status\":\"mismatch\",\"hostPort\":\"127.0.0.1:" +
                               std::to_string(server.port()) + "\",\"algorithm\":\"ssh-ed25519\",\"fingerprint\":\"" +
                               server.host_fingerprint() + "\",\"expectedFingerprint\":\"" + old +
                               "\",\"hop\":1,\"total\":1}");
    EXPECT_EQ(server.log().find("password for"), std::string::npos);
}

TEST_F(SshConnect, KnownHostsEntryIsPinnedAndAChangedOneIsAMismatch) {
    Sshd server(dir_.path() / "s1");
    // A known_hosts line in the test directory is accepted and copied into trust_ as a pin.
    std::ofstream(dir_.path() / "known_hosts") << server.known_hosts_line();
    ASSERT_TRUE(connect_ok(endpoint(server)));
    auto host_port = "127.0.0.1:" + std::to_string(server.port());
    auto pins = trust_->pins();
    ASSERT_EQ(pins.count(host_port), 1u);
    EXPECT_EQ(pins[host_port].fingerprint, server.host_fingerprint());
    EXPECT_EQ(pins[host_port].algorithm, "ssh-ed25519");

    // With the pin gone, the stale known_hosts line is a conflict.
    MemoryTrust fresh;
    // An empty trust store, so only the stale known_hosts line remembers the old key.
    context_.trust = std::make_shared<MemoryTrust>();
    server.restart_with_new_host_key();
    auto e = connect_error(endpoint(server));
    EXPECT_NE(e.message().find("\"status\":\"mismatch\""), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("\"expectedFingerprint\":\"~/.ssh/known_hosts entry\""), std::string::npos);
}

TEST_F(SshConnect, FirstHopNetworkFailures) {
    // The Sshd temporary ends with this statement, and the test expects its port to refuse
    // connections.
    auto refused = endpoint(Sshd(dir_.path() / "gone"));
    auto e = connect_error(refused);
    EXPECT_EQ(e.message(), "SSH hop 1/1 (127.0.0.1:" + std::to_string(refused.port) +
                               "): TCP connection failed: Connection refused");
    EXPECT_TRUE(e.is(ErrorKind::transient_connect));

    auto unresolvable = refused;
    unresolvable.host = "no-such-host.invalid";
    e = connect_error(unresolvable);
    EXPECT_TRUE(e.message().starts_with("SSH hop 1/1 (no-such-host.invalid:" + std::to_string(refused.port) +
                                        "): DNS resolution failed: "))
        << e.message();
    // Unlike a refused TCP connection, a DNS failure is not treated as transient.
    EXPECT_FALSE(e.is(ErrorKind::transient_connect));

    auto nine = refused;
    nine.jump_hosts.assign(9, refused);
    e = connect_error(nine);
    EXPECT_EQ(e.message(), "SSH route supports up to 8 jump hosts");
    // Three stages: dns and tcp from the refused connect, plus dns from the unresolvable one; the
    // nine-hop route is refused before any stage is announced.
    EXPECT_EQ(recorded_->texts().size(), 3u) << stage_list(recorded_->texts()); // nothing for the refused route
}

// A loopback listener that never accepts. Silent, it takes connections into
// its queue and says nothing; full (backlog 0 and one connection queued), it
// drops every further SYN, so a connect waits, and so does sshd's forwarded open.
class IdleListener {
public:
    enum Kind { silent, full };
    explicit IdleListener(Kind kind) {
        // A full listener uses backlog 0 and one queued filler connection, so later SYNs are
        // dropped; a silent listener queues up to 8.
        fd_ = brackwen::testing::listen_loopback(kind == full ? 0 : 8, port_);
        if (fd_ < 0) throw std::runtime_error("idle listener");
        if (kind == full) {
            filler_ = brackwen::testing::connect_loopback(port_);
            if (filler_ < 0) throw std::runtime_error("filler");
        }
    }
    ~IdleListener() {
        if (filler_ >= 0) ::close(filler_);
        ::close(fd_);
    }
    IdleListener(const IdleListener&) = delete;
    IdleListener& operator=(const IdleListener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

// Each stage's own limit, with the limit's unit shortened: the stalled
// stage answers its timed-out text, transient on the first hop's network
// stages only.
TEST_F(SshConnect, EveryStageAnswersItsOwnTimeOut) {
    Sshd jump(dir_.path() / "jump");
    pin(jump);
    IdleListener silent(IdleListener::silent), full(IdleListener::full);
    using Results = asio::ip::tcp::resolver::results_type;
    // Waits an hour on a timer, so only the resolve limit can end this stage.
    auto never_answers = [](std::string, std::uint16_t) -> asio::awaitable<Results> {
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(asio::use_awaitable);
        co_return Results{};
    };
    // Empty results answer at once and give the no-addresses failure, which is not transient.
    auto finds_nothing = [](std::string, std::uint16_t) -> asio::awaitable<Results> { co_return Results{}; };
    // The cases past name resolution answer it at once: the system resolver
    // runs on a thread of its own that a loaded machine may start later than
    // the short limits here, and the stage under test is a later one.
    auto at_once = [](std::string host, std::uint16_t port) -> asio::awaitable<Results> {
        co_return Results::create(asio::ip::tcp::endpoint(asio::ip::make_address(host), port), host,
                                  std::to_string(port));
    };
    auto behind_jump = [&](std::uint16_t port) {
        auto route = endpoint(port);
        route.jump_hosts = {endpoint(jump)};
        return route;
    };
    auto named = endpoint(22);
    named.host = "stuck.example";
    auto label = [](std::string hop, std::uint16_t port) {
        return "SSH hop " + hop + " (127.0.0.1:" + std::to_string(port) + "): ";
    };
    struct Case {
        const char* name;
        storage::ConnectionRoute route;
        std::function<asio::awaitable<Results>(std::string, std::uint16_t)> resolve;
        std::chrono::milliseconds unit; // ten of them make the connect timeout
        std::string message;
        bool transient;
    };
    const Case cases[] = {
        {"resolver that never answers", named, never_answers, 100ms,
         "SSH hop 1/1 (stuck.example:22): DNS resolution timed out", true},
        {"resolver without addresses", named, finds_nothing, 100ms,
         "SSH hop 1/1 (stuck.example:22): DNS resolution failed: Host lookup returned no addresses", false},
        {"listener whose queue is full", endpoint(full.port()), at_once, 100ms,
         label("1/1", full.port()) + "TCP connection timed out", true},
        {"listener that never speaks", endpoint(silent.port()), at_once, 100ms,
         label("1/1", silent.port()) + "SSH handshake and host verification timed out", false},
        // The jump host's own stages run under the same limit: room for a busy sshd.
        {"tunnel to a full queue", behind_jump(full.port()), at_once, 400ms,
         label("2/2", full.port()) + "Connection from the previous SSH hop timed out", false},
        {"handshake behind a jump host", behind_jump(silent.port()), at_once, 400ms,
         label("2/2", silent.port()) + "SSH handshake and host verification timed out", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context_.preferences = {15, 10};
        // Each case shortens the unit of the limit and swaps in its own resolver; the same fixture
        // is reused for every case.
        context_.limits.preference_second = c.unit;
        context_.limits.resolve = c.resolve;
        auto started = std::chrono::steady_clock::now();
        auto e = connect_error(c.route);
        EXPECT_EQ(e.message(), c.message);
        // Only the first hop's DNS and TCP timeouts are transient; handshake timeouts and every
        // stage behind the jump host are not.
        EXPECT_EQ(e.is(ErrorKind::transient_connect), c.transient);
        if (c.message.ends_with("timed out")) {
            // A timed-out stage must have waited its whole limit, for example 10 × 100ms = 1s, or
            // 4s for the cases behind the jump host.
            EXPECT_GE(std::chrono::steady_clock::now() - started, 10 * c.unit);
        }
    }
}

} // namespace
} // namespace brackwen::test
