/*
 * Turns a saved host or a quick connection into an SSH route and runs it into a registered
 * terminal session. requested_route picks the route, to_ssh_route turns each hop into an endpoint
 * (jump hosts in order, then the target), and library_route_context adds the host library's
 * preferences and pinned keys. connect_ssh runs connect_and_open_terminal under
 * run_connection_attempt, so a cancel or the program's end can beat it. Only a terminal from a
 * connect that won is registered with the session manager, and every Error is reshaped by
 * connect_answer on the way out.
 */
#include "session/connect_ssh.hpp"

#include "session/auth_prompts.hpp"
#include "core/format.hpp"
#include "session/window_prompts.hpp"

namespace brackwen::session {

// Only the pinned fingerprint is known here; the first member of TrustedHostKey is left
// value-initialized.
std::optional<ssh::TrustedHostKey> HostStoreTrust::trusted_key(const std::string& host_port) {
    auto fingerprint = store_->trusted_fingerprint(host_port);
    if (!fingerprint) return std::nullopt;
    return ssh::TrustedHostKey{{}, std::move(*fingerprint)};
}

void HostStoreTrust::trust_host_key(const std::string& host_port, const std::string& algorithm,
                                    const std::string& fingerprint) {
    store_->trust_host_key(host_port, algorithm, fingerprint);
}

storage::ConnectionRoute quick_connect_route(const QuickConnectConfig& config) {
    storage::ConnectionRoute route;
    route.protocol = config.protocol;
    route.host = config.host;
    route.port = config.port;
    route.username = config.username;
    route.auth_type = config.auth_type;
    route.password = config.password;
    route.private_key_path = config.private_key_path;
    route.passphrase = config.passphrase;
    // An absent ftps_implicit counts as false.
    route.ftps_implicit = config.ftps_implicit.value_or(false);
    return route;
}

namespace {

ssh::AuthMethod auth_method(AuthType type) {
    switch (type) {
    case AuthType::password:
        return ssh::AuthMethod::password;
    case AuthType::key:
        return ssh::AuthMethod::key;
    case AuthType::agent:
        return ssh::AuthMethod::agent;
    case AuthType::interactive:
        return ssh::AuthMethod::interactive;
    }
    // Reached only for a value outside the four enumerators, such as an integer cast to AuthType.
    throw Error("Unknown authentication type");
}

// Takes the hop by rvalue and moves its strings out, so the caller must not read them afterwards.
// A hop of another protocol, or one that lists jump hosts itself, is flagged here rather than
// refused.
ssh::SshEndpoint ssh_endpoint(storage::ConnectionProfile&& hop) {
    return ssh::SshEndpoint{.host = std::move(hop.host),
                            .port = hop.port,
                            .username = std::move(hop.username),
                            .auth_method = auth_method(hop.auth_type),
                            .password = std::move(hop.password),
                            .private_key_path = std::move(hop.private_key_path),
                            .passphrase = std::move(hop.passphrase),
                            .other_protocol = hop.protocol != HostProtocol::ssh,
                            .names_jump_hosts = !hop.jump_hosts.empty()};
}

} // namespace

ssh::SshRoute to_ssh_route(storage::ConnectionRoute route) {
    ssh::SshRoute out;
    // Moving the list out first means the target's names_jump_hosts does not count the route's own
    // jumps; each jump still sets that flag from its own list.
    auto jumps = std::move(route.jump_hosts); // the target's own list, left empty
    for (auto& jump : jumps) out.jump_hosts.push_back(ssh_endpoint(std::move(jump)));
    out.target = ssh_endpoint(std::move(route));
    return out;
}

// When both are given, host_id wins and the quick connection is ignored; a host_id without a store
// throws.
std::optional<storage::ConnectionRoute> requested_route(const std::shared_ptr<storage::HostStore>& store,
                                                        const std::optional<std::string>& host_id,
                                                        const std::optional<QuickConnectConfig>& quick) {
    if (host_id) {
        if (!store) throw Error("Host library is not available");
        return store->load_connection_route(*host_id);
    }
    if (quick) return quick_connect_route(*quick);
    return std::nullopt;
}

ssh::RouteContext library_route_context(const std::shared_ptr<storage::HostStore>& store) {
    ssh::RouteContext context;
    // Without a store, keepalive and connect timeout both default to 15 seconds and no trust
    // object is set, so no key is pinned.
    auto preferences = store ? store->ssh_preferences() : SshPreferences{15, 15};
    context.preferences = {preferences.keepalive_seconds, preferences.connect_timeout_seconds};
    if (store) context.trust = std::make_shared<HostStoreTrust>(store);
    return context;
}

// A transient failure gets the prefix and loses its kind, e.g. "timed out" becomes
// "SSH_TRANSIENT_CONNECT:timed out"; any other keeps its message and kind.
Error connect_answer(const Error& error) {
    if (error.is(ErrorKind::transient_connect)) return Error(std::string(transient_connect_prefix) + error.message());
    return Error(error.message(), error.kind());
}

namespace {

// The connect proper, the same with and without an attempt. The session is
// registered by the caller once the attempt has won: an opened terminal that
// a cancel beat is dropped, and without its senders its task ends by itself.
asio::awaitable<OpenedTerminal> connect_and_open_terminal(const std::shared_ptr<ConnectRequest>& request_ref) {
    // Copies the pointer so the request stays alive across every suspension below, whatever
    // happens to the caller's reference.
    auto request = request_ref;
    const auto& target = request->route;
    SessionEventSink sink(request->sender);
    sink.set_congestion(request->congestion);
    sink.status("connecting", format("Connecting to {}@{}:{}...", target.username, target.host, target.port),
                std::nullopt);

    // The same slot goes into the route context and into SshSessionInfo, so both share one
    // DisconnectSlot.
    auto slot = std::make_shared<DisconnectSlot>();
    ssh::RouteContext context = library_route_context(request->store);
    // Stage messages go out at once on the session's channel, the sink's own writer.
    EventSender sender = request->sender;
    context.on_event = [sender](const RouteEvent& event) { sender(SessionEvent{event}); };
    context.answerer = request->answerer;
    context.disconnect_slot = slot;
    context.file_executor = request->file_executor;

    auto connecting = ssh::connect_route(to_ssh_route(request->route), std::move(context));
    std::shared_ptr<ssh::SshConnection> connection = co_await std::move(connecting);
    // to_ssh_route took a copy, so request->route still holds its jump hosts; two jumps give a
    // total of 3 hops.
    std::uint64_t total = request->route.jump_hosts.size() + 1;
    std::function<void(const RouteEvent&)> on_event = [sender](const RouteEvent& event) { sender(SessionEvent{event}); };
    auto opening = open_terminal_channel(connection, target, total, on_event);
    std::shared_ptr<SshTerminalChannel> channel = co_await std::move(opening);

    SshSessionInfo info{std::make_shared<SshSessionConnection>(connection),
                        request->host_id,
                        target.default_remote_dir,
                        target.host,
                        target.port,
                        target.username,
                        slot};
    std::optional<std::string> no_command;
    auto starting = open_terminal(channel, std::move(info), request->cols, request->rows, no_command, std::move(sink));
    OpenedTerminal opened = co_await std::move(starting);
    co_return opened;
}

} // namespace

asio::awaitable<std::string> connect_ssh(std::shared_ptr<ConnectRequest> request,
                                         std::shared_ptr<ConnectionAttemptRegistry> registry, std::string window,
                                         std::optional<Uuid> attempt) {
    // The awaitable is lazy: nothing connects until run_connection_attempt has registered the
    // attempt and starts the race.
    auto connect = connect_and_open_terminal(request);
    std::optional<OpenedTerminal> opened;
    try {
        auto attempt_run = run_connection_attempt(registry, window, attempt, std::move(connect));
        OpenedTerminal won = co_await std::move(attempt_run);
        opened.emplace(std::move(won));
    } catch (const Error& e) {
        throw connect_answer(e);
    }
    // Reached only when the connect beat the cancellation, so a terminal opened too late is never
    // registered.
    std::string id = request->sessions->register_session(std::move(opened->parts), std::move(opened->task));
    // Only a saved host with a store has a last-connected time to update.
    if (request->host_id && request->store) {
        try {
            request->store->touch_last_connected(*request->host_id);
        } catch (const std::exception&) {
            // A failed last-connected update never fails the connect.
        }
    }
    co_return id;
}

} // namespace brackwen::session
