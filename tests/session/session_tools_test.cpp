// Local forwards and SOCKS5 proxies over a live terminal's route to a real
// sshd; the destinations are loopback servers of the test: echo, a byte
// counter that answers after end of input, a source, and a listener whose
// full queue makes sshd's open hang.

#include "session/local_forward.hpp"
#include "session/session_manager.hpp"
#include "session/session_tools.hpp"
#include "session/socks5_proxy.hpp"
#include "session/ssh_terminal.hpp"
#include "ssh/channel.hpp"
#include "ssh/connection.hpp"
#include "ssh/ssh_test_support.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace brackwen::test {
namespace {

using namespace std::chrono_literals;

// Counts the entries of /proc/self/fd, which includes the descriptor the directory iterator itself
// holds open; that extra one is present in every call, so two counts taken this way can be
// compared as before and after values for leak checks.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Builds "number=target " pairs for failure messages; read_symlink reports into `ec` instead of
// throwing, so a descriptor that closes between listing and reading gives an empty target rather
// than aborting the test.
std::string descriptor_names() {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        out += e.path().filename().string() + "=" + std::filesystem::read_symlink(e.path(), ec).string() + " ";
    }
    return out;
}

int listen_loopback(int backlog = 64) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Lets a later bind reuse the address, as the tests rebind ports they have just released.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0)
        throw std::runtime_error("listen");
    return fd;
}

// getsockname yields the port in network byte order; ntohs gives the host value used everywhere
// else.
std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A connected client; reads end after `limit` without data.
class Client {
public:
    // The connect result is stored rather than thrown, so tests can assert that a port refuses
    // with `EXPECT_FALSE(Client(port).connected())`.
    explicit Client(std::uint16_t port, std::chrono::milliseconds limit = 10s) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Splits the limit into seconds and microseconds for SO_RCVTIMEO; e.g. 2500 ms gives
        // tv_sec 2 and tv_usec 500 * 1000 = 500000.
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    // Loops over partial sends until every byte is written. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE, and the method then stops quietly; the caller notices
    // through what it reads back.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Sends end of input while the socket stays readable, so a destination such as the counter
    // sees its input end and the reply can still travel back.
    void shut_write() { ::shutdown(fd_, SHUT_WR); }
    // Reads until `n` bytes, end of input, an error or the time limit.
    std::string read(std::size_t n) {
        // A read that collects all `n` bytes leaves `ended_` as the previous read set it; only a
        // read that stops early updates it.
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            // Asks for at most the remaining count, so no byte past `n` is consumed; with npos as
            // `n` the buffer size is the bound.
            auto got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) {
                // 0 is an orderly close and ECONNRESET a reset; a receive timeout from SO_RCVTIMEO
                // gives another errno, so `ended_` stays false and tests can tell a hang from a
                // close. errno is read only when `got` is negative.
                ended_ = got == 0 || errno == ECONNRESET;
                break;
            }
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    // npos as the count means only end of input, an error or the time limit stops the read.
    std::string read_to_end() { return read(std::string::npos); }
    // The peer closed (end of input or reset) rather than the read timing out.
    bool ended() const { return ended_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
};

// Loopback destinations: every connection runs `serve` on its own thread.
class Destination {
public:
    using Serve = std::function<void(int fd)>;
    // `listener_` is set in the initializer list before the accept thread starts in the body, and
    // `served_` is constructed by then too, so run() never sees an unready member.
    explicit Destination(Serve serve) : serve_(std::move(serve)), listener_(listen_loopback()) {
        thread_ = std::thread([this] { run(); });
    }
    // Teardown order matters: set stop_, wake the blocked accept4, join the accept thread, close
    // the listener, then join each serving thread. Those joins wait for every serve to return,
    // which is why source() bounds its sends with a time limit.
    ~Destination() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        for (auto& t : served_) t.join();
    }
    std::uint16_t port() const { return port_of(listener_); }
    // Counted when a connection is taken, before its serving thread starts.
    int accepted() const { return accepted_; }
    // Connections whose `serve` has returned.
    int finished() const { return finished_; }

    // Copies back every received chunk, looping on partial sends, until end of input or an error.
    // The final half-close lets a client's read_to_end see end of input; after a failed send it
    // returns at once and run() closes the socket.
    static void echo(int fd) {
        char buf[65536];
        for (;;) {
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                auto w = ::send(fd, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0) return;
                off += w;
            }
        }
        ::shutdown(fd, SHUT_WR);
    }
    // Answers the count of bytes it read, once its input has ended.
    static void counter(int fd) {
        // The reply is sent only after recv returns 0 or an error, so it proves that a client's
        // half-close crossed the tunnel as end of input.
        char buf[65536];
        std::size_t total = 0;
        for (;;) {
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        // 300000 bytes read gives "count 300000"; 9 bytes give "count 9". There is no shutdown
        // here: run() closes the socket after return, which ends the stream.
        auto text = "count " + std::to_string(total);
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    // Sends `size` bytes of pattern() and ends its output; a send blocked for
    // 30 s gives up, so a channel left open cannot hang the test's end.
    static Serve source(std::size_t size) {
        // SO_SNDTIMEO of 30 s makes a blocked send return an error, which ends the serve so the
        // destructor's join can finish.
        return [size](int fd) {
            timeval tv{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            std::string chunk;
            // `off` advances by the chunk just sent; e.g. size 100000 sends 65536 bytes and then
            // 34464.
            for (std::size_t off = 0; off < size; off += chunk.size()) {
                // Passing `off` as the offset keeps the stream continuous across chunks, so a
                // reader can compare any slice with pattern(start, length).
                chunk = pattern(off, std::min<std::size_t>(size - off, 65536));
                for (std::size_t sent = 0; sent < chunk.size();) {
                    auto w = ::send(fd, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
                    if (w <= 0) return;
                    sent += static_cast<std::size_t>(w);
                }
            }
            ::shutdown(fd, SHUT_WR);
        };
    }
    // The bytes at [offset, offset + n) of an endless stream that repeats every 251 bytes.
    // Byte i is i % 251: a period and whole copies of it (byte by byte took
    // seconds in the sanitizer build).
    static std::string pattern(std::size_t offset, std::size_t n) {
        // A function-local static is initialised once, and that initialisation is thread-safe, so
        // concurrent serving threads can share `period`.
        static const std::string period = [] {
            std::string p(251, '\0');
            for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i);
            return p;
        }();
        std::string out;
        // The first append starts mid-period and the loop adds whole periods, so the string
        // overshoots `n` by less than one period before the resize; reserving n + 251 avoids
        // regrowth.
        out.reserve(n + period.size());
        // Starts at the offset's place in the cycle; e.g. offset 65536 gives 65536 % 251 = 25, so
        // the output begins with bytes 25 to 250 (226 bytes), then whole periods, then resize
        // trims to `n`.
        out.append(period, offset % period.size());
        while (out.size() < n) out.append(period);
        out.resize(n);
        return out;
    }

private:
    // Accepts until the listener fails or stop_ is set. A connection accepted after stop_ is
    // closed unserved, so no new serving thread is added while the destructor is joining.
    void run() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 || stop_) {
                if (fd >= 0) ::close(fd);
                return;
            }
            ++accepted_;
            // One thread per connection, so a serve blocked on a stalled reader holds back nothing
            // else. `served_` is touched only by this accept thread until the destructor has
            // joined it, so no lock is needed.
            served_.emplace_back([this, fd] {
                serve_(fd);
                ::close(fd);
                // Incremented after close, so finished() reaching N also means those N sockets are
                // closed.
                ++finished_;
            });
        }
    }

    Serve serve_;
    int listener_;
    // Atomic because the destructor writes it on another thread while run() reads it.
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    std::thread thread_;
    std::vector<std::thread> served_;
};

