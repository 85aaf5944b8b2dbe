#include "ssh/tcp_tunnel.hpp"

#include "core/run_on.hpp"
#include "ssh/fd_channel_pump.hpp"

#include <atomic>
#include <optional>

namespace brackwen::ssh {

using Clock = std::chrono::steady_clock;

namespace {

using Completion = Answer<Done>;

std::exception_ptr closed_error() { return SshReactor::closed_error(); }

// The first answer is the one taken; a Completion the reactor drops unrun
// (the route stopped first) answers "closed".
void complete(std::optional<Completion>& done, std::exception_ptr error = nullptr) {
    if (!done) return;
    if (error)
        done->fail(std::move(error));
    else
        done->value(Done{});
}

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
    std::optional<Completion> opened_, relayed_;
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

namespace {

// A wait left before its answer (an abort) marks the tunnel abandoned and
// gives the reactor the turn that acts on it.
struct Leave {
    std::shared_ptr<TunnelCore> core;
    SshReactor* reactor;
    std::function<void()> turn;
    bool answered = false;
    ~Leave() {
        if (answered) return;
        core->abandoned_ = true;
        reactor->post(std::move(turn));
    }
};

} // namespace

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
    auto core = std::make_shared<TunnelCore>(connection.get());
    core->host_ = std::move(host);
    core->port_ = port;
    core->originator_port_ = originator_port;
    core->deadline_ = Clock::now() + limit;
    SshReactor& reactor = connection->reactor();
    // Handed the answer on the reactor: until then only this work holds it.
    auto start = [core, &reactor, route = connection.get()](Completion done) {
        core->opened_ = std::move(done);
        route->adopt(core);
        if (core->tend_open()) return;
        reactor.add_watch([core] { return core->tend_open(); });
    };
    // Leaving early (an abort) hands the channel to the reactor, which frees it once the server answers.
    Leave leave{core, &reactor, [] {}}; // a turn of the loop tends the open
    auto opening = run_on<Done>(reactor, std::move(start), closed_error);
    auto opened = co_await std::move(opening); // cancelled: the guard gives the channel up
    leave.answered = true;
    opened.take();
    co_return std::unique_ptr<TcpTunnel>(new TcpTunnel(std::move(connection), std::move(core)));
}

asio::awaitable<void> TcpTunnel::relay(UniqueFd socket) {
    auto core = core_;
    SshReactor& reactor = connection_->reactor();
    auto fd = std::make_shared<UniqueFd>(std::move(socket));
    auto start = [core, fd, &reactor](Completion done) {
        if (core->phase_ != TunnelCore::Phase::open) return; // the dropped answer says "closed"
        core->relayed_ = std::move(done);
        core->phase_ = TunnelCore::Phase::relaying;
        core->pump_ = std::make_unique<FdChannelPump>(reactor, core->channel_.get(), std::move(*fd));
        if (core->tend_relay()) return;
        reactor.add_watch([core] { return core->tend_relay(); });
    };
    // Cancelled: the reactor closes socket and channel at its next turn.
    Leave leave{core, &reactor, [core] { core->tend_relay(); }};
    auto relaying = run_on<Done>(reactor, std::move(start), closed_error);
    auto relayed = co_await std::move(relaying);
    leave.answered = true;
    relayed.take();
}

} // namespace brackwen::ssh
