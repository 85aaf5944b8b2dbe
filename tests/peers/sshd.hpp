#pragma once

// Real peers for SSH tests: sshd from openssh-server on 127.0.0.1 with its
// own config, host key, authorized keys and PAM (pam_wrapper + pam_matrix),
// started by run-sshd beside this file (logins run no start-up file of the
// machine, and the server has a /tmp of its own), keys from ssh-keygen, and
// an ssh-agent.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brackwen::test {

// A fresh directory under the temp folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs a shell command; throws with its output when it fails.
std::string run_command(const std::string& command);
std::string shell_quote(const std::string& s);
std::string current_user();
std::uint16_t free_port();
bool have_program(const std::string& path);

// Makes a key pair with ssh-keygen; returns the private key path.
std::filesystem::path make_key(const std::filesystem::path& dir, const std::string& name,
                               const std::string& type = "ed25519", const std::string& passphrase = "");

struct SshdOptions {
    std::string password = "secret";         // the test user's password (PAM)
    bool keyboard_interactive = false;
    int pam_rounds = 1;                       // auth lines in the PAM stack
    std::string authentication_methods;      // AuthenticationMethods, empty: any
    std::string host_key_type = "ed25519";
    std::vector<std::filesystem::path> authorized_keys; // private key paths; .pub is read
    std::string extra_config;
};

class Sshd {
public:
    // Throws when sshd cannot be started; nothing of it is left running then.
    Sshd(const std::filesystem::path& dir, SshdOptions options = {});
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    std::uint16_t port() const { return port_; }
    // "SHA256:..." of the current host key, as ssh-keygen prints it.
    std::string host_fingerprint() const;
    std::filesystem::path host_key_pub() const { return dir_ / "hostkey.pub"; }
    // A known_hosts line for this server as OpenSSH writes it.
    std::string known_hosts_line() const;
    // New host key, same port.
    void restart_with_new_host_key();
    void stop();
    std::string log() const;
    // The listening server's process; its sessions are its descendants.
    int pid() const { return pid_; }

private:
    void write_config();
    bool start(); // false when another process holds the port

    std::filesystem::path dir_;
    SshdOptions options_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

// ssh-agent -a on a socket in `dir`; killed at the end.
class SshAgent {
public:
    explicit SshAgent(const std::filesystem::path& dir);
    ~SshAgent();
    SshAgent(const SshAgent&) = delete;
    SshAgent& operator=(const SshAgent&) = delete;
    const std::string& socket() const { return socket_; }
    void add(const std::filesystem::path& key);
    // Adds KEY-cert.pub's certificate and drops the plain identity again.
    void add_certificate_only(const std::filesystem::path& key);

private:
    std::string socket_;
    int pid_ = -1;
};

} // namespace brackwen::test
