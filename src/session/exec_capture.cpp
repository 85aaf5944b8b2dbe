/*
 * Runs one command on a fresh exec channel beside a live SSH session and collects its output.
 * capture_beside_session fixes one deadline for opening and running, opens the channel through
 * open_before, then runs run_exec_capture under before, each wait raced against the session
 * closing. run_exec_capture sends the exec request, maps its reply, and reads until the channel
 * ends, counting bytes through take_bytes. Afterwards the channel is closed within close_limit
 * unless a run timed out and close_after_timeout is false, and only then is a failure rethrown.
 */
#include "session/exec_capture.hpp"

#include "session/ssh_terminal.hpp"

namespace brackwen::session {

std::string_view session_closed_text() { return "The selected SSH session has closed"; }

namespace {

// The room left is limit minus count, floored at zero, so nothing overflows; e.g. limit 10, count
// 8 and 3 bytes gives room 2 and throws before count changes. With keep false the bytes are
// counted but not stored.
void take_bytes(std::vector<std::uint8_t>& into, const std::vector<std::uint8_t>& bytes, std::size_t& count,
                std::size_t limit, const std::string& limit_text, bool keep) {
    if (bytes.size() > limit - std::min(limit, count)) throw Error(limit_text);
    count += bytes.size();
    if (keep) into.insert(into.end(), bytes.begin(), bytes.end());
}

template <class T>
asio::awaitable<T> before(asio::awaitable<T> step, std::chrono::steady_clock::time_point deadline,
                          const std::string& timeout_text) {
    // The time left is floored at zero, so a deadline already past gives within no time at all; an
    // empty outcome means time ran out.
    auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    auto captured = capture(std::move(step));
    auto outcome = co_await within(std::move(captured), left);
    if (!outcome) throw Error(timeout_text);
    co_return outcome->take();
}

asio::awaitable<std::shared_ptr<ssh::Channel>> open_before(std::shared_ptr<ssh::SshConnection> connection,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           std::string timeout_text) {
    // left can be negative once the deadline passed; it is raised to 1 ms so open_session always
    // gets a positive limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    try {
        auto opening = ssh::Channel::open_session(std::move(connection), std::max(left, std::chrono::milliseconds(1)));
        co_return co_await std::move(opening);
    } catch (const ssh::ChannelTimeout&) {
    }
    throw Error(timeout_text);
}

} // namespace

asio::awaitable<ExecCapture> run_exec_capture(std::shared_ptr<ssh::Channel> channel, ExecCaptureSpec spec) {
    ssh::ChannelRequest exec = ssh::ExecRequest{spec.command};
    auto requesting = channel->request(std::move(exec), spec.request_limit);
    auto outcome = co_await std::move(requesting);
    // accepted and channel_closed both go on to read; after channel_closed exit_status can stay
    // empty. denied answers refused_text; any other reply wraps the library's text, or a fallback,
    // in unable_text.
    switch (outcome.reply) {
    case ssh::RequestReply::accepted:
    case ssh::RequestReply::channel_closed: // no status will come: reported as such below
        break;
    case ssh::RequestReply::denied:
        throw Error(spec.refused_text);
    default:
        throw Error(outcome.library_error.empty() ? std::string("The request got no reply") : outcome.library_error)
            .wrap(spec.unable_text);
    }

    ExecCapture capture;
    std::size_t out_count = 0, err_count = 0;
    for (;;) {
        std::optional<ssh::ChannelRead> message = co_await channel->read();
        // An empty read ends the loop just as a ChannelClose does.
        if (!message) break;
        if (auto* data = std::get_if<ssh::ChannelData>(&*message)) {
            // With a shared limit both streams add to out_count against out_limit and standard
            // error is counted but not kept: out_limit 100, 60 bytes out then 50 error bytes
            // throws at the second.
            if (spec.shared_limit)
                take_bytes(data->extended ? capture.err : capture.out, data->bytes, out_count, spec.out_limit,
                           spec.limit_text, !data->extended);
            else if (data->extended)
                take_bytes(capture.err, data->bytes, err_count, spec.err_limit, spec.limit_text, true);
            else
                take_bytes(capture.out, data->bytes, out_count, spec.out_limit, spec.limit_text, true);
        } else if (auto* status = std::get_if<ssh::ChannelExitStatus>(&*message)) {
            // A later exit status overwrites an earlier one.
            capture.exit_status = status->status;
        } else if (std::holds_alternative<ssh::ChannelClose>(*message)) {
            break;
        }
    }
    co_return capture;
}

SessionManager::LiveSsh require_live_ssh(const SessionManager& sessions, const std::string& id) {
    auto live = sessions.live_ssh_session(id);
    if (!live || live->alive.closed() || !ssh_route_of(live->info)) throw Error(std::string(session_closed_text()));
    return std::move(*live);
}

asio::awaitable<ExecCapture> capture_beside_session(SessionManager::LiveSsh live, ToolCaptureSpec spec) {
    // One deadline covers opening and running, so a slow open leaves less time for the command.
    auto deadline = std::chrono::steady_clock::now() + spec.budget;
    auto connection = ssh_route_of(live.info);
    if (!connection) throw Error(std::string(session_closed_text()));

    auto opening = open_before(connection, deadline, spec.open_timeout_text);
    auto opening_raced = race_with_session_closing(std::move(opening), live.alive);
    std::shared_ptr<ssh::Channel> channel = co_await std::move(opening_raced);

    std::optional<Error> failure;
    std::optional<ExecCapture> result;
    bool timed_out = false;
    try {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The exec request gets whatever time is left, at least 1 ms, in place of the spec's own
        // limit.
        spec.exec.request_limit = std::max(left, std::chrono::milliseconds(1));
        auto running = before(run_exec_capture(channel, spec.exec), deadline, spec.run_timeout_text);
        auto running_raced = race_with_session_closing(std::move(running), live.alive);
        result = co_await std::move(running_raced);
    } catch (const Error& e) {
        failure = e;
        // A timeout is told apart by its text, so any Error carrying run_timeout_text counts as
        // one; other exceptions become an Error from what().
        timed_out = e.message() == spec.run_timeout_text;
    } catch (const std::exception& e) {
        failure = Error(e.what());
    }
    // Closing is skipped only after a run timeout with close_after_timeout false, and the close
    // itself is cut off after close_limit.
    if (!timed_out || spec.close_after_timeout) {
        auto closing = capture_void(channel->close());
        co_await within(std::move(closing), spec.close_limit);
    }
    // The failure is rethrown only after the close, so the channel is closed before the caller
    // sees the error.
    if (failure) throw *failure;
    co_return std::move(*result);
}

} // namespace brackwen::session
