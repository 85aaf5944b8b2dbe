#pragma once

// An HTTP server on 127.0.0.1 or ::1 (port 0), over TLS or plain TCP, that answers
// each request with scripted bytes and can misbehave the way real servers
// do: drip slowly, stop early, close without close_notify, reset, keep the
// connection open. Every raw request is kept. Also the test CA (made with
// the openssl command) and `openssl s_server -HTTP` for version tests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackwen::test {

// The certificates of tests/peers/make-test-ca, made once per process.
struct TestCa {
    std::filesystem::path dir;
    std::filesystem::path ca() const { return dir / "ca.pem"; }
    std::filesystem::path cert(const std::string& name) const { return dir / (name + ".pem"); }
    std::filesystem::path key(const std::string& name) const { return dir / (name + ".key"); }
    std::string ca_pem() const;
};
const TestCa& test_ca();

struct HttpReply {
    enum class End { close_notify, truncate, reset, keep_open };
    std::string bytes;             // head and body, written as they are
    std::size_t drip_bytes = 0;    // > 0: written in pieces this large...
    std::chrono::milliseconds drip_delay{0}; // ...this far apart
    End end = End::close_notify;
};

// A complete response with Content-Length unless `headers` names its own framing.
std::string http_response(int status, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          bool content_length = true);

using HttpHandler = std::function<HttpReply(const std::string& request)>;

class HttpsPeer {
public:
    // `cert_name`: a certificate of the test CA; empty for plain HTTP.
    // `address`: the loopback address it listens on ("::1" for IPv6).
    HttpsPeer(std::string cert_name, HttpHandler handler, const std::string& address = "127.0.0.1");
    ~HttpsPeer();
    HttpsPeer(const HttpsPeer&) = delete;
    HttpsPeer& operator=(const HttpsPeer&) = delete;

    std::uint16_t port() const;
    std::vector<std::string> requests() const;
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// `openssl s_server -HTTP` serving files of `root` (each file holds a whole
// raw response) with the given extra options, e.g. {"-tls1_2"}.
class OpenSslHttpServer {
public:
    OpenSslHttpServer(const std::filesystem::path& root, const std::string& cert_name, std::vector<std::string> options);
    ~OpenSslHttpServer();
    std::uint16_t port() const { return port_; }

private:
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

// tests/peers/chat_peer.py: a chat-completion endpoint (TLS with a test-CA
// certificate, or plain) that logs each raw request as a JSON line.
class ChatPeer {
public:
    ChatPeer(const std::filesystem::path& log, const std::string& cert_name = "", std::vector<std::string> options = {});
    ~ChatPeer();
    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() const; // raw, in arrival order

private:
    std::filesystem::path log_;
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

// Starts argv with its standard output on a pipe and returns the pid and the
// first line it prints that begins with `prefix` (its port).
std::pair<int, std::string> spawn_reporting(std::vector<std::string> argv, const std::filesystem::path& cwd = {},
                                            const std::string& prefix = "");

} // namespace brackwen::test
