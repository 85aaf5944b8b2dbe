/*
 * Starts FTP servers for tests as child processes: vsftpd from a generated config file, and two
 * Python scripts that report their port on stdout through spawn_reporting. Each constructor blocks
 * until the server accepts or has reported a port, and throws otherwise. Each destructor sends
 * SIGTERM and reaps the child; VsftpdPeer and PyFtpPeer also remove their temporary directory.
 * Tests read back what the servers logged with log() and commands().
 */
#include "peers/ftp_peers.hpp"

#include "peers/https_peer.hpp"

#include <asio.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace brackwen::test {

namespace {

// mkdtemp rewrites the XXXXXX in the string's own buffer, so the returned path is the directory it
// created.
std::filesystem::path fresh_dir(const char* prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// vsftpd takes a fixed port: one the kernel just gave out is free enough.
std::uint16_t free_port(const std::string& host) {
    asio::io_context io;
    // Binding port 0 makes the kernel choose a port; the acceptor closes on return, leaving the
    // port free but open to reuse.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address(host), 0));
    return a.local_endpoint().port();
}

bool accepts(const std::string& host, std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    // One blocking connect: success means something already listens there.
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), port), ec);
    return !ec;
}

void stop(int pid) {
    // A pid of -1 means no child is running. kill with 0 or a negative pid would signal whole
    // process groups.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

} // namespace

VsftpdPeer::VsftpdPeer(const std::filesystem::path& root, FtpTls tls, const std::string& host,
                       const std::string& cert_name)
    : dir_(fresh_dir("brackwen-vsftpd-")) {
    // A colon marks an IPv6 literal, which needs the IPv6 listen options instead.
    bool v6 = host.find(':') != std::string::npos;
    std::ostringstream conf;
    // background=NO keeps vsftpd as the forked process itself, so the pid kept here is the
    // server's and can be killed and reaped.
    conf << "background=NO\nrun_as_launching_user=YES\n"
         << (v6 ? "listen=NO\nlisten_ipv6=YES\nlisten_address6=" : "listen=YES\nlisten_address=") << host << "\n"
         << "anonymous_enable=YES\nno_anon_password=YES\nanon_root=" << root.string() << "\n"
         << "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
         << "anon_world_readable_only=NO\nanon_umask=022\nlocal_enable=NO\nseccomp_sandbox=NO\n"
         << "vsftpd_log_file=" << (dir_ / "log").string() << "\nlog_ftp_protocol=YES\nxferlog_enable=YES\n";
    // With TLS, anonymous control and data connections are both forced onto TLS; implicit mode
    // starts TLS at connect rather than after AUTH.
    if (tls != FtpTls::none) {
        const auto& ca = test_ca();
        conf << "ssl_enable=YES\nrsa_cert_file=" << ca.cert(cert_name).string()
             << "\nrsa_private_key_file=" << ca.key(cert_name).string()
             << "\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n";
        if (tls == FtpTls::implicit_tls) conf << "implicit_ssl=YES\n";
    }
    // A port another process takes between our probe and vsftpd's bind is tried again.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        // The port is probed afresh and the config rewritten on each attempt.
        auto port = free_port(host);
        {
            std::ofstream out(dir_ / "vsftpd.conf");
            out << conf.str() << "listen_port=" << port << "\n";
        }
        // Before the fork: the child may not allocate (another thread may
        // have held the allocator's lock at that moment).
        std::string conf_path = (dir_ / "vsftpd.conf").string();
        int pid = ::fork();
        // 127 from a failed exec makes the parent's waitpid see an early exit.
        if (pid == 0) {
            ::execl("/usr/sbin/vsftpd", "vsftpd", conf_path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Polls for up to 200 × 10 ms, about 2 s. A child that has already exited, for example
        // because its bind failed, leaves pid -1 for the next attempt.
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            if (accepts(host, port)) {
                pid_ = pid;
                port_ = port;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A child that ran but never accepted is killed before retrying; with pid -1 stop does
        // nothing.
        if (port_ == 0) stop(pid);
    }
    if (port_ == 0) throw std::runtime_error("vsftpd did not start");
}

// Removing dir_ also deletes the config and the protocol log, so log() must be read before
// destruction; errors are ignored.
VsftpdPeer::~VsftpdPeer() {
    stop(pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string VsftpdPeer::log() const {
    // A missing log yields an empty string.
    std::ifstream in(dir_ / "log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

PyFtpPeer::PyFtpPeer(const std::filesystem::path& root, std::vector<std::string> options,
                     const std::string& cert_name, const std::string& host)
    : log_(fresh_dir("brackwen-pyftp-") / "commands.log") {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(BRACKWEN_TEST_PEERS_DIR) + "/ftp_peer.py",
                                  "--root",           root.string(),
                                  "--log",            log_.string(),
                                  "--host",           host};
    if (!cert_name.empty()) {
        const auto& ca = test_ca();
        argv.insert(argv.end(), {"--cert", ca.cert(cert_name).string(), "--key", ca.key(cert_name).string()});
    }
    argv.insert(argv.end(), options.begin(), options.end());
    // spawn_reporting returns the first stdout line beginning "PORT ", or an empty string if none
    // came. The port follows those five characters, and a port still 0 stops the child and throws.
    auto [pid, line] = spawn_reporting(argv, {}, "PORT ");
    pid_ = pid;
    if (line.rfind("PORT ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    if (port_ == 0) {
        stop(pid_);
        throw std::runtime_error("ftp_peer.py did not start");
    }
}

PyFtpPeer::~PyFtpPeer() {
    stop(pid_);
    std::error_code ec;
    std::filesystem::remove_all(log_.parent_path(), ec);
}

std::vector<std::string> PyFtpPeer::commands() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// No temporary directory is made, so the destructor only stops the child.
FaultFtpPeer::FaultFtpPeer(const std::string& fault, const std::string& reply, const std::string& cert_name) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(BRACKWEN_TEST_PEERS_DIR) + "/ftp_fault_peer.py",
                                  "--fault", fault};
    if (!reply.empty()) argv.insert(argv.end(), {"--reply", reply});
    if (!cert_name.empty()) {
        const auto& ca = test_ca();
        argv.insert(argv.end(), {"--cert", ca.cert(cert_name).string(), "--key", ca.key(cert_name).string()});
    }
    auto [pid, line] = spawn_reporting(argv, {}, "PORT ");
    pid_ = pid;
    if (line.rfind("PORT ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    if (port_ == 0) {
        stop(pid_);
        throw std::runtime_error("ftp_fault_peer.py did not start");
    }
}

FaultFtpPeer::~FaultFtpPeer() { stop(pid_); }

} // namespace brackwen::test
