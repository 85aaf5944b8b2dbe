/*
 * Builds an SSH route one hop at a time and returns the connection once every hop is
 * authenticated. The route is checked first; hop 1 then resolves its name and opens a TCP socket,
 * while each later hop gets a direct-tcpip channel on the hop before it, bridged to a socket pair
 * that becomes its transport. Every hop then runs the handshake with host-key checking and then
 * authentication, each raced against a limit, and finally gets a reactor watch for transport end
 * and keepalive silence. Hops are added to the shared RouteState and given their sockets on the
 * connection's reactor, strictly in order, because each hop rides on the previous one. Failures
 * become Errors worded "SSH hop i/n (host:port): stage failed: …" or "… timed out".
 */
#include "ssh/connect_pipeline.hpp"

#include "core/error.hpp"
#include "platform/paths.hpp"
#include "ssh/host_key.hpp"
#include "ssh/ssh_auth.hpp"
#include "core/text.hpp"

#include "core/format.hpp"

#include <libssh/server.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace brackwen::ssh {
namespace {

using Clock = std::chrono::steady_clock;

// Stage names are spliced into error text by HopContext::timed_out and failed, so their wording
// reaches the user.
constexpr std::string_view stage_dns = "DNS resolution";
constexpr std::string_view stage_tcp = "TCP connection";
constexpr std::string_view stage_tunnel = "Connection from the previous SSH hop";
constexpr std::string_view stage_handshake = "SSH handshake and host verification";
constexpr std::string_view stage_auth = "SSH authentication";

// Whitespace-only text counts as blank, so a host or username of spaces is rejected like an empty
// one.
bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

} // namespace

// Checks run in a fixed order: the jump-host count first, then the names_jump_hosts flag on every
// jump, then each hop's fields, jumps before the target; the first problem found is the one
// thrown.
void check_route(const SshRoute& route) {
    if (route.jump_hosts.size() > max_jump_hosts)
        throw Error(format("SSH route supports up to {} jump hosts", max_jump_hosts));
    // Every jump host is looked at for this before any hop's own fields.
    for (const auto& jump : route.jump_hosts)
        if (jump.names_jump_hosts) throw Error("SSH jump hosts must be resolved before connecting");
    auto check_hop = [](const SshEndpoint& hop) {
        if (hop.other_protocol) throw Error("SSH route requires an SSH profile at every hop");
        // Port 0 is rejected here; any other 16-bit port is accepted.
        if (is_blank(hop.host) || hop.port == 0 || is_blank(hop.username))
            throw Error("SSH route requires a host, port and username at every hop");
    };
    for (const auto& jump : route.jump_hosts) check_hop(jump);
    check_hop(route.target);
}

// Builds the key from host and port together, so the same host on two ports gets separate host-key
// decisions.
std::string host_port_key(const SshEndpoint& endpoint) {
    return brackwen::host_port_key(endpoint.host, endpoint.port);
}

// A host that still holds ':' after host_without_brackets is bracketed again: hop 2 of 3 at "::1"
// port 22 gives "SSH hop 2/3 ([::1]:22)".
std::string hop_label(std::uint64_t hop, std::uint64_t total, const SshEndpoint& endpoint) {
    auto host = host_without_brackets(endpoint.host);
    auto text = host.find(':') != std::string::npos ? format("[{}]:{}", host, endpoint.port)
                                                   : format("{}:{}", host, endpoint.port);
    return format("SSH hop {}/{} ({})", hop, total, text);
}

// The prefix plus the challenge's JSON lets handshake_stage raise it as an Error of kind
// host_key_challenge.
std::string host_key_challenge_text(const HostKeyChallenge& challenge) {
    return std::string(host_key_challenge_prefix) + dump(to_json(challenge));
}

// Only a leading "~/" is expanded; "~" alone, "~user/…", any other path, or a missing home
// directory returns the path unchanged. "~/.ssh/id" becomes home/".ssh/id".
std::string expand_home_path(const std::string& path) {
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
        if (auto home = paths::home_dir()) return (*home / path.substr(2)).string();
    }
    return path;
}

