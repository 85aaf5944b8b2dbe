#include "peers/sshd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace brackwen::test {

TempDir::TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("brackwen-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed: " + command);
    std::array<char, 4096> buf{};
    while (auto n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
    int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + output);
    return output;
}

std::string current_user() {
    if (auto* pw = ::getpwuid(::getuid())) return pw->pw_name;
    return "root";
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool have_program(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

fs::path make_key(const fs::path& dir, const std::string& name, const std::string& type, const std::string& passphrase) {
    auto path = dir / name;
    std::string bits = type == "rsa" ? " -b 2048" : type == "ecdsa" ? " -b 256" : "";
    run_command("ssh-keygen -q -t " + type + bits + " -N " + shell_quote(passphrase) + " -C test -f " +
                shell_quote(path.string()));
    return path;
}

bool Sshd::available() { return have_program("/usr/sbin/sshd") && have_program("/usr/bin/ssh-keygen"); }

Sshd::Sshd(const fs::path& dir, SshdOptions options) : dir_(dir), options_(std::move(options)) {
    fs::create_directories(dir_);
    fs::create_directories("/run/sshd");
    port_ = free_port();
    run_command("ssh-keygen -q -t " + options_.host_key_type + " -N '' -f " + shell_quote((dir_ / "hostkey").string()));
    std::ofstream keys(dir_ / "authorized_keys");
    for (const auto& key : options_.authorized_keys) {
        std::ifstream pub(key.string() + ".pub");
        keys << pub.rdbuf() << "\n";
    }
    keys.close();
    // free_port() can hand two tests the same port; the one that loses the bind tries another.
    for (int attempt = 0;; ++attempt) {
        write_config();
        if (start()) break;
        if (attempt == 4) throw std::runtime_error("sshd found no free port:\n" + this->log());
        port_ = free_port();
    }
}

Sshd::~Sshd() { stop(); }

void Sshd::write_config() {
    fs::create_directories(dir_ / "pam.d");
    std::string matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=" + (dir_ / "passdb").string();
    {
        std::ofstream pam(dir_ / "pam.d" / "sshd");
        for (int i = 0; i < options_.pam_rounds; ++i) pam << "auth required " << matrix << "\n";
        pam << "account required " << matrix << "\n";
        pam << "password required " << matrix << "\n";
        pam << "session required " << matrix << "\n";
    }
    {
        std::ofstream passdb(dir_ / "passdb");
        passdb << current_user() << ":" << options_.password << ":sshd\n";
    }
    std::ofstream cfg(dir_ / "sshd_config");
    cfg << "ListenAddress 127.0.0.1\n"
        << "Port " << port_ << "\n"
        << "HostKey " << (dir_ / "hostkey").string() << "\n"
        << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
        << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
        << "StrictModes no\nPermitRootLogin yes\nPubkeyAuthentication yes\nAllowTcpForwarding yes\n"
        << "UsePAM yes\nPasswordAuthentication yes\n"
        << "KbdInteractiveAuthentication " << (options_.keyboard_interactive ? "yes" : "no") << "\n"
        << "Subsystem sftp internal-sftp\nLogLevel VERBOSE\n";
    if (!options_.authentication_methods.empty()) cfg << "AuthenticationMethods " << options_.authentication_methods << "\n";
    cfg << options_.extra_config;
}

bool Sshd::start() {
    auto log = dir_ / "sshd.log";
    // Only what this start wrote counts: the log is kept across restarts.
    std::uintmax_t log_start = fs::exists(log) ? fs::file_size(log) : 0;
    auto fresh = [&] {
        auto all = this->log();
        return all.size() > log_start ? all.substr(log_start) : std::string();
    };
    auto config = dir_ / "sshd_config";
    auto pam_dir = dir_ / "pam.d";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("LD_PRELOAD", "libpam_wrapper.so", 1);
        ::setenv("PAM_WRAPPER", "1", 1);
        ::setenv("PAM_WRAPPER_SERVICE_DIR", pam_dir.c_str(), 1);
        std::FILE* f = std::fopen(log.c_str(), "a");
        if (f) {
            ::dup2(fileno(f), 2);
            ::dup2(fileno(f), 1);
        }
        ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    // Ready once it listens and a connection gets a banner: a banner alone
    // may come from another test's sshd that took the same port.
    for (int i = 0; i < 200; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        char c = 0;
        if (up) up = ::recv(fd, &c, 1, 0) == 1;
        ::close(fd);
        if (up && fresh().find("Server listening on") != std::string::npos) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (fresh().find("Address already in use") != std::string::npos) return false;
            throw std::runtime_error("sshd exited:\n" + this->log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("sshd did not start:\n" + this->log());
}

void Sshd::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

void Sshd::restart_with_new_host_key() {
    stop();
    fs::remove(dir_ / "hostkey");
    fs::remove(dir_ / "hostkey.pub");
    run_command("ssh-keygen -q -t " + options_.host_key_type + " -N '' -f " + shell_quote((dir_ / "hostkey").string()));
    if (!start()) throw std::runtime_error("sshd lost its port on restart:\n" + this->log());
}

std::string Sshd::host_fingerprint() const {
    auto out = run_command("ssh-keygen -l -E sha256 -f " + shell_quote(host_key_pub().string()));
    std::istringstream in(out);
    std::string bits, fp;
    in >> bits >> fp;
    return fp;
}

std::string Sshd::known_hosts_line() const {
    std::ifstream pub(host_key_pub());
    std::string type, key;
    pub >> type >> key;
    return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key + "\n";
}

std::string Sshd::log() const {
    std::ifstream in(dir_ / "sshd.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

SshAgent::SshAgent(const fs::path& dir) {
    socket_ = (dir / "agent.sock").string();
    auto out = run_command("ssh-agent -s -a " + shell_quote(socket_));
    auto at = out.find("SSH_AGENT_PID=");
    if (at == std::string::npos) throw std::runtime_error("ssh-agent: " + out);
    pid_ = std::stoi(out.substr(at + 14));
}

SshAgent::~SshAgent() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

void SshAgent::add(const fs::path& key) {
    run_command("SSH_AUTH_SOCK=" + shell_quote(socket_) + " ssh-add " + shell_quote(key.string()));
}

void SshAgent::add_certificate_only(const fs::path& key) {
    add(key);
    run_command("SSH_AUTH_SOCK=" + shell_quote(socket_) + " ssh-add -k -d " + shell_quote(key.string()));
}

} // namespace brackwen::test
