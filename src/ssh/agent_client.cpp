/*
 * Speaks the SSH agent protocol over a unix socket: each message is a four-byte big-endian length
 * and a body whose first byte is its type. list_agent_identities asks the real agent once for its
 * identities; AgentFilter then serves libssh over a socketpair from its own thread, answering
 * identity requests with the single selected offer and opening a new connection to the real agent
 * for each sign request it accepts. The filter's destructor shuts its end down, so the serving
 * thread's blocked read fails and the thread can be joined.
 */
#include "ssh/agent_client.hpp"

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/local_file.hpp"
#include "ssh/host_certificate.hpp"
#include "ssh/wire.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace brackwen::ssh {
namespace {

// Message type numbers of the agent protocol.
constexpr std::uint8_t agent_failure = 5;
constexpr std::uint8_t request_identities = 11;
constexpr std::uint8_t identities_answer = 12;
constexpr std::uint8_t sign_request = 13;
// Largest body taken from either side; a longer length counts as an invalid answer.
constexpr std::uint32_t max_message = 256 * 1024;

void read_exact(int fd, std::uint8_t* out, std::size_t n) {
    // recv_exact answers zero on success, ended_early when the peer closed first, or an errno
    // value.
    if (int e = recv_exact(fd, out, n))
        throw Error(e == ended_early ? "The agent closed the connection" : std::strerror(e));
}

// One framed message: its body (type byte first).
AgentBlob read_message(int fd) {
    std::uint8_t head[4];
    read_exact(fd, head, 4);
    std::uint32_t len = load_be32(head);
    // A zero length is refused too, since every body needs its type byte; this is what lets
    // callers read body[0] unchecked.
    if (len < 1 || len > max_message) throw Error("The agent sent an invalid answer");
    AgentBlob body(len);
    read_exact(fd, body.data(), len);
    return body;
}

void write_message(int fd, const AgentBlob& body) {
    AgentBlob framed;
    framed.reserve(body.size() + 4);
    put_u32(framed, static_cast<std::uint32_t>(body.size()));
    framed.insert(framed.end(), body.begin(), body.end());
    if (int e = send_all(fd, framed.data(), framed.size())) throw Error(std::strerror(e));
}

[[noreturn]] void invalid_answer() { throw Error("The agent sent an invalid answer"); }

// The fields of a message after its type byte.
WireReader body_reader(const AgentBlob& body) { return WireReader(std::span(body).subspan(1), invalid_answer); }

// Answers a connected descriptor the caller then owns; on any failure UniqueFd closes the socket.
int connect_agent(const std::string& socket_path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw Error(std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leaves room for the terminating zero, which the memcpy copies along.
    if (socket_path.size() >= sizeof addr.sun_path) throw Error("Agent socket path is too long");
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // A hung agent must not hold the route's thread for long.
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw Error(std::strerror(errno));
    return fd.release();
}

} // namespace

std::vector<AgentIdentity> list_agent_identities(const std::string& socket_path) {
    UniqueFd fd(with_context(format("Failed to connect to SSH agent ({})", socket_path),
                             [&] { return connect_agent(socket_path); }));
    return with_context("Failed to list identities from SSH agent", [&] {
        // The request is the type byte alone; the answer is a count, then a key blob and a comment
        // for each identity.
        write_message(fd.get(), {request_identities});
        auto body = read_message(fd.get());
        // A failure message or any other type is taken as a refusal.
        if (body[0] != identities_answer) throw Error("The agent refused to list identities");
        auto in = body_reader(body);
        auto count = in.u32();
        std::vector<AgentIdentity> identities;
        for (std::uint32_t i = 0; i < count; ++i) {
            auto blob = in.bytes();
            auto comment = in.text();
            identities.push_back({std::move(blob), std::string(comment)});
        }
        return identities;
    });
}

AgentBlob offered_key(const AgentBlob& identity_blob) {
    // A plain key is offered as it is; only certificate blobs are parsed.
    if (!is_certificate_blob(identity_blob)) return identity_blob;
    return parse_certificate(identity_blob).public_key;
}

AgentFilter::AgentFilter(std::string socket_path, std::vector<AgentIdentity> identities)
    : socket_path_(std::move(socket_path)) {
    for (auto& identity : identities) {
        AgentBlob offered;
        try {
            offered = offered_key(identity.key_blob);
        } catch (const Error&) {
            continue; // a certificate we cannot read is one identity fewer
        }
        // The same key twice would only spend one of the server's tries again.
        bool seen = std::any_of(offers_.begin(), offers_.end(), [&](const Offer& o) { return o.offered == offered; });
        if (!seen) offers_.push_back({std::move(identity.key_blob), std::move(offered), std::move(identity.comment)});
    }
    // The socketpair comes after the offers, so the serving thread starts with a finished list it
    // only reads.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw Error(std::strerror(errno)).wrap("Could not set up the SSH agent connection");
    our_fd_.reset(fds[0]);
    libssh_fd_.reset(fds[1]);
    // Started last, once both descriptors and offers_ are in place, since serve() reads them
    // without a lock.
    thread_ = std::thread([this] { serve(); });
}

AgentFilter::~AgentFilter() {
    ::shutdown(our_fd_.get(), SHUT_RDWR);
    thread_.join();
}

int AgentFilter::take_libssh_end() { return libssh_fd_.release(); }

void AgentFilter::serve() {
    try {
        for (;;) {
            auto body = read_message(our_fd_.get());
            // Read for every message, so a select() between requests takes effect at the next one;
            // an index past the offers lists nothing and refuses every sign.
            auto index = selected_.load();
            const Offer* offer = index < offers_.size() ? &offers_[index] : nullptr;
            AgentBlob answer;
            if (body[0] == request_identities) {
                answer.push_back(identities_answer);
                // The list holds one identity or none.
                put_u32(answer, offer ? 1 : 0);
                if (offer) {
                    put_string(answer, std::span<const std::uint8_t>(offer->offered));
                    put_string(answer, offer->comment);
                }
            } else if (body[0] == sign_request && offer) {
                auto in = body_reader(body);
                // A sign request's fields in order: key blob, data to sign, flags.
                auto key = in.string();
                auto data = in.string();
                auto flags = in.u32();
                // A sign for any key but the listed one is refused without reaching the real
                // agent.
                if (!std::ranges::equal(key, offer->offered)) {
                    answer = {agent_failure};
                } else {
                    // Rebuilt field by field with the identity's blob in the key's place; the data
                    // and flags pass unchanged.
                    AgentBlob forwarded{sign_request};
                    put_string(forwarded, std::span<const std::uint8_t>(offer->identity));
                    put_string(forwarded, data);
                    put_u32(forwarded, flags);
                    try {
                        // A new connection for each sign; its five-second timeouts bound how long
                        // a hung agent holds this thread.
                        UniqueFd agent(connect_agent(socket_path_));
                        write_message(agent.get(), forwarded);
                        // The real agent's answer, success or failure, goes back to libssh as it
                        // came.
                        answer = read_message(agent.get());
                    } catch (const Error&) {
                        answer = {agent_failure}; // libssh moves on to the next identity
                    }
                }
            } else {
                // Any other message type, or a sign with no selected offer, is refused.
                answer = {agent_failure};
            }
            // A failed write ends the loop through the catch below.
            write_message(our_fd_.get(), answer);
        }
    } catch (const Error&) {
        // libssh closed its end, or the filter is going.
    }
}

} // namespace brackwen::ssh