// A port nothing listens on.
std::uint16_t refusing_port() {
    int fd = listen_loopback();
    auto port = port_of(fd);
    ::close(fd);
    return port;
}

// A loopback port that refuses connections for as long as this lives: bound
// and never listening, so no test running beside this one can take it.
class RefusingPort {
public:
    // A bound socket that never listens: connects to its port are refused, while the binding keeps
    // any other socket from taking the port until destruction.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Throws if the socket could not be created or bound, so port() is never read from a bad
        // descriptor.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_of(fd_); }

private:
    int fd_;
};

std::string socks_connect_ipv4(std::uint16_t port) {
    std::string r("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    r += static_cast<char>(port >> 8);
    r += static_cast<char>(port & 0xff);
    return r;
}

// A SOCKS5 greeting offering one method, no authentication; `chosen` is the proxy's two-byte
// answer selecting that method.
const std::string greeting("\x05\x01\x00", 3);
const std::string chosen("\x05\x00", 2);
// A 10-byte SOCKS5 reply carrying the given reply code with a zero IPv4 bound address and port;
// with `chosen` that makes the 12 bytes that `12 + 2` and `12 + 5` add to in the reads below.
std::string reply(int rep) { return std::string("\x05", 1) + static_cast<char>(rep) + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8); }

class SessionTools : public SshFixture {
protected:
    // Starts a real sshd under the fixture's temporary directory before any test opens a terminal
    // on it.
    void SetUp() override {
        SshFixture::SetUp();
        server_.emplace(dir_.path() / "sshd");
        pin(*server_);
        // Lets a tunnel open wait up to 8 s; RefusedAndStalledDestinations lowers it to 1 s so the
        // stalled opens time out quickly.
        tools_->limits.open_tunnel = 8s;
    }
    // Closes each session this test opened before sshd is dropped, so their tools end while the
    // server is still there.
    void TearDown() override {
        for (auto& id : open_) close_session(id);
        server_.reset();
        SshFixture::TearDown();
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        // Blocks the calling thread until threads running `io_` finish the coroutine; an exception
        // thrown inside it is rethrown by get(). If those threads are all busy, this waits.
        return asio::co_spawn(io_, std::move(op), asio::use_future).get();
    }

    // A terminal on sshd registered in the session table, as connect_ssh leaves it.
    std::string open_terminal() {
        auto conn = connect_ok(endpoint(*server_));
        // The coroutine takes its inputs as parameters, which are copied into its frame, so they
        // stay valid across every co_await.
        auto id = run([](std::shared_ptr<ssh::SshConnection> connection, storage::ConnectionRoute target,
                         std::shared_ptr<session::SessionManager> table,
                         session::EventSender events) -> asio::awaitable<std::string> {
            // An empty callback: route events are not collected by this helper.
            std::function<void(const RouteEvent&)> no_events;
            auto channel = co_await session::open_terminal_channel(connection, target, 1, no_events);
            session::SshSessionInfo info{std::make_shared<session::SshSessionConnection>(connection), {}, {},
                                         "127.0.0.1", target.port, target.username, nullptr};
            session::SessionEventSink sink(std::move(events));
            // An 80 by 24 terminal, the same size as the cols and rows in the harness script
            // below.
            auto opened = co_await session::open_terminal(channel, info, 80, 24, std::nullopt, std::move(sink));
            co_return table->register_session(std::move(opened.parts), std::move(opened.task));
        }(conn, endpoint(*server_), sessions_, [this](const SessionEvent& e) {
            if (auto* data = std::get_if<DataEvent>(&e)) {
                std::lock_guard lock(output_mutex_);
                output_.append(data->bytes.begin(), data->bytes.end());
            }
        }));
        // Recorded so TearDown closes it; closing an id already removed finds nothing and does
        // nothing.
        open_.push_back(id);
        return id;
    }
    void close_session(const std::string& id) {
        // Removing first means a second call for the same id finds no entry and sends nothing.
        if (auto removed = sessions_->remove(id)) removed->close.send(Unit{});
    }