namespace {

// These codes make first_hop_failure mark a DNS or TCP failure as transient_connect; any other
// code gives a plain error.
bool io_error_kind_is_transient(const std::error_code& ec) {
    namespace e = asio::error;
    return ec == e::connection_refused || ec == e::connection_reset || ec == e::host_unreachable ||
           ec == e::network_unreachable || ec == e::connection_aborted || ec == e::not_connected ||
           ec == e::network_down || ec == e::broken_pipe || ec == e::timed_out || ec == e::eof;
}

std::string inner_text(std::exception_ptr error) { return as_error(error).full_chain(); }

// Per-hop context for the stages; endpoint and route are borrowed pointers, so the hops vector and
// the RouteContext must outlive every stage that uses them.
struct HopContext {
    std::uint64_t hop = 0;
    std::uint64_t total = 0;
    const SshEndpoint* endpoint = nullptr;
    const RouteContext* route = nullptr;
    // The connect timeout, applied separately to each of the DNS, TCP, tunnel and handshake
    // stages.
    Clock::duration timeout{};

    std::string label() const { return hop_label(hop, total, *endpoint); }
    Error timed_out(std::string_view stage, ErrorKind kind = ErrorKind::plain) const {
        return Error(format("{}: {} timed out", label(), stage), kind);
    }
    Error failed(std::string_view stage, const std::string& inner, ErrorKind kind = ErrorKind::plain) const {
        return Error(format("{}: {} failed: {}", label(), stage, inner), kind);
    }
    // Does nothing without a callback, and swallows std::exception from it, so reporting can never
    // abort a connect.
    void report(ConnectionStage stage) const {
        if (!route->on_event) return;
        try {
            route->on_event(RouteEvent{stage, endpoint->host, endpoint->port, hop, total});
        } catch (const std::exception&) {
            // A closed channel does not stop the connect.
        }
    }
};

// Resolution runs on its own task so a hung resolver cannot outlast the limit.
asio::awaitable<Outcome<asio::ip::tcp::resolver::results_type>> resolve_host_addresses(const std::string& host_name,
                                                                                       std::uint16_t port,
                                                                                       const ConnectLimits& limits) {
    // The lookup copies host, port and resolver function because it runs on a separate task that
    // may outlive this frame once the limit ends the race.
    std::string host = host_name;
    auto resolve = limits.resolve;
    using Results = asio::ip::tcp::resolver::results_type;
    auto ex = co_await asio::this_coro::executor;
    auto lookup = [host, port, resolve]() -> asio::awaitable<Results> {
        auto resolver = asio::ip::tcp::resolver(co_await asio::this_coro::executor);
        std::error_code ec;
        Results results;
        // A resolver supplied in the limits replaces asio's; its std::system_error is turned into
        // an error code so both paths end in the same checks.
        if (resolve) {
            try {
                results = co_await resolve(host, port);
            } catch (const std::system_error& e) {
                ec = e.code();
            }
        } else {
            std::tie(ec, results) = co_await resolver.async_resolve(host, std::to_string(port),
                                                                    asio::experimental::as_tuple(asio::use_awaitable));
        }
        if (ec) throw std::system_error(ec);
        // An empty result becomes host_not_found with this exact message, which first_hop_failure
        // recognises to keep it apart from a real lookup failure.
        if (results.empty())
            throw std::system_error(asio::error::host_not_found, "Host lookup returned no addresses");
        co_return results;
    };
    auto resolved = run_on<Results>(ex, std::move(lookup));
    co_return co_await std::move(resolved);
}

// Words an I/O failure of hop 1's dns or tcp stage.
Error first_hop_failure(const HopContext& ctx, std::string_view stage, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        // Either the fixed empty-lookup text or the code's own message: an empty answer reads
        // "Host lookup returned no addresses" instead of the generic host-not-found text.
        std::string text = e.code() == asio::error::host_not_found &&
                                   std::string_view(e.what()).starts_with("Host lookup returned no addresses")
                               ? std::string("Host lookup returned no addresses")
                               : e.code().message();
        return ctx.failed(stage, text,
                          io_error_kind_is_transient(e.code()) ? ErrorKind::transient_connect : ErrorKind::plain);
    } catch (const std::exception& e) {
        // Exceptions other than std::system_error become plain, non-transient failures with their
        // what() text.
        return ctx.failed(stage, e.what());
    }
}

// Tries the addresses in the resolver's order and keeps the first that connects; if all fail, the
// last error is thrown, and host_not_found if there were none.
asio::awaitable<std::shared_ptr<UniqueFd>> tcp_connect(asio::ip::tcp::resolver::results_type addresses) {
    auto ex = co_await asio::this_coro::executor;
    std::error_code last = asio::error::host_not_found;
    for (const auto& entry : addresses) {
        asio::ip::tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(entry.endpoint(), asio::experimental::as_tuple(asio::use_awaitable));
        if (!ec) {
            std::error_code ignored;
            // Disabling Nagle is best effort; a failure there does not fail the connect.
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            // The descriptor leaves asio's socket and is held in a shared_ptr so it can be
            // captured by the copyable std::function that hands it to the reactor.
            co_return std::make_shared<UniqueFd>(socket.release());
        }
        last = ec;
    }
    throw std::system_error(last);
}

