#pragma once

// Opening a remote-file connection: a new SSH route and an SFTP session on
// its last hop, or an SFTP session on a live terminal's route. The caller
// registers the driver only once its attempt has won the race with a cancel.

#include "session/session_manager.hpp"
#include "ssh/connect_pipeline.hpp"
#include "storage/connection_profile.hpp"
#include "transfer/sftp_driver.hpp"

#include <memory>
#include <optional>
#include <string>

namespace brackwen::transfer {

struct OpenedConnection {
    std::shared_ptr<TransferDriver> driver;
    std::string initial_dir;
};

// SFTP over the route, or FTP/FTPS straight to the target (trusting
// `ftps_anchors` when given, else the built-in set). No stage messages are
// sent: the context carries no event callback.
asio::awaitable<OpenedConnection> open_route_connection(storage::ConnectionRoute route, ssh::RouteContext context,
                                                        asio::any_io_executor files,
                                                        std::optional<std::string> ftps_anchors = std::nullopt);
// A new SFTP channel beside the terminal's own on a live route.
asio::awaitable<OpenedConnection> open_session_connection(std::shared_ptr<ssh::SshConnection> connection,
                                                          asio::any_io_executor files);

struct ReusableSession {
    std::shared_ptr<ssh::SshConnection> connection;
    std::optional<std::string> host_id;
    std::optional<std::string> default_remote_dir;
};
// The live SSH session `session_id` when it matches the saved host or quick
// connection asked for (or when neither is given); nothing otherwise.
std::optional<ReusableSession> find_reusable_ssh_session(const session::SessionManager& sessions,
                                                         const std::string& session_id,
                                                         const std::optional<std::string>& host_id,
                                                         const std::optional<QuickConnectConfig>& quick);

} // namespace brackwen::transfer
