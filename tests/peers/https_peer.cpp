/*
 * Provides HTTPS test peers. It holds a test CA built once by a script, a raw response builder,
 * the in-process HttpsPeer, and the process-based OpenSslHttpServer and ChatPeer, which are
 * started through spawn_reporting. HttpsPeer runs its own io_context on a background thread.
 * There, accept_loop spawns serve for each connection, serve does the optional TLS handshake, and
 * answer reads one request. answer then records the request under the mutex, asks the handler for
 * an HttpReply, writes it, and ends the connection as the reply's end field says.
 */
#include "peers/https_peer.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace brackwen::test {

namespace {
// Completion token that returns the error code inside a tuple instead of throwing, so each failure
// is checked inline.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
}

// The CA certificate as PEM text, used by the tests as trust anchors.
std::string TestCa::ca_pem() const {
    std::ifstream in(ca());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const TestCa& test_ca() {
    // A function-local static, so the CA is built once per process on first use, with
    // initialization safe across threads. The script's stdout is discarded, and a nonzero exit
    // throws.
    static const TestCa ca = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "brackwen-ca-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        std::string cmd = std::string("bash '") + BRACKWEN_TEST_PEERS_DIR + "/make-test-ca' '" + tmpl + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-test-ca failed in " + tmpl);
        // The atexit handler must be captureless, so it reads the directory from a static copy.
        static std::string dir = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        return TestCa{tmpl};
    }();
    return ca;
}