void apply_common_options(ssh_session session, const SshEndpoint& endpoint,
                          const std::string& known_hosts) {
    int no = 0;
    int verbosity = SSH_LOG_NOLOG;
    auto host = host_without_brackets(endpoint.host);
    unsigned int port = endpoint.port;
    // Rekeying is asked for after 1 GiB of data (2^30 bytes) or 3600 seconds, whichever comes
    // first.
    std::uint64_t rekey_data = 1ull << 30;
    std::uint32_t rekey_time = 3600;
    ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    // The user's SSH config is not processed and the global known-hosts file is /dev/null, so only
    // the options set here and the known_hosts path given apply.
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session, SSH_OPTIONS_USER, endpoint.username.c_str());
    ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
    ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &rekey_data);
    ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &rekey_time);
}

// Watches one established hop: the transport's end and the keepalive count.
void watch_hop(SshConnection& conn, Hop& hop, const RouteContext& route) {
    // Keepalive period as preference_second times keepalive_seconds; a zero result turns the
    // silence check and keepalives off.
    auto interval = route.limits.preference_second * route.preferences.keepalive_seconds;
    struct Watch {
        Clock::time_point next;
        std::uint64_t last_packets = 0;
        int silent = 0;
    };
    auto w = std::make_shared<Watch>(Watch{Clock::now() + interval, 0, 0});
    RouteState* state = &conn.state();
    Hop* h = &hop;
    conn.reactor().add_watch([state, h, w, interval]() -> bool {
        // Once the route is dead or the hop has no session, true is returned and nothing further
        // is checked for this hop.
        if (!state->alive || !h->session) return true;
        ssh_session session = h->session.get();
        auto end = [&](bool keepalive) {
            auto reason = disconnect_reason_text(h->number, state->total, ssh_get_error(session), keepalive);
            if (state->disconnect_slot) state->disconnect_slot->record(std::move(reason));
            state->alive = false;
            return true;
        };
        if (!ssh_is_connected(session) || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
            return end(false);
        // Each period, fresh inbound packets reset the silence count; with a 15-second period,
        // five periods in a row with no new packet (about 75 s) disconnect the hop with a
        // keepalive reason. next advances by whole periods so the cadence does not drift.
        if (interval.count() > 0 && Clock::now() >= w->next) {
            w->next += interval;
            if (h->received.in_packets != w->last_packets) {
                w->last_packets = h->received.in_packets;
                w->silent = 0;
            } else if (++w->silent >= 5) {
                ssh_disconnect(session);
                return end(true);
            }
            ssh_send_keepalive(session);
        }
        return false;
    });
}

asio::awaitable<void> handshake_stage(SshConnection& conn, Hop& hop, const HopContext& ctx) {
    // check_server_key may leave a challenge in this slot; it is checked after the race so a
    // pending host-key question outranks a plain failure or timeout.
    auto slot = std::make_shared<ChallengeSlot>();
    ctx.report(ConnectionStage::handshake);
    const RouteContext& route = *ctx.route;
    // Built only when a listener exists; the step reports it once, after ssh_connect completes and
    // just before the key is checked.
    std::optional<RouteEvent> host_key_event;
    if (route.on_event)
        host_key_event = RouteEvent{ConnectionStage::host_key, ctx.endpoint->host, ctx.endpoint->port, ctx.hop, ctx.total};
    auto decision = HostKeyContext{host_port_key(*ctx.endpoint), host_without_brackets(ctx.endpoint->host), ctx.hop,
                                   ctx.total, route.trust, slot};
    ssh_event event = conn.reactor().event();
    Hop* h = &hop;
    // The known-hosts file is the configured path, else ~/.ssh/known_hosts, else /dev/null when no
    // home directory is known.
    std::string known_hosts;
    if (route.limits.known_hosts_path)
        known_hosts = *route.limits.known_hosts_path;
    else if (auto home = paths::home_dir())
        known_hosts = (*home / ".ssh" / "known_hosts").string();
    else
        known_hosts = "/dev/null";
    bool started = false;
    // The step owns copies: an abandoned handshake may still be mid-step when this task ends.
    auto step = [h, event, endpoint = *ctx.endpoint, known_hosts, started, host_key_event,
                 on_event = route.on_event, decision]() mutable -> std::optional<bool> {
        // The first call creates and configures the session on the hop's socket and starts a
        // non-blocking connect; later calls resume ssh_connect. Returning nullopt means "not
        // finished", and the reactor calls the step again.
        if (!started) {
            started = true;
            h->session.reset(ssh_new());
            if (!h->session) throw Error("Could not create an SSH session");
            ssh_session session = h->session.get();
            apply_common_options(session, endpoint, known_hosts);
            ssh_set_counters(session, &h->transported, &h->received);
            socket_t sock = h->socket.get();
            h->handed = file_identity(sock);
            ssh_options_set(session, SSH_OPTIONS_FD, &sock);
            h->read_ahead = ReadAhead(sock);
            ssh_set_blocking(session, 0);
            int rc = ssh_connect(session);
            if (rc == SSH_ERROR) throw Error(ssh_get_error(session));
            // The session joins the reactor's poll event only after the first ssh_connect did not
            // fail outright.
            ssh_event_add_session(event, session);
            if (rc == SSH_AGAIN) return std::nullopt;
        } else {
            int rc = ssh_connect(h->session.get());
            if (rc == SSH_AGAIN) return std::nullopt;
            if (rc == SSH_ERROR) throw Error(ssh_get_error(h->session.get()));
        }
        if (host_key_event && on_event) {
            try {
                on_event(*host_key_event);
            } catch (const std::exception&) {
            }
            host_key_event.reset();
        }
        if (!check_server_key(h->session.get(), decision)) throw Error("The server's host key was not accepted");
        // libssh makes its socket blocking once connected and then sends its
        // whole output buffer at once: a large write (a paste the server echoes,
        // a jump host's tunnel) would wait for good on a peer that is itself
        // waiting for us to read. Non-blocking, it sends what fits and waits
        // for the socket to drain.
        if (int sock = ssh_get_fd(h->session.get()); sock >= 0) {
            int flags = ::fcntl(sock, F_GETFL, 0);
            if (flags >= 0) ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
        }
        return true;
    };
    std::function<std::optional<bool>()> step_function = std::move(step);
    // within yields nothing on timeout; otherwise the result carries either a value or the step's
    // exception.
    auto result = co_await within(conn.reactor().run<bool>(step_function), ctx.timeout);
    // Turns an error into the host-key challenge when one was recorded; if formatting the
    // challenge throws, the original error is kept.
    auto challenge_or = [&](Error e) -> Error {
        if (auto challenge = slot->get()) {
            try {
                return Error(host_key_challenge_text(*challenge), ErrorKind::host_key_challenge);
            } catch (const std::exception&) {
            }
        }
        return e;
    };
    if (!result) throw challenge_or(ctx.timed_out(stage_handshake));
    if (result->error) throw challenge_or(ctx.failed(stage_handshake, inner_text(result->error)));
}

asio::awaitable<void> authenticate_stage(SshConnection& conn, Hop& hop, const HopContext& ctx) {
    ctx.report(ConnectionStage::authentication);
    // Authentication drives this hop's session through the reactor and the route's answerer and
    // file executor.
    AuthTarget target{&conn.reactor(), hop.session.get(), ctx.endpoint,        ctx.hop,
                      ctx.total,       ctx.route->answerer, ctx.route->file_executor};
    auto result = co_await within(capture(authenticate_user(target)), ctx.route->limits.authentication);
    // `target` outlives the race: an abandoned authentication still refers to it until its frame ends.
    if (!result) throw ctx.timed_out(stage_auth);
    if (result->error) throw ctx.failed(stage_auth, inner_text(result->error));
    ctx.report(ConnectionStage::authenticated);
}

// A direct-tcpip channel on the previous hop toward this one, and a socket
// pair: one end becomes this hop's transport, the other is pumped into the channel.
asio::awaitable<void> tunnel_stage(SshConnection& conn, Hop& previous, Hop& hop, const HopContext& ctx) {
    ctx.report(ConnectionStage::tunnel);
    Hop* prev = &previous;
    Hop* h = &hop;
    auto host = host_without_brackets(ctx.endpoint->host);
    int port = ctx.endpoint->port;
    SshReactor* reactor = &conn.reactor();
    auto step = [prev, h, reactor, host, port]() -> std::optional<bool> {
        ssh_session session = prev->session.get();
        if (!h->tunnel) {
            h->tunnel.reset(ssh_channel_new(session));
            if (!h->tunnel) throw Error(ssh_get_error(session));
        }
        int rc = ssh_channel_open_forward(h->tunnel.get(), host.c_str(), port, "127.0.0.1", 0);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) throw Error(ssh_get_error(session));
        // Both ends are served by this one thread: a blocking send into a
        // full pair would wait for a reader that can never run.
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
            throw Error(format("socketpair: {}", std::strerror(errno)));
        // fds[1] becomes the new hop's transport for the handshake; fds[0] belongs to the pump
        // that copies bytes between it and the tunnel channel.
        h->socket.reset(fds[1]);
        h->pump = std::make_unique<FdChannelPump>(*reactor, h->tunnel.get(), UniqueFd(fds[0]));
        // The pump is tended once at once, then on every reactor pass through the watch.
        h->pump->tend();
        reactor->add_watch([h] { return h->pump->tend(); }); // the hop outlives every watch
        return true;
    };
    std::function<std::optional<bool>()> step_function = std::move(step);
    auto result = co_await within(conn.reactor().run<bool>(step_function), ctx.timeout);
    if (!result) throw ctx.timed_out(stage_tunnel);
    if (result->error) throw ctx.failed(stage_tunnel, inner_text(result->error));
}

} // namespace