    // `local_port` 0 lets the kernel pick the port, which comes back in the returned info; the
    // destination host is always loopback here.
    LocalForwardInfo forward(const std::string& session, std::uint16_t remote_port, std::uint16_t local_port = 0) {
        return session::start_local_forward(io_.get_executor(), tools_, *sessions_, session, local_port, "127.0.0.1",
                                            remote_port);
    }
    Socks5ProxyInfo proxy(const std::string& session, std::uint16_t local_port = 0) {
        return session::start_socks5_proxy(io_.get_executor(), tools_, *sessions_, session, local_port);
    }
    // Turns the stop's outcome into a value: nullopt on success, else the Error's message, so
    // tests can EXPECT_EQ both cases. The empty session string stops by id alone.
    std::optional<std::string> stop_forward(const std::string& id) {
        try {
            run(session::stop_local_forward(tools_, "", id));
            return std::nullopt;
        } catch (const Error& e) {
            return e.message();
        }
    }
    std::optional<std::string> stop_proxy(const std::string& id) {
        try {
            run(session::stop_socks5_proxy(tools_, id));
            return std::nullopt;
        } catch (const Error& e) {
            return e.message();
        }
    }
    std::optional<std::string> forward_error(const std::string& session) {
        auto f = session::get_local_forward(*tools_, session);
        // The "<no forward>" text keeps a missing forward apart from a forward whose last error is
        // empty.
        return f ? f->last_error : std::optional<std::string>("<no forward>");
    }
    template <class F>
    bool eventually(F check, std::chrono::milliseconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!check()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Types a command into the terminal and waits until `expected` shows in its output.
    bool terminal_answers(const std::string& session, const std::string& command, const std::string& expected) {
        // Blocks until the write coroutine on `io_` has finished.
        run(session::write_session(*sessions_, session, std::vector<std::uint8_t>(command.begin(), command.end())));
        return eventually([&] {
            std::lock_guard lock(output_mutex_);
            return output_.find(expected) != std::string::npos;
        });
    }

    std::optional<Sshd> server_;
    std::mutex output_mutex_;
    std::string output_; // every terminal's output, in arrival order
    // The session table shared with the tools; forward() and proxy() look sessions up in it.
    std::shared_ptr<session::SessionManager> sessions_ = session::SessionManager::create();
    std::shared_ptr<SessionToolsState> tools_ = std::make_shared<SessionToolsState>();
    // Ids of terminals opened by this test, closed in TearDown.
    std::vector<std::string> open_;
};

// Sixteen concurrent clients each move 1 MiB each way through one forward and one SSH connection,
// so channels must be multiplexed without mixing bytes.
TEST_F(SessionTools, ForwardCarriesSixteenClientsAtOnceBothWays) {
    Destination echo(Destination::echo);
    auto session = open_terminal();
    auto f = forward(session, echo.port());
    EXPECT_NE(f.local_port, 0);
    EXPECT_EQ(f.remote_host, "127.0.0.1");

    std::vector<std::future<bool>> clients;
    for (int i = 0; i < 16; ++i)
        clients.push_back(std::async(std::launch::async, [port = f.local_port, i] {
            Client c(port);
            // 1 << 20 = 1048576 bytes, each client using its own letter from 'a' to 'p', so bytes
            // crossing between channels would fail the comparison.
            std::string payload(1 << 20, static_cast<char>('a' + i));
            // Writing on a separate thread while reading: if the client only wrote, the echoed
            // data would fill every buffer on the way back and both ends would stall.
            std::thread writer([&] {
                c.send(payload);
                c.shut_write();
            });
            auto back = c.read_to_end();
            writer.join();
            // `ended()` requires that the half-close reached echo and that its shutdown came back
            // as end of input.
            return back == payload && c.ended();
        }));
    for (auto& c : clients) EXPECT_TRUE(c.get());
    EXPECT_EQ(forward_error(session), std::nullopt);
    EXPECT_EQ(stop_forward(f.id), std::nullopt);
}

TEST_F(SessionTools, HalfCloseCarriesTheReplyAndPipelinedSocksDataIsRelayed) {
    Destination counter(Destination::counter);
    auto session = open_terminal();
    auto f = forward(session, counter.port());
    {
        Client c(f.local_port);
        c.send(std::string(300000, 'x'));
        c.shut_write();
        EXPECT_EQ(c.read_to_end(), "count 300000");
        EXPECT_TRUE(c.ended());
    }
    // Greeting, request and data in one write: the data after the request is not lost.
    auto p = proxy(session);
    Client c(p.local_port);
    // Greeting (3 bytes), request (10) and "pipelined" (9) go in one send; the expected answer is
    // the method choice, a success reply, and "count 9" for the 9 data bytes.
    c.send(greeting + socks_connect_ipv4(counter.port()) + "pipelined");
    c.shut_write();
    EXPECT_EQ(c.read_to_end(), chosen + reply(0) + "count 9");
}

TEST_F(SessionTools, SixteenClientsAreServedAndTheSeventeenthIsClosedUnread) {
    Destination echo(Destination::echo);
    auto session = open_terminal();
    auto p = proxy(session);
    std::vector<std::unique_ptr<Client>> idle;
    // Sixteen clients that never send a greeting hold every connection slot of the proxy.
    for (int i = 0; i < 16; ++i) idle.push_back(std::make_unique<Client>(p.local_port));
    {
        // A 5 s read limit: had the 17th been kept waiting, read_to_end would time out and ended()
        // would be false.
        Client extra(p.local_port, 5s);
        extra.send(greeting);
        EXPECT_EQ(extra.read_to_end(), "");
        EXPECT_TRUE(extra.ended()) << "the 17th was kept waiting, not closed";
    }
    // Frees one slot; the retry below opens fresh clients with a 2 s limit until one gets the
    // method choice.
    idle.front().reset();
    bool served = eventually([&] {
        Client next(p.local_port, 2s);
        next.send(greeting);
        return next.read(2) == chosen;
    });
    EXPECT_TRUE(served);
    EXPECT_EQ(stop_proxy(p.id), std::nullopt);
}

TEST_F(SessionTools, StopClosesConnectedClientsFreesThePortAndEveryDescriptor) {
    Destination echo(Destination::echo);
    auto session = open_terminal();
    // Counted after the terminal is open, so only descriptors created by the forward and its
    // clients can make the later count higher.
    auto before = open_descriptors();
    auto before_names = descriptor_names();
    auto f = forward(session, echo.port());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<Client>(f.local_port));
        clients.back()->send("ping");
        // One round trip per client proves each channel is open before the stop.
        EXPECT_EQ(clients.back()->read(4), "ping");
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_forward(f.id), std::nullopt);
    // The stop has to return within 2 s even with sixteen channels open.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    for (auto& c : clients) {
        EXPECT_EQ(c->read_to_end(), "");
        EXPECT_TRUE(c->ended());
    }
    clients.clear();
    EXPECT_TRUE(session::list_local_forwards(*tools_, session).empty());
    // A connect to the old port is refused, so the listener is closed rather than only idle.
    EXPECT_FALSE(Client(f.local_port).connected());
    // Polled, since some sockets may still be closed on `io_` threads after the stop has returned.
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }))
        << open_descriptors() << " descriptors open, " << before << " before: " << before_names << " after: " << descriptor_names();
    // The port is bindable again at once.
    auto again = forward(session, echo.port(), f.local_port);
    EXPECT_EQ(again.local_port, f.local_port);
    // Stopping an unknown id returns no error.
    EXPECT_EQ(stop_forward("no such id"), std::nullopt);
}