std::string http_response(int status, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers, bool content_length) {
    // The reason phrase is always "X". Headers keep their given order. With content_length,
    // Content-Length is the body's byte size; for example, (200, "ok") gives "HTTP/1.1 200
    // X\r\nContent-Length: 2\r\n\r\nok".
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    if (content_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

// State shared between the test thread and the io thread; the mutex guards only requests.
struct HttpsPeer::Impl {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    HttpHandler handler;
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    std::thread thread;

    template <class S>
    asio::awaitable<std::optional<std::string>> read_request(S& s) {
        std::string buffer;
        std::vector<char> block(65536);
        // The head is looked for in what came since the last look, and its
        // length read once: a large body arrives in many reads.
        std::size_t searched = 0;
        std::optional<std::size_t> whole;
        while (true) {
            if (!whole) {
                auto end = buffer.find("\r\n\r\n", searched);
                // The next search restarts 3 bytes back, so a "\r\n\r\n" split across reads is
                // still found; a 10-byte buffer ending "\r\n\r" resumes at offset 7.
                searched = buffer.size() < 3 ? 0 : buffer.size() - 3;
                if (end != std::string::npos) {
                    std::size_t length = 0;
                    auto at = buffer.find("Content-Length: ");
                    // Content-Length counts only inside the head, and the name match is
                    // case-sensitive. stoul stops at the "\r" after the digits.
                    if (at != std::string::npos && at < end) length = std::stoul(buffer.substr(at + 16, 20));
                    whole = end + 4 + length;
                }
            }
            if (whole && buffer.size() >= *whole) co_return buffer;
            auto [ec, n] = co_await s.async_read_some(asio::buffer(block), as_tuple);
            if (ec) co_return std::nullopt;
            buffer.append(block.data(), n);
        }
    }

    template <class S>
    asio::awaitable<void> answer(S& s, asio::ip::tcp::socket& raw) {
        auto request = co_await read_request(s);
        if (!request) co_return;
        {
            std::lock_guard lock(mutex);
            requests.push_back(*request);
        }
        HttpReply reply = handler(*request);
        std::string_view rest = reply.bytes;
        asio::steady_timer timer(io);
        while (!rest.empty()) {
            // A drip_bytes of 0 writes everything at once. Otherwise each write is at most that
            // many bytes, with drip_delay between writes but not after the last.
            std::size_t n = reply.drip_bytes ? std::min(reply.drip_bytes, rest.size()) : rest.size();
            auto [ec, written] = co_await asio::async_write(s, asio::buffer(rest.data(), n), as_tuple);
            if (ec) co_return;
            rest.remove_prefix(n);
            if (reply.drip_delay.count() > 0 && !rest.empty()) {
                timer.expires_after(reply.drip_delay);
                co_await timer.async_wait(as_tuple);
            }
        }
        asio::error_code ignored;
        // close_notify sends a TLS shutdown, which only the TLS stream type has. truncate just
        // closes TCP. reset sets linger 0 so the close sends an RST. keep_open waits until the
        // client sends or closes.
        switch (reply.end) {
        case HttpReply::End::close_notify:
            if constexpr (!std::is_same_v<S, asio::ip::tcp::socket>) co_await s.async_shutdown(as_tuple);
            break;
        case HttpReply::End::truncate:
            break;
        case HttpReply::End::reset:
            raw.set_option(asio::socket_base::linger(true, 0), ignored);
            break;
        case HttpReply::End::keep_open: {
            // Until the client gives up.
            co_await raw.async_wait(asio::socket_base::wait_read, as_tuple);
            break;
        }
        }
        // The raw socket is closed on every ending.
        raw.close(ignored);
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        if (!tls) {
            co_await answer(socket, socket);
            co_return;
        }
        // The TLS stream wraps a reference so answer can still set options on and close the
        // underlying socket.
        asio::ssl::stream<asio::ip::tcp::socket&> s(socket, *tls);
        auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, as_tuple);
        // A failed handshake ends quietly with no request recorded, which the certificate tests
        // rely on.
        if (ec) co_return;
        co_await answer(s, socket);
    }

    asio::awaitable<void> accept_loop() {
        while (true) {
            auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
            if (ec) co_return;
            // Each connection runs in its own coroutine, so a slow or held connection does not
            // block accepting the next.
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

HttpsPeer::HttpsPeer(std::string cert_name, HttpHandler handler, const std::string& address)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    if (!cert_name.empty()) {
        const auto& ca = test_ca();
        impl_->tls.emplace(asio::ssl::context::tls_server);
        // Weak test certificates must load here; refusing them is the client's job.
        SSL_CTX_set_security_level(impl_->tls->native_handle(), 0);
        impl_->tls->use_certificate_chain_file(ca.cert(cert_name).string());
        impl_->tls->use_private_key_file(ca.key(cert_name).string(), asio::ssl::context::pem);
    }
    // Port 0 lets the kernel pick an ephemeral port, which port() reads back from the acceptor.
    asio::ip::tcp::endpoint ep(asio::ip::make_address(address), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    // The thread starts only after the accept loop is queued, so run has work and keeps going
    // until stop.
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpsPeer::~HttpsPeer() {
    // stop makes run return on the io thread; the Impl and its sockets are destroyed only after
    // the join.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t HttpsPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::string> HttpsPeer::requests() const {
    // A copy taken under the lock, since the io thread may be appending.
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::string HttpsPeer::url(const std::string& path, const std::string& host) const {
    return std::string(impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(port()) + path;
}

// Forks a child with stdout on a pipe, stderr on /dev/null, and an optional working directory; the
// child exits 126 if chdir fails and 127 if exec fails. Returns the pid and the first stdout line
// beginning with prefix, newline included, or an empty string if stdout closes first.
std::pair<int, std::string> spawn_reporting(std::vector<std::string> argv, const std::filesystem::path& cwd,
                                            const std::string& prefix) {
    // Built before the fork: the child may not allocate, since another of
    // the test's threads may have held the allocator's lock at that moment.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    // O_CLOEXEC keeps the pipe out of other children; the dup2 onto fd 1 clears that flag for this
    // child only.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[512];
    std::string first;
    while (std::fgets(line, sizeof line, f)) {
        first = line;
        if (first.rfind(prefix, 0) == 0) break;
        first.clear();
    }
    // Its later output is drained, so it never blocks on a full pipe.
    std::thread([f] {
        char sink[512];
        while (std::fgets(sink, sizeof sink, f)) {
        }
        std::fclose(f);
    }).detach();
    return {pid, first};
}

// s_server -HTTP serves paths relative to its working directory, hence root as cwd. Port 0 lets it
// choose.
OpenSslHttpServer::OpenSslHttpServer(const std::filesystem::path& root, const std::string& cert_name,
                                     std::vector<std::string> options) {
    const auto& ca = test_ca();
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0", "-HTTP",
                                  "-cert", ca.cert(cert_name).string(), "-key", ca.key(cert_name).string()};
    argv.insert(argv.end(), options.begin(), options.end());
    auto [pid, line] = spawn_reporting(argv, root, "ACCEPT ");
    pid_ = pid;
    // "ACCEPT 127.0.0.1:PORT"
    if (line.rfind("ACCEPT ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    if (port_ == 0) throw std::runtime_error("openssl s_server did not start");
}

ChatPeer::ChatPeer(const std::filesystem::path& log, const std::string& cert_name, std::vector<std::string> options)
    : log_(log) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(BRACKWEN_TEST_PEERS_DIR) + "/chat_peer.py", "--log",
                                  log.string()};
    if (!cert_name.empty()) {
        const auto& ca = test_ca();
        argv.insert(argv.end(), {"--cert", ca.cert(cert_name).string(), "--key", ca.key(cert_name).string()});
    }
    argv.insert(argv.end(), options.begin(), options.end());
    auto [pid, line] = spawn_reporting(argv);
    pid_ = pid;
    // The script's first stdout line is its port number alone.
    if (!line.empty()) port_ = static_cast<std::uint16_t>(std::stoi(line));
    if (port_ == 0) throw std::runtime_error("chat_peer.py did not start");
}

ChatPeer::~ChatPeer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::vector<std::string> ChatPeer::requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line).get<std::string>());
    return out;
}

OpenSslHttpServer::~OpenSslHttpServer() {
    // The guard skips kill when no process was recorded.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

} // namespace brackwen::test