asio::awaitable<std::shared_ptr<SshConnection>> connect_route(SshRoute route, RouteContext context) {
    check_route(route);
    // Jump hosts come first and the target last, so hop numbers run 1..n along the path.
    std::vector<SshEndpoint> hops = std::move(route.jump_hosts);
    hops.push_back(std::move(route.target));

    auto conn = std::make_shared<SshConnection>();
    auto& state = conn->state();
    state.total = hops.size();
    state.disconnect_slot = context.disconnect_slot;
    // One timeout from the preferences serves every stage except authentication, which uses
    // limits.authentication.
    auto timeout = std::chrono::duration_cast<Clock::duration>(context.limits.preference_second *
                                                               context.preferences.connect_timeout_seconds);

    for (std::size_t i = 0; i < hops.size(); ++i) {
        HopContext ctx{i + 1, hops.size(), &hops[i], &context, timeout};
        auto hop = std::make_shared<Hop>();
        hop->number = i + 1;
        Hop* h = hop.get();
        // The hop is recorded in the route state on the reactor before its stages run, so hop i+1
        // can reach it through state.hops[i].
        std::function<void()> add_hop = [&state, hop] { state.hops.push_back(hop); };
        co_await on_reactor(conn->reactor(), add_hop);
        if (i == 0) {
            ctx.report(ConnectionStage::dns);
            auto resolved = co_await within(resolve_host_addresses(host_without_brackets(hops[i].host), hops[i].port, context.limits),
                                            timeout);
            // Timeouts in DNS or TCP are marked transient_connect, unlike handshake and tunnel
            // timeouts, which stay plain.
            if (!resolved) throw ctx.timed_out(stage_dns, ErrorKind::transient_connect);
            if (resolved->error) throw first_hop_failure(ctx, stage_dns, resolved->error);
            ctx.report(ConnectionStage::tcp);
            auto connected = co_await within(capture(tcp_connect(std::move(*resolved->value))), timeout);
            if (!connected) throw ctx.timed_out(stage_tcp, ErrorKind::transient_connect);
            if (connected->error) throw first_hop_failure(ctx, stage_tcp, connected->error);
            std::shared_ptr<UniqueFd> socket = std::move(*connected->value);
            // The socket is moved into the hop on the reactor thread, where the handshake step
            // later reads it.
            std::function<void()> hand_over = [h, socket] { h->socket = std::move(*socket); };
            co_await on_reactor(conn->reactor(), hand_over);
        } else {
            // Later hops reach their host only through a channel on the previous, already
            // authenticated hop.
            co_await tunnel_stage(*conn, *state.hops[i - 1], *h, ctx);
        }
        co_await handshake_stage(*conn, *h, ctx);
        co_await authenticate_stage(*conn, *h, ctx);
        // The watch is installed only after authentication succeeds; capturing by reference holds
        // because on_reactor is awaited before the loop continues.
        std::function<void()> watch = [&] { watch_hop(*conn, *h, context); };
        co_await on_reactor(conn->reactor(), watch);
    }
    co_return conn;
}

} // namespace brackwen::ssh