TEST_F(SessionTools, StoppedToolsLeaveNothingWaitingOnTheSessionsEnd) {
    Destination echo(Destination::echo);
    auto session = open_terminal();
    // The watcher count on the session's end; each running tool is expected to add one.
    auto end = session::find_live_ssh_session(*sessions_, session).session_end;
    auto before = end.watcher_count();
    // Tools stopped with clients connected and with none, and both kinds.
    for (int i = 0; i < 40; ++i) {
        auto f = forward(session, echo.port());
        auto p = proxy(session);
        std::optional<Client> client;
        if (i % 2 == 0) {
            client.emplace(f.local_port);
            client->send("x");
            EXPECT_EQ(client->read(1), "x");
        }
        // Each listener takes its watch as its loop starts.
        EXPECT_TRUE(eventually([&] { return end.watcher_count() == before + 2; })) << end.watcher_count();
        EXPECT_EQ(stop_forward(f.id), std::nullopt);
        EXPECT_EQ(stop_proxy(p.id), std::nullopt);
    }
    EXPECT_EQ(end.watcher_count(), before);
    // A running tool still ends with its session.
    auto f = forward(session, echo.port());
    // Closing the session with a forward still running: the forward is expected to leave the
    // listing and its port to refuse connections.
    close_session(session);
    EXPECT_TRUE(eventually([&] { return session::list_local_forwards(*tools_, session).empty(); }));
    EXPECT_FALSE(Client(f.local_port).connected());
}

TEST_F(SessionTools, RefusedAndStalledDestinations) {
    auto session = open_terminal();
    RefusingPort refusing;
    // Stays refused for as long as `refusing` lives, so no other test can take the port.
    auto refused = refusing.port();
    // Backlog 0 and one queued connection: sshd's connect to it hangs.
    int stalled_fd = listen_loopback(0);
    auto stalled = port_of(stalled_fd);
    Client filler(stalled);
    // With a 1 s open limit the stalled destination times out quickly instead of waiting the
    // fixture's 8 s.
    tools_->limits.open_tunnel = 1s;

    auto f = forward(session, refused);
    {
        Client c(f.local_port);
        EXPECT_EQ(c.read_to_end(), "");
        EXPECT_TRUE(c.ended());
    }
    auto text = forward_error(session).value_or("");
    // rfind with position 0 returns 0 only if `text` starts with the given prefix.
    EXPECT_EQ(text.rfind("The SSH server could not open the destination: ", 0), 0u) << text;
    EXPECT_EQ(stop_forward(f.id), std::nullopt);

    auto slow = forward(session, stalled);
    {
        Client c(slow.local_port);
        EXPECT_EQ(c.read_to_end(), "");
        EXPECT_TRUE(c.ended());
    }
    // The timeout is reported with a text of its own, distinct from the refusal's prefix.
    EXPECT_EQ(forward_error(session), "The SSH server timed out opening the destination");

    auto p = proxy(session);
    for (auto [port, rep, text] : {std::tuple{refused, 5, std::string("failed: ")}, {stalled, 4, "timed out"}}) {
        Client c(p.local_port);
        c.send(greeting + socks_connect_ipv4(port));
        EXPECT_EQ(c.read_to_end(), chosen + reply(rep));
        // at(0) is the one proxy started on this session.
        auto last = session::list_socks5_proxies(*tools_, session).at(0).last_error.value_or("");
        auto expected = "SOCKS5 connect 127.0.0.1:" + std::to_string(port) + " " + text;
        EXPECT_EQ(last.substr(0, expected.size()), expected);
    }
    // A success clears the last error.
    Destination echo(Destination::echo);
    Client ok(p.local_port);
    ok.send(greeting + socks_connect_ipv4(echo.port()) + "hi");
    // 12 bytes of handshake answer plus the 2 bytes "hi" echoed back.
    EXPECT_EQ(ok.read(12 + 2), chosen + reply(0) + "hi");
    // The successful connect has cleared the error recorded by the two failed ones before it.
    EXPECT_EQ(session::list_socks5_proxies(*tools_, session).at(0).last_error, std::nullopt);
    ::close(stalled_fd);
}

TEST_F(SessionTools, StopAnswersInTimeWithSixteenClientsMidOpen) {
    auto session = open_terminal();
    // Backlog 0 and one queued `filler` connection, as in the test above, so every open sshd makes
    // to this port hangs.
    int stalled_fd = listen_loopback(0);
    auto stalled = port_of(stalled_fd);
    Client filler(stalled);
    auto p = proxy(session);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<Client>(p.local_port));
        clients.back()->send(greeting + socks_connect_ipv4(stalled));
        // Each client has its method choice before sending a CONNECT that will not complete; with
        // the 8 s open limit, all sixteen are still pending when the stop comes.
        EXPECT_EQ(clients.back()->read(2), chosen);
    }
    std::this_thread::sleep_for(200ms); // every open is on its way to sshd
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_proxy(p.id), std::nullopt);
    // The stop has to return within 2 s although sixteen opens are pending.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Each pending client is closed without any reply to its CONNECT.
    for (auto& c : clients) EXPECT_EQ(c->read_to_end(), "");
    // The terminal's route still serves: the abandoned opens did not break it.
    Destination echo(Destination::echo);
    auto f = forward(session, echo.port());
    Client c(f.local_port);
    c.send("after");
    // A fresh forward on the same session still relays, so the abandoned opens left the connection
    // usable.
    EXPECT_EQ(c.read(5), "after");
    ::close(stalled_fd);
}

