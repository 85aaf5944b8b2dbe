#include "peers/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace brackwen::test {

TcpRelay::TcpRelay(std::uint16_t target_port) : target_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port zero lets the kernel choose the port, which getsockname reads back below.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
        throw std::runtime_error("relay: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe(wake_) != 0) throw std::runtime_error("relay: pipe");
    thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
    stop_ = true;
    [[maybe_unused]] auto r = ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void TcpRelay::cut() {
    // The flag is set before the wake byte so that the woken loop sees it.
    cut_ = true;
    [[maybe_unused]] auto r = ::write(wake_[1], "x", 1);
}

void TcpRelay::run() {
    std::vector<std::pair<int, int>> pairs;
    auto close_all = [&] {
        for (auto [a, b] : pairs) {
            ::close(a);
            ::close(b);
        }
        pairs.clear();
    };
    while (!stop_) {
        // Only the pairs open now are closed. Connections accepted later are relayed as usual.
        if (cut_) {
            close_all();
            cut_ = false;
        }
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        // While paused, no pair is read, so neither data nor a close from either side is noticed.
        if (!paused_)
            for (auto [a, b] : pairs) {
                fds.push_back({a, POLLIN, 0});
                fds.push_back({b, POLLIN, 0});
            }
        ::poll(fds.data(), fds.size(), 100);
        if (fds[0].revents) {
            char buf[16];
            // Wake bytes are drained so poll does not keep returning at once.
            [[maybe_unused]] auto r = ::read(wake_[0], buf, sizeof buf);
        }
        if (fds[1].revents & POLLIN) {
            int client = ::accept(listener_, nullptr, nullptr);
            int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(target_);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The connect blocks. If the target refuses, the client is closed straight away.
            if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                pairs.emplace_back(client, server);
            } else {
                ::close(client);
                ::close(server);
            }
        }
        // From index 2, the entries alternate between a pair's client and server sockets, so (i -
        // 2) / 2 is the pair. For example, i = 5 gives pair 1 and its server socket.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            auto& pair = pairs[(i - 2) / 2];
            // The pair may already have been closed this pass through its other socket.
            if (pair.first < 0) continue;
            int from = fds[i].fd;
            int to = from == pair.first ? pair.second : pair.first;
            char buf[65536];
            auto n = ::read(from, buf, sizeof buf);
            // End of file or an error on either side closes both sockets. The pair is only marked
            // here, so the indices stay in step with fds.
            if (n <= 0) {
                ::close(pair.first);
                ::close(pair.second);
                pair = {-1, -1};
                continue;
            }
            // Short writes are retried until all n bytes are sent. A failed write drops the rest
            // of the buffer.
            for (ssize_t off = 0; off < n;) {
                auto w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
                if (w <= 0) break;
                off += w;
            }
        }
        // Marked pairs are removed only after the loop, when indices into fds no longer matter.
        std::erase_if(pairs, [](const auto& p) { return p.first < 0; });
    }
    close_all();
}

} // namespace brackwen::test
