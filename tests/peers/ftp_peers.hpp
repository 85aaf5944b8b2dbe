#pragma once

// FTP servers on loopback for the FTP driver's tests: vsftpd (plain,
// explicit and implicit TLS) and a scripted pyftpdlib server for what vsftpd
// never does. Both on ephemeral ports, serving a directory of the test's.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brackwen::test {

enum class FtpTls { none, explicit_tls, implicit_tls };

class VsftpdPeer {
public:
    // `host`: "127.0.0.1" or "::1". TLS uses the test CA's `cert_name`.
    VsftpdPeer(const std::filesystem::path& root, FtpTls tls = FtpTls::none, const std::string& host = "127.0.0.1",
               const std::string& cert_name = "good");
    ~VsftpdPeer();
    VsftpdPeer(const VsftpdPeer&) = delete;
    VsftpdPeer& operator=(const VsftpdPeer&) = delete;

    std::uint16_t port() const { return port_; }
    int pid() const { return pid_; }
    // The protocol log, for what was sent.
    std::string log() const;

private:
    std::filesystem::path dir_;
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

// tests/peers/ftp_peer.py; user "user", password "secret".
class PyFtpPeer {
public:
    PyFtpPeer(const std::filesystem::path& root, std::vector<std::string> options = {},
              const std::string& cert_name = "", const std::string& host = "127.0.0.1");
    ~PyFtpPeer();
    PyFtpPeer(const PyFtpPeer&) = delete;
    PyFtpPeer& operator=(const PyFtpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // Every command line received, in order.
    std::vector<std::string> commands() const;

private:
    std::filesystem::path log_;
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

// tests/peers/ftp_fault_peer.py: one scripted control-connection fault
// ("reply-in-transfer", "close-in-transfer", "close-all-in-transfer",
// "reset-data-in-transfer", "split-final", "reply-idle"); `reply` is the
// line it then sends. With `cert_name`, explicit TLS on the test CA.
class FaultFtpPeer {
public:
    explicit FaultFtpPeer(const std::string& fault, const std::string& reply = "", const std::string& cert_name = "");
    ~FaultFtpPeer();
    FaultFtpPeer(const FaultFtpPeer&) = delete;
    FaultFtpPeer& operator=(const FaultFtpPeer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace brackwen::test