TEST_F(SessionTools, Socks5HandshakeCases) {
    Destination echo(Destination::echo);
    auto session = open_terminal();
    auto p = proxy(session);
    // The echo port high byte first, the order every request here uses.
    auto port_bytes = std::string{static_cast<char>(echo.port() >> 8), static_cast<char>(echo.port() & 0xff)};
    struct Case {
        std::string name;
        std::string in;
        std::string out;
        bool closed; // the proxy closed the connection after `out`
    };
    const std::string domain = std::string("\x05\x01\x00\x03\x09", 5) + "127.0.0.1";
    // Each case gives the bytes sent, the exact bytes expected back, and whether the proxy must
    // then close; in "name holding NUL" the length byte 11 counts the embedded NUL and the
    // trailing 'x'.
    std::vector<Case> cases = {
        {"username/password only", std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2), true},
        {"no methods", std::string("\x05\x00", 2), std::string("\x05\xff", 2), true},
        {"SOCKS4 greeting", std::string("\x04\x01\x00", 3), "", true},
        {"none among others", std::string("\x05\x02\x02\x00", 4) + socks_connect_ipv4(echo.port()) + "ab",
         chosen + reply(0) + "ab", false},
        {"BIND", greeting + std::string("\x05\x02\x00\x01\x7f\x00\x00\x01", 8) + port_bytes, chosen + reply(7), true},
        {"UDP ASSOCIATE", greeting + std::string("\x05\x03\x00\x01", 4), chosen + reply(7), true},
        {"request version 4", greeting + std::string("\x04\x01\x00\x01", 4), chosen + reply(7), true},
        {"address type 2", greeting + std::string("\x05\x01\x00\x02", 4), chosen + reply(8), true},
        {"domain", greeting + domain + port_bytes + "cd", chosen + reply(0) + "cd", false},
        {"name not UTF-8", greeting + std::string("\x05\x01\x00\x03\x02\xff\xfe", 7) + port_bytes, chosen, true},
        {"name holding NUL", greeting + std::string("\x05\x01\x00\x03\x0b", 5) + std::string("127.0.0.1\0x", 11) +
                                 port_bytes,
         chosen, true},
        {"ends mid-request", greeting + std::string("\x05\x01", 2), chosen, true},
    };
    for (const auto& c : cases) {
        // A 3 s limit per client, so a case where the proxy wrongly waits fails quickly instead of
        // hanging.
        Client client(p.local_port, 3s);
        client.send(c.in);
        // Reads exactly the expected length; for the SOCKS4 greeting that length is 0, so nothing
        // is read before the check for the close.
        EXPECT_EQ(client.read(c.out.size()), c.out) << c.name;
        if (c.closed) {
            // In that case the proxy is still waiting for the rest of the request, so end of input
            // from the client is needed before it closes; every other closed case must close on
            // its own.
            if (c.name == "ends mid-request") client.shut_write();
            EXPECT_EQ(client.read_to_end(), "") << c.name;
            EXPECT_TRUE(client.ended()) << c.name;
        }
    }
    // Protocol errors are not the proxy's last error.
    EXPECT_EQ(session::list_socks5_proxies(*tools_, session).at(0).last_error, std::nullopt);

    // An IPv6 destination goes into the text without brackets.
    auto refused = refusing_port();
    Client c(p.local_port);
    // A 16-byte IPv6 address: 0x20 0x01 0x0d 0xb8, eleven zero bytes and 0x01, expected in the
    // text as 2001:db8::1.
    std::string to6 = greeting + std::string("\x05\x01\x00\x04\x20\x01\x0d\xb8", 8) + std::string(11, '\0') + "\x01";
    c.send(to6 + std::string{static_cast<char>(refused >> 8), static_cast<char>(refused & 0xff)});
    EXPECT_EQ(c.read_to_end(), chosen + reply(5));
    auto last = session::list_socks5_proxies(*tools_, session).at(0).last_error.value_or("");
    auto expected = "SOCKS5 connect 2001:db8::1:" + std::to_string(refused) + " failed: ";
    EXPECT_EQ(last.substr(0, expected.size()), expected);
}

TEST_F(SessionTools, CurlFetchesThroughProxyAndForward) {
    // 200000 bytes plus a marker, so a truncated transfer cannot match.
    auto body = std::string(200000, 'z') + "end";
    // Reads until the blank line ending the request headers, then sends the whole response with a
    // Content-Length and "Connection: close"; the socket is closed by Destination after return.
    Destination http([&body](int fd) {
        char buf[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        auto head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        auto all = head + body;
        ::send(fd, all.data(), all.size(), MSG_NOSIGNAL);
    });
    auto session = open_terminal();
    auto p = proxy(session);
    auto f = forward(session, http.port());
    auto out = dir_.path() / "got";
    // The URL names localhost, and --socks5-hostname hands that name to the proxy, so the request
    // takes the domain-name path.
    auto url = "http://localhost:" + std::to_string(http.port()) + "/file.txt";
    run_command("curl -sS --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(p.local_port) + " -o " +
                shell_quote(out.string()) + " " + shell_quote(url));
    EXPECT_EQ(run_command("cat " + shell_quote(out.string())), body);
    // The same fetch made directly against the forward's local port.
    run_command("curl -sS --max-time 20 -o " + shell_quote(out.string()) + " http://127.0.0.1:" +
                std::to_string(f.local_port) + "/file.txt");
    EXPECT_EQ(run_command("cat " + shell_quote(out.string())), body);
}

TEST_F(SessionTools, ClosingTheTerminalEndsItsToolsAndRefusesTheirPorts) {
    Destination echo(Destination::echo);
    auto session = open_terminal();
    auto other = open_terminal();
    auto f = forward(session, echo.port());
    auto p = proxy(session);
    // A forward on the other terminal, which must survive the first terminal's close.
    auto kept = forward(other, echo.port());
    // One round trip proves this client's channel is open before the close.
    Client relaying(f.local_port);
    relaying.send("x");
    EXPECT_EQ(relaying.read(1), "x");

    close_session(session);
    EXPECT_TRUE(eventually([&] {
        return session::list_local_forwards(*tools_, session).empty() &&
               session::list_socks5_proxies(*tools_, session).empty();
    }));
    // The open channel ends with the session, so the client sees end of input rather than a
    // timeout.
    EXPECT_EQ(relaying.read_to_end(), "");
    EXPECT_FALSE(Client(f.local_port).connected());
    EXPECT_FALSE(Client(p.local_port).connected());
    EXPECT_EQ(session::list_local_forwards(*tools_, other).size(), 1u);
    try {
        // Starting a forward on the closed session has to throw; reaching the next line means it
        // did not.
        forward(session, echo.port());
        ADD_FAILURE() << "started on a closed session";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "The selected SSH session has closed");
    }
    Client still(kept.local_port);
    still.send("y");
    EXPECT_EQ(still.read(1), "y");
}

TEST_F(SessionTools, LimitsListingsAndStartFailures) {
    Destination echo(Destination::echo);
    auto session = open_terminal();
    auto other = open_terminal();
    std::vector<std::string> ids;
    // Sixteen forwards split 8 and 8 over two sessions; the 17th is refused although its session
    // has only 8, so the limit counts every session's forwards together.
    for (int i = 0; i < 16; ++i) ids.push_back(forward(i % 2 ? session : other, echo.port()).id);
    // A port that was free just now, used to check that a refused start does not keep hold of it.
    auto spare = refusing_port();
    try {
        forward(session, echo.port(), spare);
        ADD_FAILURE() << "a 17th forward started";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Too many active local forwards");
    }
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(spare);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // A successful bind proves the refused start left the port free.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the refused start kept its port";
        ::close(fd);
    }
    auto listed = session::list_local_forwards(*tools_, session);
    // Only this session's 8 forwards are listed.
    ASSERT_EQ(listed.size(), 8u);
    // Listed in increasing local port order.
    for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_LT(listed[i - 1].local_port, listed[i].local_port);
    EXPECT_TRUE(session::list_local_forwards(*tools_, "unknown").empty());
    EXPECT_EQ(session::get_local_forward(*tools_, "unknown"), std::nullopt);
    // Without an id, one forward of the given session stops.
    run(session::stop_local_forward(tools_, session, std::nullopt));
    EXPECT_EQ(session::list_local_forwards(*tools_, session).size(), 7u);
    // Stopping every id again returns no error, including the id already stopped just above.
    for (auto& id : ids) EXPECT_EQ(stop_forward(id), std::nullopt);

    // A listening socket holds `taken`, so both starts on that port fail to bind.
    int holder = listen_loopback();
    auto taken = port_of(holder);
    // Each case pairs a start that must throw with the prefix its message must begin with.
    for (auto [start, prefix] : std::vector<std::pair<std::function<void()>, std::string>>{
             {[&] { forward(session, echo.port(), taken); }, "Unable to bind the local port: "},
             {[&] { proxy(session, taken); }, "Unable to bind SOCKS5 local port: "},
             {[&] { forward("no such session", echo.port()); }, "The selected SSH session has closed"},
             {[&] { proxy("no such session"); }, "The selected SSH session has closed"},
         }) {
        try {
            start();
            ADD_FAILURE() << prefix;
        } catch (const Error& e) {
            EXPECT_EQ(e.message().substr(0, prefix.size()), prefix);
        }
    }
    ::close(holder);
    // None of the failed starts left an entry.
    EXPECT_TRUE(session::list_local_forwards(*tools_, session).empty());
    EXPECT_TRUE(session::list_socks5_proxies(*tools_, session).empty());
}

