/*
 * Runs a scripted SSH server on a loopback port that exists only for tests. The constructor makes
 * an ed25519 host key with ssh-keygen and reads back its fingerprint. It then binds an ephemeral
 * port and starts a thread that runs run(). run() accepts one connection at a time and hands it to
 * serve_one(). serve_one() plays the keyboard-interactive rounds, records each round's answers
 * under mutex_, and after full success keeps the session open and answers channel requests as the
 * terminal script says. The destructor sets stop_, wakes the poll through the pipe, and shuts down
 * the live client socket so the thread can return and be joined.
 */
#include "peers/kbdint_server.hpp"

#include "peers/sshd.hpp"
#include "ssh/handles.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace brackwen::test {

KbdintServer::KbdintServer(const std::filesystem::path& dir, KbdintScript script) : script_(std::move(script)) {
    std::filesystem::create_directories(dir);
    host_key_ = dir / "kbdint_hostkey";
    run_command("ssh-keygen -q -t ed25519 -N '' -f " + shell_quote(host_key_.string()));
    std::istringstream fp(run_command("ssh-keygen -l -E sha256 -f " + shell_quote(host_key_.string() + ".pub")));
    std::string bits;
    // The output of ssh-keygen -l starts with the key size and then the SHA256 fingerprint, so the
    // first word is skipped.
    fp >> bits >> fingerprint_;

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left at zero so the kernel picks a free one, which getsockname reads back. The
    // wake pipe is made here so that run() can poll it from its first pass.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe(wake_) != 0)
        throw std::runtime_error("kbdint server: cannot listen");
    port_ = ntohs(addr.sin_port);
    // The thread starts last because run() reads listener_, wake_ and script_.
    thread_ = std::thread([this] { run(); });
}

KbdintServer::~KbdintServer() {
    // stop_ is set before the wake byte is written, so run() sees it whenever poll returns. A
    // failed write is ignored.
    stop_ = true;
    if (::write(wake_[1], "x", 1) < 0) {
    }
    // A session in progress blocks inside libssh. Shutting its socket down makes libssh's reads
    // fail, so serve_one returns and join can finish.
    if (int fd = client_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::vector<std::vector<std::string>> KbdintServer::answers() {
    std::lock_guard lock(mutex_);
    return answers_;
}

void KbdintServer::run() {
    while (!stop_) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (::poll(fds, 2, -1) < 0) continue;
        // Any wake byte ends the thread. The byte is never read out.
        if (stop_ || (fds[1].revents & POLLIN)) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        client_fd_ = fd;
        // Both stop_ and client_fd_ are sequentially consistent atomics, so either the destructor
        // sees this fd or this check sees stop_. A connection accepted during shutdown is
        // therefore always cut off.
        if (stop_) ::shutdown(fd, SHUT_RDWR);
        serve_one(fd); // libssh closes fd
        client_fd_ = -1;
    }
}

void KbdintServer::serve_one(int fd) {
    ssh::BindHandle owned_bind(ssh_bind_new());
    ssh::SessionHandle owned_session(ssh_new()); // freed before the bind it came through
    ssh_bind bind = owned_bind.get();
    ssh_session session = owned_session.get();
    int quiet = SSH_LOG_NOLOG;
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_LOG_VERBOSITY, &quiet);
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, host_key_.c_str());
    // If the accept or the key exchange fails, nothing more is done, and the handles free the
    // session and the bind on return.
    if (ssh_bind_accept_fd(bind, session, fd) == SSH_OK && ssh_handle_key_exchange(session) == SSH_OK) {
        ssh_set_auth_methods(session, SSH_AUTH_METHOD_INTERACTIVE);
        // next is the index of the round to send. done turns true only after a full success, and
        // never after a partial one.
        std::size_t next = 0;
        bool done = false;
        while (!done) {
            ssh::MessageHandle owned_msg(ssh_message_get(session));
            ssh_message msg = owned_msg.get();
            // A null message means the client left or the connection failed, and it ends this loop
            // with done still false.
            if (!msg) break;
            int type = ssh_message_type(msg);
            if (type == SSH_REQUEST_SERVICE) {
                ssh_message_service_reply_success(msg);
            } else if (type == SSH_REQUEST_AUTH && ssh_message_subtype(msg) == SSH_AUTH_METHOD_INTERACTIVE) {
                // A response carries the answers to the round sent before, so answers_ gets one
                // vector per answered round.
                if (ssh_message_auth_kbdint_is_response(msg)) {
                    std::vector<std::string> got;
                    for (int i = 0; i < ssh_userauth_kbdint_getnanswers(session); ++i)
                        got.emplace_back(ssh_userauth_kbdint_getanswer(session, static_cast<unsigned>(i)));
                    std::lock_guard lock(mutex_);
                    answers_.push_back(std::move(got));
                } else {
                    // A fresh keyboard-interactive request starts the script again from round 0.
                    next = 0;
                }
                // Take two rounds as an example. The first request sends round 0 and sets next to
                // 1. The first response sends round 1 and sets next to 2. The second response
                // finds next equal to the size and sends success. With zero rounds, the first
                // request succeeds at once.
                if (next < script_.rounds.size()) {
                    const auto& round = script_.rounds[next++];
                    std::vector<const char*> prompts;
                    std::vector<char> echo;
                    for (const auto& p : round.prompts) {
                        prompts.push_back(p.c_str());
                        echo.push_back(0);
                    }
                    // Only the last prompt can be echoed. A round with no prompts has nothing to
                    // flip.
                    if (round.echo_last && !echo.empty()) echo.back() = 1;
                    ssh_message_auth_interactive_request(msg, round.name.c_str(), round.instruction.c_str(),
                                                         static_cast<unsigned>(prompts.size()), prompts.data(),
                                                         echo.data());
                } else {
                    ssh_message_auth_reply_success(msg, script_.partial_success ? 1 : 0);
                    // After a partial success the loop goes on, so the client's next
                    // keyboard-interactive request replays every round from the start.
                    done = !script_.partial_success;
                }
            } else {
                ssh_message_reply_default(msg);
            }
        }
        // Stay connected until the client leaves.
        ssh_channel channel = nullptr; // the session's own
        // This loop is skipped when authentication never finished.
        while (done) {
            ssh::MessageHandle owned_msg(ssh_message_get(session));
            ssh_message msg = owned_msg.get();
            if (!msg) break;
            int type = ssh_message_type(msg), subtype = ssh_message_subtype(msg);
            if (!script_.terminal) {
                ssh_message_reply_default(msg);
            } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && !channel) {
                channel = ssh_message_channel_request_open_reply_accept(msg);
            } else if (type == SSH_REQUEST_CHANNEL && channel) {
                auto answer = subtype == SSH_CHANNEL_REQUEST_PTY     ? script_.terminal->pty
                              : subtype == SSH_CHANNEL_REQUEST_SHELL ? script_.terminal->shell
                                                                     : RequestAnswer::success;
                if (answer == RequestAnswer::success) ssh_message_channel_request_reply_success(msg);
                if (answer == RequestAnswer::failure) ssh_message_reply_default(msg);
                // For silence, none of these three lines runs, so the request gets no reply at
                // all. close_channel closes the channel and sends no reply to the request.
                if (answer == RequestAnswer::close_channel) ssh_channel_close(channel);
            } else {
                ssh_message_reply_default(msg);
            }
        }
    }
}

} // namespace brackwen::test
