#include "transfer/ftp_driver.hpp"

#include "core/race.hpp"
#include "net/stream.hpp"
#include "net/tls_context.hpp"
#include "transfer/ftp_driver_common.hpp"

namespace brackwen::transfer {

using ftp::flat;
using ftp::ftp_failure;

std::shared_ptr<asio::ssl::context> ftps_tls_config(const std::optional<std::string>& anchors_pem) {
    return net::make_client_context(anchors_pem ? std::string_view(*anchors_pem) : net::builtin_anchors_pem());
}

namespace {

std::string strip_brackets(const std::string& host) {
    auto first = host.find_first_not_of("[]");
    if (first == std::string::npos) return {};
    auto last = host.find_last_not_of("[]");
    return host.substr(first, last - first + 1);
}

struct Texts {
    const char* timed_out;
    const char* connect_failed;
    const char* login_failed;
    const char* type_failed;
};

// TCP (and for implicit FTPS the handshake) and the greeting: the one stage with a limit.
asio::awaitable<std::unique_ptr<FtpControl>> open_control(std::string host, std::uint16_t port,
                                                          std::shared_ptr<asio::ssl::context> tls, bool implicit) {
    auto connecting = net::connect_tcp(host, port);
    auto socket = co_await std::move(connecting);
    auto control = std::make_unique<FtpControl>(net::Stream(std::move(socket)), tls, host);
    if (implicit) co_await control->start_tls_now();
    co_await control->greeting();
    co_return control;
}

asio::awaitable<void> login(FtpControl& control, std::string user, std::string password) {
    auto sending_user = control.command("USER " + user, {230, 331});
    auto reply = co_await std::move(sending_user);
    if (reply.code == 331) {
        auto pass = control.command("PASS " + password, {230});
        co_await std::move(pass);
    }
}

// The whole connect up to a logged-in control connection in binary mode.
asio::awaitable<std::unique_ptr<FtpControl>> open_logged_in(storage::ConnectionProfile profile,
                                                            FtpConnectOptions options) {
    bool ftps = profile.protocol == HostProtocol::ftps;
    bool implicit = ftps && profile.ftps_implicit;
    auto host = strip_brackets(profile.host);
    auto password = profile.password.value_or("");
    Texts texts = !ftps    ? Texts{"FTP connection timed out", "Failed to connect to FTP server", "FTP login failed",
                            "Failed to set FTP binary transfer mode"}
                  : implicit ? Texts{"FTPS implicit connection timed out", "Failed to connect implicit FTPS server",
                                     "FTPS login failed", "Failed to set FTPS binary transfer mode"}
                             : Texts{"FTPS connection timed out", "Failed to connect to FTPS server",
                                     "FTPS login failed", "Failed to set FTPS binary transfer mode"};
    std::shared_ptr<asio::ssl::context> tls;
    if (ftps) tls = ftps_tls_config(options.anchors_pem);

    auto opening_in_time = within(capture(open_control(host, profile.port, tls, implicit)), options.connect_limit);
    auto opened = co_await std::move(opening_in_time);
    if (!opened) throw Error(texts.timed_out);
    std::unique_ptr<FtpControl> control;
    try {
        control = opened->take();
    } catch (const std::exception&) {
        throw ftp_failure(texts.connect_failed, std::current_exception());
    }
    if (ftps && !implicit) {
        auto upgrading = in_context("Failed to upgrade FTPS TLS connection", control->upgrade_tls(), &flat);
        co_await std::move(upgrading);
    }
    if (implicit) {
        auto protecting = in_context(texts.connect_failed, control->protect_data(), &flat);
        co_await std::move(protecting);
    }
    auto logging_in = in_context(texts.login_failed, login(*control, profile.username, password), &flat);
    co_await std::move(logging_in);
    auto typing = in_context(texts.type_failed, control->command("TYPE I", {200}), &flat);
    co_await std::move(typing);
    co_return control;
}

} // namespace

asio::awaitable<std::shared_ptr<TransferDriver>> connect_ftp(storage::ConnectionProfile profile,
                                                             FtpConnectOptions options) {
    if (profile.protocol == HostProtocol::ssh) throw Error("SSH protocol should use SftpDriver");
    auto opening = open_logged_in(profile, options);
    auto control = co_await std::move(opening);
    auto files = options.files;
    // Kept for a new control connection after a cancel the server does not
    // answer; the password stays in memory as long as the connection.
    FtpDriver::Reopen reopen = [profile, options]() { return open_logged_in(profile, options); };
    co_return std::make_shared<FtpDriver>(std::move(control), std::move(files), std::move(reopen));
}

} // namespace brackwen::transfer