// The proxy table's own limit, and stops whose listener cannot end within
// the wait: the runtime's four workers are held, so the listener cannot take
// a turn, while the stop waits on a context of its own.
TEST_F(SessionTools, SeventeenthProxyAndStopsThatOutlastTheirWait) {
    // Sixteen proxies fill the proxy table, and the 17th is expected to be refused.
    Destination echo(Destination::echo);
    auto session = open_terminal();
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i) ids.push_back(proxy(session).id);
    auto spare = refusing_port();
    try {
        proxy(session, spare);
        ADD_FAILURE() << "a 17th proxy started";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Too many active SOCKS5 proxies");
    }
    int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(spare);
    // A successful bind proves the refused 17th proxy did not keep the spare port.
    EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the refused start kept its port";
    ::close(again);
    for (auto& id : ids) EXPECT_EQ(stop_proxy(id), std::nullopt);

    // The stop waits at most 100 ms for its listener to end.
    tools_->limits.stop_wait = 100ms;
    struct Case {
        const char* kind;
        std::function<std::string()> start;
        std::function<asio::awaitable<void>(std::string)> stop;
        std::function<std::size_t()> listed;
        std::string error;
    };
    const Case cases[] = {
        {"proxy", [&] { return proxy(session).id; },
         [&](std::string id) { return session::stop_socks5_proxy(tools_, id); },
         [&] { return session::list_socks5_proxies(*tools_, session).size(); }, "SOCKS5 proxy is still closing"},
        {"forward", [&] { return forward(session, echo.port()).id; },
         [&](std::string id) { return session::stop_local_forward(tools_, "", id); },
         [&] { return session::list_local_forwards(*tools_, session).size(); }, "The local forward is still closing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto id = c.start();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> held{0};
        // Four handlers that block until released; once all four are running, `io_` threads are
        // occupied and the tool's listener cannot run.
        for (int i = 0; i < 4; ++i)
            asio::post(io_, [&held, released] {
                ++held;
                released.wait();
            });
        ASSERT_TRUE(eventually([&] { return held.load() == 4; }));
        // A separate io_context run by this thread drives the stop, so the stop itself does not
        // need `io_`.
        asio::io_context aside;
        auto stopping = asio::co_spawn(aside, c.stop(id), asio::use_future);
        // Returns once the stop coroutine has finished, which with the listener held happens when
        // the 100 ms wait runs out.
        aside.run();
        std::string answer = "stopped";
        try {
            stopping.get();
        } catch (const Error& e) {
            answer = e.message();
        }
        EXPECT_EQ(answer, c.error);
        EXPECT_EQ(c.listed(), 1u) << "the entry stays until its listener has ended";
        // Frees the blocked handlers, so the listener can run, end, and remove its entry.
        release.set_value();
        EXPECT_TRUE(eventually([&] { return c.listed() == 0; })) << "the listener ended later and took its entry";
    }
}

TEST_F(SessionTools, HoldsSixteenForwardsOfSixteenClientsEach) {
    Destination echo(Destination::echo);
    auto session = open_terminal();
    auto before = open_descriptors();
    auto before_names = descriptor_names();
    std::vector<LocalForwardInfo> forwards;
    // Sixteen forwards on one session, each to the same echo destination.
    for (int i = 0; i < 16; ++i) forwards.push_back(forward(session, echo.port()));
    std::vector<std::unique_ptr<Client>> clients;
    // 16 clients per forward, 256 in all, all held open at once.
    for (const auto& f : forwards)
        for (int j = 0; j < 16; ++j) clients.push_back(std::make_unique<Client>(f.local_port));
    // All 256 held at once; each echoes its own text, in two rounds.
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < clients.size(); ++i) {
            // Each text names its client and round, so a reply routed to the wrong channel would
            // not match.
            auto text = "client " + std::to_string(i) + " round " + std::to_string(round) + "\n";
            clients[i]->send(text);
            ASSERT_EQ(clients[i]->read(text.size()), text) << "client " << i << " round " << round;
        }
    // 256 accepted connections: each client got its own channel and its own destination
    // connection.
    EXPECT_EQ(echo.accepted(), 256);
    auto listed = session::list_local_forwards(*tools_, session);
    ASSERT_EQ(listed.size(), 16u);
    for (const auto& f : listed) EXPECT_EQ(f.last_error, std::nullopt) << f.local_port;

    for (const auto& f : forwards) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(stop_forward(f.id), std::nullopt);
        // Each stop has to return within 2 s with its sixteen channels open.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    for (auto& c : clients) {
        EXPECT_EQ(c->read_to_end(), "");
        EXPECT_TRUE(c->ended());
    }
    clients.clear();
    // Every echo serve has returned and closed its socket, so the stops ended each destination
    // connection as well.
    EXPECT_TRUE(eventually([&] { return echo.finished() == 256; })) << echo.finished() << " destinations ended";
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }))
        << open_descriptors() << " descriptors open, " << before << " before: " << before_names << " after: " << descriptor_names();
}

