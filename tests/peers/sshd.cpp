/*
 * Gives tests real OpenSSH processes plus the helpers they need: temporary directories, shell
 * quoting, commands run through popen, and picking a port. Children are started with posix_spawn,
 * with stdout and stderr appended to a log. They are ended by stop_process(), which sends SIGTERM
 * and falls back to SIGKILL. Sshd writes a host key, authorized_keys, a pam_matrix PAM stack and
 * sshd_config into its directory. It then starts through the run-sshd script and waits for its log
 * to say it is listening, retrying on a new port if the bind fails. SshAgent runs ssh-agent in the
 * foreground and waits until its socket accepts connections.
 */
#include "peers/sshd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace brackwen::test {

TempDir::TempDir() {
    std::random_device rd;
    // The pid plus a random number keeps directories apart between processes and within one.
    path_ = fs::temp_directory_path() / ("brackwen-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload ignores a failure, so the destructor never throws.
    fs::remove_all(path_, ec);
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    // Each single quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string run_command(const std::string& command) {
    std::string output;
    // Stderr is merged into the output, so a failure message carries what the command printed.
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
    // When the uid has no passwd entry, "root" is used.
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
    // The socket is closed before returning, so the port is only known to be free at that moment.
    return ntohs(addr.sin_port);
}

bool have_program(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

namespace {

// posix_spawn, not fork: a test's other threads may hold locks a forked child would wait on forever.
pid_t spawn_logged(std::vector<std::string> argv, const fs::path& log) {
    // The pointers point into this function's own copy of argv, which outlives the spawn.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Stderr duplicates the log-backed stdout, so both streams land in one file in order.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be a full path.
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and does not set errno.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// SIGTERM ends our peers at once; one that does not is killed rather than waited on forever.
void stop_process(int& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0;; ++i) {
        int status = 0;
        // The first 1000 checks, about 10 s, do not block. SIGKILL goes out at the 500th, about 5
        // s in. After that, waitpid blocks until the child is reaped.
        if (::waitpid(pid, &status, i < 1000 ? WNOHANG : 0) == pid) break;
        if (i == 500) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A second call then returns at once.
    pid = -1;
}

// Stops a peer whose start did not get as far as `up = true`, whatever ended that start.
struct StopUnlessUp {
    // A reference to the owner's pid, so stop_process resets the owner's member.
    int& pid;
    bool up = false;
    // Also runs while the exception leaves a constructor or start(), which is what stops a
    // half-started child.
    ~StopUnlessUp() {
        if (!up) stop_process(pid);
    }
};

} // namespace

fs::path make_key(const fs::path& dir, const std::string& name, const std::string& type, const std::string& passphrase) {
    auto path = dir / name;
    // rsa gets 2048 bits, ecdsa 256, and any other type its default size.
    std::string bits = type == "rsa" ? " -b 2048" : type == "ecdsa" ? " -b 256" : "";
    run_command("ssh-keygen -q -t " + type + bits + " -N " + shell_quote(passphrase) + " -C test -f " +
                shell_quote(path.string()));
    return path;
}

Sshd::Sshd(const fs::path& dir, SshdOptions options) : dir_(dir), options_(std::move(options)) {
    for (const char* program : {"/usr/sbin/sshd", "/usr/bin/ssh-keygen"})
        if (!have_program(program)) throw std::runtime_error(std::string(program) + " is not installed");
    fs::create_directories(dir_);
    fs::create_directories("/run/sshd");
    port_ = free_port();
    run_command("ssh-keygen -q -t " + options_.host_key_type + " -N '' -f " + shell_quote((dir_ / "hostkey").string()));
    // Each key's .pub file is appended, one per line.
    std::ofstream keys(dir_ / "authorized_keys");
    for (const auto& key : options_.authorized_keys) {
        std::ifstream pub(key.string() + ".pub");
        keys << pub.rdbuf() << "\n";
    }
    // The file is closed before sshd can start, so sshd reads all of it.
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
        // One auth line is written per requested round.
        for (int i = 0; i < options_.pam_rounds; ++i) pam << "auth required " << matrix << "\n";
        pam << "account required " << matrix << "\n";
        pam << "password required " << matrix << "\n";
        pam << "session required " << matrix << "\n";
    }
    {
        std::ofstream passdb(dir_ / "passdb");
        // The line holds user, password and service, and the service matches the pam.d/sshd file.
        passdb << current_user() << ":" << options_.password << ":sshd\n";
    }
    std::ofstream cfg(dir_ / "sshd_config");
    // StrictModes is off, so the permissions of the temporary directory do not block key logins.
    cfg << "ListenAddress 127.0.0.1\n"
        << "Port " << port_ << "\n"
        << "HostKey " << (dir_ / "hostkey").string() << "\n"
        << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
        << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
        << "StrictModes no\nPermitRootLogin yes\nPubkeyAuthentication yes\nAllowTcpForwarding yes\n"
        << "UsePAM yes\nPasswordAuthentication yes\n"
        << "KbdInteractiveAuthentication " << (options_.keyboard_interactive ? "yes" : "no") << "\n"
        << "Subsystem sftp internal-sftp\nLogLevel VERBOSE\n"
        // Nothing of the machine's account in a login (run-sshd does the shell).
        << "PermitUserRC no\nPrintMotd no\nPrintLastLog no\n";
    if (!options_.authentication_methods.empty()) cfg << "AuthenticationMethods " << options_.authentication_methods << "\n";
    // Extra configuration goes last, as written.
    cfg << options_.extra_config;
}

bool Sshd::start() {
    auto log = dir_ / "sshd.log";
    // Only what this start wrote counts: the log is kept across restarts.
    std::uintmax_t log_start = fs::exists(log) ? fs::file_size(log) : 0;
    // Returns only what the log gained after log_start.
    auto fresh = [&] {
        auto all = this->log();
        return all.size() > log_start ? all.substr(log_start) : std::string();
    };
    pid_ = spawn_logged({"/bin/sh", BRACKWEN_TEST_PEERS_DIR "/run-sshd", dir_.string()}, log);
    // The guard stops the child on a throw or a timeout. The false return path has already cleared
    // pid_.
    StopUnlessUp guard{pid_};
    // Up once it says it listens: a banner alone may come from another test's sshd that took the same port.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fresh().find("Server listening on") != std::string::npos) {
            guard.up = true;
            return true;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A bind lost to another process returns false so the constructor can try a new port.
            // Any other exit throws with the whole log.
            if (fresh().find("Address already in use") != std::string::npos) return false;
            throw std::runtime_error("sshd exited:\n" + this->log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After 30 s the guard stops the child while the exception leaves.
    throw std::runtime_error("sshd did not start:\n" + this->log());
}

void Sshd::stop() { stop_process(pid_); }

void Sshd::restart_with_new_host_key() {
    stop();
    // Both files are removed so that ssh-keygen writes a new pair at the same path.
    fs::remove(dir_ / "hostkey");
    fs::remove(dir_ / "hostkey.pub");
    run_command("ssh-keygen -q -t " + options_.host_key_type + " -N '' -f " + shell_quote((dir_ / "hostkey").string()));
    // The restart reuses port_, so losing it while sshd was down is fatal here.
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
    // A .pub line is type, base64 key, then comment, and only the first two are kept.
    pub >> type >> key;
    return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key + "\n";
}

std::string Sshd::log() const {
    // Reads the whole log, including the output of earlier starts.
    std::ifstream in(dir_ / "sshd.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

SshAgent::SshAgent(const fs::path& dir) {
    socket_ = (dir / "agent.sock").string();
    // In the foreground: our own child, so it is stopped and reaped like the servers.
    pid_ = spawn_logged({"/usr/bin/ssh-agent", "-D", "-a", socket_}, dir / "agent.log");
    StopUnlessUp guard{pid_};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Up once it accepts: the socket file exists from bind on, before the agent listens.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // At most sun_path minus one bytes are copied, and the zeroed addr supplies the
        // terminator. A longer path is cut short.
        socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) {
            guard.up = true;
            return;
        }
        int status = 0;
        // If the agent exits before accepting, pid_ is cleared so the guard does not act on it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("ssh-agent exited");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("ssh-agent did not start");
}

SshAgent::~SshAgent() { stop_process(pid_); }

void SshAgent::add(const fs::path& key) {
    // SSH_AUTH_SOCK is set for this one command only.
    run_command("SSH_AUTH_SOCK=" + shell_quote(socket_) + " ssh-add " + shell_quote(key.string()));
}

void SshAgent::add_certificate_only(const fs::path& key) {
    add(key);
    // With -k, the delete skips certificates, so the agent keeps only the certificate that add()
    // loaded alongside the key.
    run_command("SSH_AUTH_SOCK=" + shell_quote(socket_) + " ssh-add -k -d " + shell_quote(key.string()));
}

} // namespace brackwen::test
