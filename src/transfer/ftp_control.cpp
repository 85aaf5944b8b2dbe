#include "transfer/ftp_control.hpp"

#include "core/error.hpp"
#include "core/openssl_handles.hpp"
#include "core/text.hpp"
#include "net/tls_context.hpp"
#include "transfer/ftp_listing.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>

namespace brackwen::transfer {

namespace {
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

bool reply_code_at(std::string_view line, std::size_t& code) {
    if (line.size() < 3) return false;
    code = 0;
    for (int i = 0; i < 3; ++i) {
        char c = line[static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') return false;
        code = code * 10 + static_cast<std::size_t>(c - '0');
    }
    return line[0] >= '1' && line[0] <= '5';
}

[[noreturn]] void throw_io(const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    throw Error(ec.message());
}
} // namespace

std::string FtpReply::text() const {
    std::string out;
    for (const auto& l : lines) {
        if (!out.empty()) out += '\n';
        out += l;
    }
    return out;
}

std::string describe_reply(const FtpReply& reply) {
    std::string joined;
    for (const auto& l : reply.lines) {
        if (!joined.empty()) joined += ' ';
        joined += l;
    }
    return sanitize_error_text(lossy_utf8(joined), 300);
}

void FtpReplyReader::feed(std::string_view bytes) {
    // Replies already taken go before more bytes come in.
    if (reply_start_ > 0) {
        buffer_.erase(0, reply_start_);
        line_start_ -= reply_start_;
        searched_ -= reply_start_;
        reply_start_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<FtpReply> FtpReplyReader::next() {
    while (true) {
        auto lf = buffer_.find('\n', searched_);
        auto end = lf == std::string::npos ? buffer_.size() : lf + 1;
        examined_ += end - searched_;
        searched_ = end;
        if (end - reply_start_ > max_reply_bytes) throw Error("FTP reply exceeds 1 MiB");
        if (lf == std::string::npos) return std::nullopt;
        std::string line = buffer_.substr(line_start_, lf - line_start_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line_start_ = end;
        std::size_t code = 0;
        bool has_code = reply_code_at(line, code);
        bool last;
        if (partial_.lines.empty()) {
            if (!has_code || (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
                throw Error("Invalid FTP reply line: " + sanitize_error_text(lossy_utf8(line), 120));
            partial_.code = static_cast<int>(code);
            last = line.size() == 3 || line[3] == ' ';
        } else {
            last = has_code && static_cast<int>(code) == partial_.code && (line.size() == 3 || line[3] == ' ');
        }
        partial_.lines.push_back(std::move(line));
        if (last) {
            reply_start_ = end;
            return std::exchange(partial_, FtpReply{});
        }
    }
}

// ---- control ------------------------------------------------------------

FtpControl::FtpControl(net::Stream stream, std::shared_ptr<asio::ssl::context> tls, std::string host)
    : stream_(std::move(stream)), tls_(std::move(tls)), host_(std::move(host)) {}

namespace {
constexpr std::string_view closed_text = "FTP connection closed by the server";
}

asio::awaitable<void> FtpControl::send(std::string command) {
    std::string line = std::move(command) + "\r\n";
    auto writing = send_line(line);
    co_await std::move(writing);
}

asio::awaitable<void> FtpControl::send_line(std::string_view line) {
    // A line break would end the command early and start another; a NUL
    // makes some servers act on the name cut short at it.
    if (line.substr(0, line.size() - 2).find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw Error("FTP command refused: it contains a line break or NUL");
    if (closed_) throw Error(std::string(closed_text));
    bool failed = false;
    try {
        co_await stream_.write_all(line);
        ++unanswered_;
    } catch (const Error&) {
        failed = true;
    }
    if (failed) {
        // The peer is gone: later operations say so instead of a write error.
        closed_ = true;
        throw Error(std::string(closed_text));
    }
}

asio::awaitable<FtpReply> FtpControl::read_reply() {
    std::vector<char> chunk(16 * 1024);
    while (true) {
        if (auto reply = reader_.next()) {
            // 421 may answer any command: the server closes after it.
            if (reply->code == 421) closed_ = true;
            if (reply->code >= 200 && unanswered_ > 0) --unanswered_;
            co_return std::move(*reply);
        }
        std::size_t n = 0;
        std::optional<Error> failure;
        try {
            n = co_await stream_.read_some(chunk);
        } catch (const Error& e) {
            failure = e;
        }
        if (failure || n == 0) {
            closed_ = true;
            if (failure) throw *failure;
            throw Error(std::string(closed_text));
        }
        reader_.feed(std::string_view(chunk.data(), n));
    }
}

asio::awaitable<FtpReply> FtpControl::command(std::string command, Accepted accepted) {
    auto sending = send(command);
    co_await std::move(sending);
    auto reply = co_await read_reply();
    if (!accepted.has(reply.code)) throw FtpReplyError(reply);
    co_return reply;
}

asio::awaitable<FtpReply> FtpControl::secret_command(std::string_view verb, const SecretText& secret,
                                                    Accepted accepted) {
    // The line is made once, in a buffer wiped when it goes.
    SecretText line{verb, " ", secret.view(), "\r\n"};
    auto sending = send_line(line.view());
    co_await std::move(sending);
    auto reply = co_await read_reply();
    if (!accepted.has(reply.code)) throw FtpReplyError(reply);
    co_return reply;
}

asio::awaitable<void> FtpControl::command_void(std::string command, Accepted accepted) {
    auto op = this->command(std::move(command), accepted);
    co_await std::move(op);
}

asio::awaitable<void> FtpControl::greeting() {
    auto reply = co_await read_reply();
    // A 120 "ready in a while" comes before the real greeting.
    while (reply.code == 120) reply = co_await read_reply();
    if (reply.code != 220) throw Error(describe_reply(reply));
}

asio::awaitable<void> FtpControl::protect_data() {
    auto sizing_buffer = command("PBSZ 0", {200});
    co_await std::move(sizing_buffer);
    auto protecting = command("PROT P", {200});
    co_await std::move(protecting);
}

asio::awaitable<void> FtpControl::upgrade_tls() {
    auto asking_tls = command("AUTH TLS", {234});
    co_await std::move(asking_tls);
    co_await stream_.start_tls(tls_, host_);
    auto protecting = protect_data();
    co_await std::move(protecting);
}

asio::awaitable<void> FtpControl::start_tls_now() { co_await stream_.start_tls(tls_, host_); }

asio::awaitable<net::Stream> FtpControl::open_data(std::string command) {
    // A new transfer: whatever the watch kept belonged to the last one.
    final_.reset();
    lost_.reset();
    auto entering_passive = this->command("PASV", {227});
    auto pasv = co_await std::move(entering_passive);
    auto port = parse_pasv_port(pasv.lines.front().substr(std::min<std::size_t>(4, pasv.lines.front().size())));
    if (!port) throw Error("Invalid PASV reply: " + sanitize_error_text(lossy_utf8(pasv.lines.front()), 120));
    // Only the port is taken: the address in the reply may name another
    // host (or 0,0,0,0 on IPv6), and data never goes anywhere but our peer.
    asio::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (ec) throw Error(ec.message());
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [cec] = co_await socket.async_connect(asio::ip::tcp::endpoint(peer.address(), *port), as_tuple);
    if (cec) throw_io(cec);
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    net::Stream data(std::move(socket));
    auto starting_transfer = this->command(command, {125, 150});
    co_await std::move(starting_transfer);
    if (!tls_) co_return data;
    // The server wants the control connection's session resumed here.
    // The data connection gets a copy: OpenSSL marks the session it holds
    // not resumable when that connection is freed without a TLS shutdown
    // (a cancelled download), and the next data connection could then
    // not resume it ("522 session reuse required"). Taken before the
    // watch reads the control connection, which may replace its session.
    std::shared_ptr<SSL_SESSION> session;
    if (auto* current = SSL_get0_session(stream_.ssl())) session = openssl::TlsSession(SSL_SESSION_dup(current));
    std::optional<Error> failure;
    try {
        auto shaking = watched_void(data.start_tls(tls_, host_, session.get()));
        co_await std::move(shaking);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        // The server answers the failed transfer too; the next command
        // must not take that answer for its own.
        auto aborting = abort_data(data);
        co_await std::move(aborting);
        throw *failure;
    }
    co_return data;
}

asio::awaitable<void> FtpControl::watched_void(asio::awaitable<void> work) {
    auto done = capture_void(std::move(work));
    auto racing = watched(std::move(done));
    auto outcome = co_await std::move(racing);
    outcome.take();
}

asio::awaitable<void> FtpControl::watch() {
    std::optional<FtpReply> reply;
    try {
        do {
            auto reading = read_reply();
            reply = co_await std::move(reading);
        } while (reply->code < 200);
    } catch (const Error& e) {
        lost_ = e;
        co_return;
    }
    final_ = std::move(reply);
    if (final_->code >= 300) co_return;
    // A 226 may come before the last data has been read: keep it and read
    // nothing more, so the next command's reply stays unread.
    asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await idle.async_wait(asio::use_awaitable);
}

void FtpControl::throw_watched() const {
    if (lost_) throw *lost_;
    throw Error(describe_reply(*final_));
}

asio::awaitable<void> FtpControl::finish_data() {
    if (lost_) throw *std::exchange(lost_, std::nullopt);
    FtpReply reply;
    if (final_) {
        reply = std::move(*final_);
        final_.reset();
    } else {
        auto reading = read_reply();
        reply = co_await std::move(reading);
    }
    if (reply.code != 226 && reply.code != 250) throw Error(describe_reply(reply));
}

asio::awaitable<bool> FtpControl::abort_data(net::Stream& data, bool writing) {
    if (writing && data.is_tls() && !final_ && !lost_ && !closed_) {
        // A TLS upload cut without close_notify makes the server drop the
        // session from its cache, and every later data connection then
        // fails to resume it. Watched: a server that has given up on the
        // transfer may no longer read, and close_notify would wait on it.
        try {
            auto closing = watched_void(data.finish_writing());
            co_await std::move(closing);
        } catch (const Error&) {
        }
    }
    data.close();
    final_.reset();
    lost_.reset();
    auto regaining = regain_step();
    co_return co_await std::move(regaining);
}

asio::awaitable<bool> FtpControl::regain_step() {
    if (closed_) co_return false;
    try {
        // The server answers ABOR with 426 and 226, or 225/226 when the
        // transfer had already ended, and its transfer reply may come first.
        // A reply cut short is still owed too: each command sent gets one
        // final reply, so the count says where the answers end.
        auto aborting = send("ABOR");
        co_await std::move(aborting);
        auto marking_end = send("NOOP");
        co_await std::move(marking_end);
        while (unanswered_ > 0) {
            auto reading = read_reply();
            co_await std::move(reading);
        }
    } catch (const Error&) {
        // Best effort: the operation's own failure is what the caller reports.
        co_return false;
    }
    co_return !closed_;
}

} // namespace brackwen::transfer