TEST_F(SessionTools, ClientResettingMidDownloadLeavesToolsServing) {
    // 256 MiB, far more than a client reads, so each download is still running when its client
    // resets.
    Destination source(Destination::source(256u << 20));
    Destination echo(Destination::echo);
    auto session = open_terminal();
    auto f = forward(session, source.port());
    auto p = proxy(session);
    auto before = open_descriptors();
    struct Case {
        std::string name;
        std::uint16_t port;
        std::string request;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"forward", f.local_port, "", ""},
        {"proxy", p.local_port, greeting + socks_connect_ipv4(source.port()), chosen + reply(0)},
    };
    int downloads = 0;
    for (const auto& c : cases)
        for (int i = 0; i < 3; ++i) {
            Client client(c.port);
            client.send(c.request);
            EXPECT_EQ(client.read(c.answer.size()), c.answer) << c.name;
            // Reads 4 MiB (4u << 20) so the transfer is flowing before the reset.
            EXPECT_EQ(client.read(4u << 20).size(), 4u << 20) << c.name;
            ++downloads;
            // Closing with unread data and a zero linger time sends a reset.
            linger hard{1, 0};
            ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
    // Each reset ends its channel, so the source's sends fail.
    EXPECT_TRUE(eventually([&] { return source.finished() == downloads; }, 20s)) << source.finished();

    EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }))
        << open_descriptors() << " descriptors open, " << before << " before";

    Client via_proxy(p.local_port);
    via_proxy.send(greeting + socks_connect_ipv4(echo.port()) + "alive");
    EXPECT_EQ(via_proxy.read(12 + 5), chosen + reply(0) + "alive");
    Client via_forward(f.local_port);
    // A new forward client starts the source's stream from offset 0 again, and 1 MiB of it arrives
    // intact.
    EXPECT_EQ(via_forward.read(1u << 20), Destination::pattern(0, 1u << 20));
    EXPECT_EQ(forward_error(session), std::nullopt);
    // The resets left no last error on the proxy, matching the forward's check above.
    EXPECT_EQ(session::list_socks5_proxies(*tools_, session).at(0).last_error, std::nullopt);
}

TEST_F(SessionTools, StalledReaderHoldsBackOnlyItsOwnChannel) {
    // 64 MiB (64u << 20), much more than the socket buffers and channel window between source and
    // client can hold.
    constexpr std::size_t size = 64u << 20;
    Destination source(Destination::source(size));
    auto session = open_terminal();
    auto f = forward(session, source.port());
    auto p = proxy(session);

    Client stalled(f.local_port, 30s);
    // Reads 64 KiB and then stops reading, so this channel's buffers and window fill up.
    auto head = stalled.read(65536);
    ASSERT_EQ(head.size(), 65536u);
    std::this_thread::sleep_for(300ms); // its buffers and window fill up
    // Runs one download on its own thread and returns a description of the outcome, so a failure
    // shows how the transfer ended instead of a bare false.
    auto download = [](std::uint16_t port, std::string request, std::size_t answer) {
        return std::async(std::launch::async, [=] {
            Client c(port);
            c.send(request);
            if (c.read(answer).size() != answer) return std::string("no SOCKS answer");
            auto got = c.read_to_end();
            if (!c.ended()) return "stopped after " + std::to_string(got.size()) + " bytes";
            if (got != Destination::pattern(0, size)) return "wrong bytes, " + std::to_string(got.size()) + " long";
            return std::string("complete");
        });
    };
    auto through_forward = download(f.local_port, "", 0);
    // The proxy client first reads the 12-byte handshake answer.
    auto through_proxy = download(p.local_port, greeting + socks_connect_ipv4(source.port()), 12);
    // The arithmetic appears only in the shell's output, not in the echoed command, so finding
    // "stalled42" proves the shell ran it while the stalled channel was full.
    EXPECT_TRUE(terminal_answers(session, "echo stalled$((6*7))\n", "stalled42"));
    EXPECT_EQ(through_forward.get(), "complete");
    EXPECT_EQ(through_proxy.get(), "complete");
    EXPECT_TRUE(terminal_answers(session, "echo after$((6*7))\n", "after42"));
    // The stalled channel was held back, not read ahead into memory.
    EXPECT_EQ(source.finished(), 2);

    // Held back, not lost: the rest arrives intact once it reads again.
    auto rest = stalled.read_to_end();
    EXPECT_TRUE(stalled.ended());
    // Head and rest add up to the full 64 MiB, and the rest starts at offset 65536 of the pattern,
    // so nothing was dropped while it was held back.
    EXPECT_EQ(head.size() + rest.size(), size);
    EXPECT_TRUE(rest == Destination::pattern(head.size(), size - head.size()));
}

