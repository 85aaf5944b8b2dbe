/*
 * Builds an OpenedConnection, which is a transfer driver plus the directory it starts in, either
 * from a saved or quick route or from an SSH connection that already carries a terminal. Both SSH
 * paths open an SFTP session on the connection, while FTP routes skip SSH altogether. Every path
 * ends by asking the driver for its home directory. find_reusable_ssh_session decides whether a
 * live terminal session may lend its connection, by comparing its identity with the request and
 * checking that the connection is still alive.
 */
#include "transfer/connect.hpp"

#include "session/connect_ssh.hpp"
#include "session/ssh_terminal.hpp"
#include "transfer/ftp_driver.hpp"

namespace brackwen::transfer {

namespace {

// Only std::exception is caught, so on such a failure the driver is still returned and the initial
// "/" stands.
asio::awaitable<OpenedConnection> with_home(std::shared_ptr<TransferDriver> driver) {
    OpenedConnection opened{std::move(driver), "/"};
    try {
        auto asking = opened.driver->home_dir();
        opened.initial_dir = co_await std::move(asking);
    } catch (const std::exception&) {
        // A server that will not say where home is starts at the root.
        opened.initial_dir = "/";
    }
    co_return opened;
}

} // namespace

asio::awaitable<OpenedConnection> open_route_connection(storage::ConnectionRoute route, ssh::RouteContext context,
                                                        asio::any_io_executor files,
                                                        std::optional<std::string> ftps_anchors) {
    // Any protocol other than ssh takes this path. The anchors are passed on unchanged, and
    // nullopt leaves connect_ftp to use its own set.
    if (route.protocol != HostProtocol::ssh) {
        // Straight to the server: FTP never goes through jump hosts.
        FtpConnectOptions options;
        options.files = files;
        options.anchors_pem = std::move(ftps_anchors);
        auto connecting = connect_ftp(std::move(route), std::move(options));
        auto driver = co_await std::move(connecting);
        auto homing = with_home(std::move(driver));
        co_return co_await std::move(homing);
    }
    // Whatever callback the caller's context held is dropped before connect_route sees the
    // context.
    context.on_event = nullptr;
    auto connecting = ssh::connect_route(session::to_ssh_route(std::move(route)), std::move(context));
    auto connection = co_await std::move(connecting);
    // The SFTP session runs on the connection that connect_route produced, so a failure in either
    // step fails the whole open before with_home is reached.
    auto starting = open_sftp_session(std::move(connection), std::move(files));
    auto driver = co_await std::move(starting);
    auto homing = with_home(std::move(driver));
    co_return co_await std::move(homing);
}

asio::awaitable<OpenedConnection> open_session_connection(std::shared_ptr<ssh::SshConnection> connection,
                                                          asio::any_io_executor files) {
    auto starting = open_sftp_session(std::move(connection), std::move(files));
    auto driver = co_await std::move(starting);
    auto homing = with_home(std::move(driver));
    co_return co_await std::move(homing);
}

std::optional<ReusableSession> find_reusable_ssh_session(const session::SessionManager& sessions,
                                                         const std::string& session_id,
                                                         const std::optional<std::string>& host_id,
                                                         const std::optional<QuickConnectConfig>& quick) {
    auto live = sessions.live_ssh_session(session_id);
    if (!live) return std::nullopt;
    const auto& info = live->info;
    // A host id demands a session opened from that same saved host. A quick connection matches
    // only an SSH session that has no host id and the same host, port and username. With neither
    // given, any live SSH session under the id qualifies.
    if (host_id) {
        if (!info.host_id || *info.host_id != *host_id) return std::nullopt;
    } else if (quick) {
        if (info.host_id || quick->protocol != HostProtocol::ssh) return std::nullopt;
        if (quick->host != info.host || quick->port != info.port || quick->username != info.username)
            return std::nullopt;
    }
    auto connection = session::ssh_route_of(info);
    // A listed session whose route is missing or no longer alive gives nothing.
    if (!connection || !connection->alive()) return std::nullopt;
    // The host id and default directory come from the live session's info, not from the request.
    return ReusableSession{std::move(connection), info.host_id, info.default_remote_dir};
}

} // namespace brackwen::transfer
