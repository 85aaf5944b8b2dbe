#include "ssh/tcp_tunnel.hpp"

#include "ssh/fd_channel_pump.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>

namespace brackwen::ssh {

using Clock = std::chrono::steady_clock;
using asio::experimental::as_tuple;

namespace {

using Completion = asio::experimental::concurrent_channel<void(std::error_code, std::exception_ptr)>;

constexpr std::string_view closed_text = "The SSH connection is closed";

std::exception_ptr closed_error() { return std::make_exception_ptr(Error(std::string(closed_text))); }

// A full channel already holds the one answer that counts: later ones are dropped.
void complete(const std::shared_ptr<Completion>& done, std::exception_ptr error = nullptr) {
    if (done) done->try_send(std::error_code{}, std::move(error));
}

// Answers its waiter with "closed" when the reactor drops the work unrun
// (the route stopped first); an answer already given stays the one taken.
struct LastWord {
    explicit LastWord(std::shared_ptr<Completion> d) : done(std::move(d)) {}
    LastWord(const LastWord&) = delete;
    LastWord& operator=(const LastWord&) = delete;
    ~LastWord() { complete(done, closed_error()); }
    std::shared_ptr<Completion> done;
};

} // namespace

// Reactor side of one tunnel; `abandoned` is the one field other threads touch.
class TunnelCore : public RouteOwned {
public:
    explicit TunnelCore(SshConnection* route) : route_(route) {}

    SshConnection* route_;
    ssh_session session_ = nullptr;
    ChannelHandle channel_;
    std::unique_ptr<FdChannelPump> pump_;
    enum class Phase { opening, open, relaying, ended } phase_ = Phase::opening;
    std::string host_;
    std::uint16_t port_ = 0, originator_port_ = 0;
    Clock::time_point deadline_;
    bool given_up_ = false; // the opener has had its answer (time-out) or left
    std::shared_ptr<Completion> opened_, relayed_;
    std::atomic<bool> abandoned_{false};

    // True once the open is settled and nothing more is to be watched.
    bool tend_open() {
        if (phase_ != Phase::opening) return true;
        if (!channel_) {
            if (abandoned_ || !route_->alive()) return fail_open(closed_error());
            session_ = route_->session();
            channel_.reset(ssh_channel_new(session_));
            if (!channel_) return fail_open(std::make_exception_ptr(Error(ssh_get_error(session_))));
        }
        int rc = ssh_channel_open_forward(channel_.get(), host_.c_str(), port_, "127.0.0.1", originator_port_);
        if (rc == SSH_AGAIN) {
            if (!given_up_ && (abandoned_ || Clock::now() >= deadline_)) {
                given_up_ = true;
                complete(opened_, std::make_exception_ptr(TunnelTimeout("Opening the tunnel timed out")));
            }
            return false; // the server's answer still frees the channel
        }
        if (rc != SSH_OK) return fail_open(std::make_exception_ptr(Error(ssh_get_error(session_))));
        if (given_up_ || abandoned_) {
            finish();
            return true;
        }
        phase_ = Phase::open;
        complete(opened_);
        return true;
    }

    bool fail_open(std::exception_ptr error) {
        finish();
        if (!given_up_) complete(opened_, std::move(error));
        return true;
    }

    bool tend_relay() {
        if (phase_ != Phase::relaying || !pump_) return true;
        if (abandoned_) {
            finish();
            complete(relayed_, closed_error());
            return true;
        }
        if (!pump_->tend()) return false;
        finish();
        complete(relayed_);
        return true;
    }

    void finish() {
        phase_ = Phase::ended;
        pump_.reset(); // closes the client's socket
        if (channel_ && session_ && ssh_is_connected(session_) && !ssh_channel_is_closed(channel_.get()))
            ssh_channel_close(channel_.get());
        channel_.reset();
    }

    void release() override {
        phase_ = Phase::ended;
        pump_.reset();
        channel_.reset();
        complete(opened_, closed_error());
        complete(relayed_, closed_error());
    }
};

TcpTunnel::TcpTunnel(std::shared_ptr<SshConnection> connection, std::shared_ptr<TunnelCore> core)
    : connection_(std::move(connection)), core_(std::move(core)) {}

TcpTunnel::~TcpTunnel() {
    connection_->reactor().post([core = core_] {
        if (core->phase_ == TunnelCore::Phase::open) core->finish();
    });
}

asio::awaitable<std::unique_ptr<TcpTunnel>> TcpTunnel::open(std::shared_ptr<SshConnection> connection, std::string host,
                                                            std::uint16_t port, std::uint16_t originator_port,
                                                            std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    auto core = std::make_shared<TunnelCore>(connection.get());
    core->host_ = std::move(host);
    core->port_ = port;
    core->originator_port_ = originator_port;
    core->deadline_ = Clock::now() + limit;
    auto done = std::make_shared<Completion>(ex, 1);
    core->opened_ = done;
    auto word = std::make_shared<LastWord>(done);
    SshReactor& reactor = connection->reactor();
    reactor.post([core, word = std::move(word), &reactor, route = connection.get()] {
        route->adopt(core);
        if (core->tend_open()) return;
        reactor.add_watch([core, word] { return core->tend_open(); });
    });
    // Leaving early (an abort) hands the channel to the reactor, which frees it once the server answers.
    struct Leave {
        std::shared_ptr<TunnelCore> core;
        SshReactor* reactor;
        bool answered = false;
        ~Leave() {
            if (answered) return;
            core->abandoned_ = true;
            reactor->post([] {}); // a turn of the loop tends the open
        }
    } leave{core, &reactor};
    auto [ec, error] = co_await done->async_receive(as_tuple(asio::use_awaitable));
    if (ec) throw std::system_error(ec); // cancelled: the guard gives the channel up
    leave.answered = true;
    if (error) std::rethrow_exception(error);
    co_return std::unique_ptr<TcpTunnel>(new TcpTunnel(std::move(connection), std::move(core)));
}

asio::awaitable<void> TcpTunnel::relay(UniqueFd socket) {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Completion>(ex, 1);
    auto word = std::make_shared<LastWord>(done);
    auto core = core_;
    SshReactor& reactor = connection_->reactor();
    auto fd = std::make_shared<UniqueFd>(std::move(socket));
    reactor.post([core, word = std::move(word), fd, done, &reactor] {
        if (core->phase_ != TunnelCore::Phase::open) return; // the word answers "closed"
        core->relayed_ = done;
        core->phase_ = TunnelCore::Phase::relaying;
        core->pump_ = std::make_unique<FdChannelPump>(reactor, core->channel_.get(), std::move(*fd));
        if (core->tend_relay()) return;
        reactor.add_watch([core, word] { return core->tend_relay(); });
    });
    auto [ec, error] = co_await done->async_receive(as_tuple(asio::use_awaitable));
    if (ec) {
        // Cancelled: the reactor closes socket and channel at its next turn.
        core->abandoned_ = true;
        reactor.post([core] { core->tend_relay(); });
        throw std::system_error(ec);
    }
    if (error) std::rethrow_exception(error);
}

} // namespace brackwen::ssh