// The commands through the harness: a terminal from connect_ssh, a forward
// and a proxy used by curl while the script waits, listings, window checks, stops.
TEST(SessionToolCommands, ForwardAndProxyThroughTheHarness) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "home");
    Sshd server(dir.path() / "sshd");
    // 100000 bytes plus a marker, so a truncated answer cannot match.
    auto body = std::string(100000, 'q') + "tail";
    Destination http([&body](int fd) {
        char buf[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        auto all = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(fd, all.data(), all.size(), MSG_NOSIGNAL);
    });
    // Local ports are picked here and put in the script, so the test knows where curl must
    // connect.
    auto fport = std::to_string(free_port());
    auto pport = std::to_string(free_port());
    auto sport = std::to_string(server.port());
    auto script = R"({"cmd":"trust_host_key","args":{"hostPort":"127.0.0.1:)" + sport +
                  R"(","algorithm":"ssh-ed25519","fingerprint":")" + server.host_fingerprint() + R"("}}
{"cmd":"connect_ssh","args":{"quickConfig":{"protocol":"ssh","host":"127.0.0.1","port":)" + sport +
                  R"(,"username":")" + current_user() + R"(","authType":"password","password":"secret"},"cols":80,"rows":24,"onEvent":"__CHANNEL__:1"}}
{"cmd":"start_local_forward","args":{"sessionId":"$2","localPort":)" + fport +
                  R"(,"remoteHost":" 127.0.0.1 ","remotePort":)" + std::to_string(http.port()) + R"(}}
{"cmd":"start_socks5_proxy","args":{"sessionId":"$2","localPort":)" + pport + R"(}}
{"cmd":"list_local_forwards","window":"other","args":{"sessionId":"$2"}}
{"cmd":"start_local_forward","window":"other","args":{"sessionId":"$2","localPort":0,"remoteHost":"[db.internal]","remotePort":1}}
{"cmd":"start_local_forward","args":{"sessionId":"$2","localPort":0,"remoteHost":"db.internal","remotePort":0}}
{"sleep_ms":6000}
{"cmd":"list_local_forwards","args":{"sessionId":"$2"}}
{"cmd":"list_socks5_proxies","args":{"sessionId":"$2"}}
{"cmd":"get_local_forward","args":{"sessionId":"$2"}}
{"cmd":"stop_local_forward","args":{"sessionId":"other","forwardId":"$3.id"}}
{"cmd":"stop_socks5_proxy","args":{"proxyId":"$4.id"}}
{"cmd":"list_local_forwards","args":{"sessionId":"$2"}}
{"cmd":"get_local_forward","args":{"sessionId":"$2"}}
{"cmd":"close_session","args":{"sessionId":"$2"}}
)";
    // The harness runs on its own thread, so this thread can drive curl while the script sleeps.
    auto running = std::async(std::launch::async, [&] {
        return brackwen::testing::run_ipc({"--script"},
                                          {{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                           {"HOME", (dir.path() / "home").string()}},
                                          script);
    });
    auto up = std::chrono::steady_clock::now() + 30s;
    // Waits up to 30 s for the proxy port to accept, as it is started by the script and not by
    // this thread.
    while (!Client(static_cast<std::uint16_t>(std::stoi(pport))).connected() && std::chrono::steady_clock::now() < up)
        std::this_thread::sleep_for(20ms);
    // Both fetches have a 5 s limit, well inside the script's 6 s sleep.
    auto got_forward = run_command("curl -sS --max-time 5 http://127.0.0.1:" + fport + "/");
    auto got_proxy = run_command("curl -sS --max-time 5 --socks5-hostname 127.0.0.1:" + pport + " http://localhost:" +
                                 std::to_string(http.port()) + "/");
    // Waits for the script to finish, so `r.out` holds every answer.
    auto r = running.get();
    EXPECT_EQ(got_forward, body);
    EXPECT_EQ(got_proxy, body);

    std::map<int, json::Value> answers;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        auto v = json::Value::parse(line);
        // Only lines carrying a "call" number are answers; any other line is skipped.
        if (v.contains("call")) answers[v["call"].get<int>()] = v;
    }
    // ok() and err() give a marker value when the answer has the other key, so a failed
    // expectation shows which way the call went.
    auto ok = [&](int n) { return answers[n].contains("ok") ? answers[n]["ok"] : json::Value("<failed>"); };
    auto err = [&](int n) { return answers[n].contains("err") ? answers[n]["err"] : json::Value("<succeeded>"); };
    // Without a session from call 2, every later check would fail for that one reason.
    ASSERT_TRUE(answers[2].contains("ok")) << r.out << r.err;
    EXPECT_EQ(ok(3)["localPort"], std::stoi(fport));
    EXPECT_EQ(ok(3)["remoteHost"], "127.0.0.1");
    EXPECT_TRUE(ok(3)["lastError"].is_null());
    EXPECT_EQ(ok(4)["localPort"], std::stoi(pport));
    EXPECT_EQ(err(5), "Session tools are available in the main window");
    EXPECT_EQ(err(6), "Session tools are available in the main window");
    EXPECT_EQ(err(7), "The destination port must be between 1 and 65535");
    EXPECT_EQ(ok(8).size(), 1u);
    // The listing from call 8 holds the forward started by call 3.
    EXPECT_EQ(ok(8)[0]["id"], ok(3)["id"]);
    EXPECT_EQ(ok(9).size(), 1u);
    EXPECT_EQ(ok(10)["remotePort"], http.port());
    // Calls 11 and 12 stop the forward and the proxy, and call 13 then lists nothing; call 11
    // names the session "other" and succeeds by its forward id.
    EXPECT_TRUE(ok(11).is_null());
    EXPECT_TRUE(ok(12).is_null());
    EXPECT_EQ(ok(13), json::Value::array());
    // After the stop, getting the session's forward answers null.
    EXPECT_TRUE(ok(14).is_null());
}

TEST(ForwardDestination, AcceptedAndRefusedTexts) {
    std::string label63(63, 'a');
    // Three 63-character labels, three dots and 61 characters: 189 + 3 + 61 = 253 characters.
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'); // 253
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // Each case is an input with its expected result, or nullopt where the input must be refused.
    // Surrounding spaces, an ideographic space and a tab are trimmed, and brackets are removed
    // only around IP literals; a zone index, empty labels, edge hyphens, a label over 63 or a name
    // over 253 characters (a final dot not counted), non-ASCII letters and an embedded NUL are
    // refused.
    std::vector<Case> cases = {
        {" db.internal ", "db.internal"},
        {"\u3000db.internal\t", "db.internal"},
        {"[::1]", "::1"},
        {"::1", "::1"},
        {"10.0.0.5", "10.0.0.5"},
        {"[10.0.0.5]", "10.0.0.5"},
        {"fe80::1%2", std::nullopt},
        {"db.internal.", "db.internal."},
        {"db.internal..", std::nullopt},
        {".db", std::nullopt},
        {"-db.example", std::nullopt},
        {"db-.example", std::nullopt},
        {"my_host", "my_host"},
        {"Db.Internal", "Db.Internal"},
        {name253, name253},
        {name253 + "b", std::nullopt},
        {name253 + ".", name253 + "."},
        {std::string(64, 'a'), std::nullopt},
        {"[db.internal]", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"db internal", std::nullopt},
        {"dé.example", std::nullopt},
        {std::string("127.0.0.1\0x", 11), std::nullopt},
    };
    // Every refusal has to throw with the same message; a value returned for a refused case fails
    // through the comparison with nullopt.
    for (const auto& c : cases) {
        try {
            auto got = session::validate_forward_destination(c.in);
            EXPECT_EQ(std::optional<std::string>(got), c.out) << c.in;
        } catch (const Error& e) {
            EXPECT_EQ(c.out, std::nullopt) << c.in;
            EXPECT_EQ(e.message(), "Use a destination hostname or IP address");
        }
    }
}

TEST(SessionToolEntry, LastErrorKeepsThreeHundredCharacters) {
    struct Case {
        std::string in;
        std::string kept;
    };
    std::string wide;
    // 300 copies of "é", two bytes each in UTF-8, so 300 characters in 600 bytes.
    for (int i = 0; i < 300; ++i) wide += "\u00e9";
    // The limit counts characters, not bytes: 300 wide characters are kept whole, and the 301st
    // character, "z", is the one dropped.
    std::vector<Case> cases = {
        {std::string(500, 'x'), std::string(300, 'x')},
        {std::string(300, 'y'), std::string(300, 'y')},
        {wide, wide},
        {wide + "z", wide},
    };
    // One entry is reused for every case, so each set_last_error replaces the value before it.
    Socks5ProxyEntry entry;
    for (const auto& c : cases) {
        entry.set_last_error(c.in);
        EXPECT_EQ(entry.snapshot().last_error, c.kept);
    }
    // Setting nullopt clears an error that was set.
    entry.set_last_error(std::nullopt);
    EXPECT_EQ(entry.snapshot().last_error, std::nullopt);
}

} // namespace
} // namespace brackwen::test
