/*
 * Connects and logs in to an FTP or FTPS server and hands back a driver that can log in again.
 * connect_ftp first takes the password out of the profile. open_logged_in runs the TCP connect,
 * the implicit TLS handshake and the greeting under the connect limit. It then runs the explicit
 * TLS upgrade or data protection, the login and TYPE I, prefixing each failure with a
 * protocol-specific text from texts_for. The password then moves into a LoginAgain, which repeats
 * open_logged_in on request until forget() wipes it.
 */
#include "transfer/ftp_driver.hpp"

#include "core/race.hpp"
#include "net/stream.hpp"
#include "net/tls_context.hpp"
#include "transfer/ftp_driver_common.hpp"

namespace brackwen::transfer {

using ftp::flat;
using ftp::ftp_failure;

std::shared_ptr<asio::ssl::context> ftps_tls_config(const std::optional<std::string>& anchors_pem) {
    // Uses the given PEM when there is one, else the built-in anchors.
    return net::make_client_context(anchors_pem ? std::string_view(*anchors_pem) : net::builtin_anchors_pem());
}

namespace {

std::string strip_brackets(const std::string& host) {
    // Strips any run of '[' and ']' at either end, so "[::1]" gives "::1". An empty host, or one
    // made only of brackets, gives an empty string.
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

Texts texts_for(const storage::ConnectionProfile& profile) {
    // The implicit flag matters only for FTPS, giving three sets of texts.
    bool ftps = profile.protocol == HostProtocol::ftps;
    if (!ftps)
        return {"FTP connection timed out", "Failed to connect to FTP server", "FTP login failed",
                "Failed to set FTP binary transfer mode"};
    if (profile.ftps_implicit)
        return {"FTPS implicit connection timed out", "Failed to connect implicit FTPS server", "FTPS login failed",
                "Failed to set FTPS binary transfer mode"};
    return {"FTPS connection timed out", "Failed to connect to FTPS server", "FTPS login failed",
            "Failed to set FTPS binary transfer mode"};
}

// TCP (and for implicit FTPS the handshake) and the greeting: the one stage with a limit.
asio::awaitable<std::unique_ptr<FtpControl>> open_control(std::string host, std::uint16_t port,
                                                          std::shared_ptr<asio::ssl::context> tls, bool implicit) {
    auto connecting = net::connect_tcp(host, port);
    auto socket = co_await std::move(connecting);
    auto control = std::make_unique<FtpControl>(net::Stream(std::move(socket)), tls, host);
    // For implicit FTPS the handshake comes before the greeting, which then arrives over TLS.
    if (implicit) co_await control->start_tls_now();
    co_await control->greeting();
    co_return control;
}

asio::awaitable<void> login(FtpControl& control, const std::string& user, const SecretText& password) {
    // A 230 means logged in without a password, and a 331 asks for one. PASS is sent only in the
    // 331 case.
    auto sending_user = control.command("USER " + user, {230, 331});
    auto reply = co_await std::move(sending_user);
    if (reply.code == 331) {
        auto pass = control.secret_command("PASS", password, {230});
        co_await std::move(pass);
    }
}

// The whole connect up to a logged-in control connection in binary mode.
// The profile holds no password: it comes apart, in a buffer wiped when it goes.
asio::awaitable<std::unique_ptr<FtpControl>> open_logged_in(const storage::ConnectionProfile& profile,
                                                            const FtpConnectOptions& options,
                                                            const SecretText& password) {
    bool ftps = profile.protocol == HostProtocol::ftps;
    bool implicit = ftps && profile.ftps_implicit;
    auto host = strip_brackets(profile.host);
    Texts texts = texts_for(profile);
    std::shared_ptr<asio::ssl::context> tls;
    if (ftps) tls = ftps_tls_config(options.anchors_pem);

    // within yields nothing when the limit passes first, which becomes the timed-out text. capture
    // holds any failure until take() below, where it gets the connect-failed context.
    auto opening_in_time = within(capture(open_control(host, profile.port, tls, implicit)), options.connect_limit);
    auto opened = co_await std::move(opening_in_time);
    if (!opened) throw Error(texts.timed_out);
    std::unique_ptr<FtpControl> control;
    try {
        control = opened->take();
    } catch (const std::exception&) {
        throw ftp_failure(texts.connect_failed, std::current_exception());
    }
    // Explicit FTPS upgrades only after the plain-text greeting. Implicit FTPS is already
    // encrypted, so it only asks for protected data connections.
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
    // Binary mode, so file bytes cross unchanged.
    auto typing = in_context(texts.type_failed, control->command("TYPE I", {200}), &flat);
    co_await std::move(typing);
    co_return control;
}

// Logs in again for a connection whose server stopped answering after a
// cancel. Nothing else answers while it runs, so the whole of it, login
// included, has the connect limit. The password is kept for it until the
// connection ends.
class LoginAgain final : public FtpDriver::Reopen {
public:
    LoginAgain(storage::ConnectionProfile profile, FtpConnectOptions options, SecretText password)
        : profile_(std::move(profile)), options_(std::move(options)), password_(std::move(password)) {}

    asio::awaitable<std::unique_ptr<FtpControl>> open() override {
        SecretText password;
        {
            std::lock_guard lock(mutex_);
            if (forgotten_) throw Error(std::string(disconnected_text));
            password = password_.copy();
        }
        // The whole login is limited, not only the TCP stage, since nothing else answers while it
        // runs.
        auto opening = within(capture(open_logged_in(profile_, options_, password)), options_.connect_limit);
        auto opened = co_await std::move(opening);
        if (!opened) throw Error(texts_for(profile_).timed_out);
        co_return opened->take();
    }

    void forget() override {
        std::lock_guard lock(mutex_);
        password_.wipe();
        forgotten_ = true;
    }

private:
    const storage::ConnectionProfile profile_;
    const FtpConnectOptions options_;
    std::mutex mutex_; // forget() comes from any thread
    SecretText password_;
    bool forgotten_ = false;
};

} // namespace

asio::awaitable<std::shared_ptr<TransferDriver>> connect_ftp(storage::ConnectionProfile profile,
                                                             FtpConnectOptions options) {
    // Out of the profile first: every copy of it is wiped, whatever ends the connect.
    SecretText password;
    // The password leaves the profile before the SSH check, so even a refused profile keeps no
    // copy of it.
    if (profile.password) password = SecretText::taken_from(*profile.password);
    profile.password.reset();
    if (profile.protocol == HostProtocol::ssh) throw Error("SSH protocol should use SftpDriver");
    auto opening = open_logged_in(profile, options, password);
    auto control = co_await std::move(opening);
    // The executor is copied out before options is moved into the LoginAgain.
    auto files = options.files;
    auto reopen = std::make_shared<LoginAgain>(std::move(profile), std::move(options), std::move(password));
    co_return std::make_shared<FtpDriver>(std::move(control), std::move(files), std::move(reopen));
}

} // namespace brackwen::transfer
