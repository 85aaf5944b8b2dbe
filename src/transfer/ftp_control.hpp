#pragma once

// One FTP control connection over TCP or TLS, its reply reader and its
// passive data connections. Paths and names are raw bytes throughout.

#include "core/error.hpp"
#include "core/race.hpp"
#include "core/secret_text.hpp"
#include "net/stream.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::transfer {

// The reply codes that count as success for one command (at most three).
class Accepted {
public:
    Accepted(int a, int b = 0, int c = 0) : codes_{a, b, c} {}
    bool has(int code) const { return code == codes_[0] || code == codes_[1] || code == codes_[2]; }

private:
    std::array<int, 3> codes_;
};

struct FtpReply {
    int code = 0;
    std::vector<std::string> lines; // without line ends; the first starts with the code
    std::string text() const;       // the lines joined by "\n"
};

// The reply's lines as one text, for messages: "550 No such file."
std::string describe_reply(const FtpReply& reply);

// A command answered outside its accepted codes; the message is the reply.
class FtpReplyError : public Error {
public:
    explicit FtpReplyError(const FtpReply& reply) : Error(describe_reply(reply)), code_(reply.code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Bounds on what a server may make us hold.
inline constexpr std::size_t max_reply_bytes = 1024 * 1024;
inline constexpr std::size_t max_listing_bytes = 64 * 1024 * 1024;

// Splits the control stream into replies: "nnn text", or "nnn-" lines up to
// the first line that starts with the same code and a space.
// Each call goes on where the last one stopped, so a long reply arriving a
// line per read is looked at once, not once per read.
class FtpReplyReader {
public:
    void feed(std::string_view bytes);
    // A whole reply when one is buffered. Throws Error on a line that is not
    // a reply or a reply longer than max_reply_bytes.
    std::optional<FtpReply> next();
    // Bytes searched for line ends so far: the measure of the reader's work.
    std::uint64_t bytes_examined() const { return examined_; }

private:
    std::string buffer_;
    std::size_t reply_start_ = 0; // the reply being read begins here
    std::size_t line_start_ = 0;  // its next line begins here
    std::size_t searched_ = 0;    // no line end before this
    FtpReply partial_;            // its lines so far
    std::uint64_t examined_ = 0;
};

// While a transfer's data flows, the control connection is read beside it:
// a failure reply (421, 425, 451, ...) or a closed control connection ends
// the transfer at once instead of leaving it to wait on a silent data
// connection.
class FtpControl {
public:
    // `tls` is set for FTPS: data connections use it and `host` as well.
    FtpControl(net::Stream stream, std::shared_ptr<asio::ssl::context> tls, std::string host);

    // Sends one command; a command with CR, LF or NUL is refused unsent, and
    // nothing is sent once the connection is known to be closed.
    asio::awaitable<void> send(std::string command);
    asio::awaitable<FtpReply> read_reply();
    // Sends and reads; a reply outside `accepted` throws Error with the reply.
    asio::awaitable<FtpReply> command(std::string command, Accepted accepted);
    asio::awaitable<void> command_void(std::string command, Accepted accepted);
    // "VERB secret" (PASS): no copy of the secret outlives the call unwiped.
    asio::awaitable<FtpReply> secret_command(std::string_view verb, const SecretText& secret, Accepted accepted);
    // Reads the greeting (220).
    asio::awaitable<void> greeting();
    // AUTH TLS, the handshake, PBSZ 0, PROT P.
    asio::awaitable<void> upgrade_tls();
    // PBSZ 0, PROT P: data connections over TLS too (implicit servers ask for it as well).
    asio::awaitable<void> protect_data();
    // The implicit form: the handshake at once.
    asio::awaitable<void> start_tls_now();

    // PASV, a connection to the control peer's address at the port it names,
    // `command` (STOR, RETR, LIST) and its 125/150, then TLS when protected
    // (watched). A failure after the 125/150 leaves the connection in step.
    asio::awaitable<net::Stream> open_data(std::string command);
    // Runs a transfer's data phase with the control connection watched: a
    // failure reply or a closed control connection cancels `work` and is
    // thrown; an early success reply is kept for finish_data. Everything
    // `work` touches must be apart from the control connection.
    template <class T>
    asio::awaitable<T> watched(asio::awaitable<T> work);
    asio::awaitable<void> watched_void(asio::awaitable<void> work);
    // The final reply of a transfer: 226 or 250.
    asio::awaitable<void> finish_data();
    // ABOR with the data connection dropped, then back in step with the
    // server whatever it answered. Best effort: throws nothing but an outer
    // cancellation; true once every answer owed has been read.
    asio::awaitable<bool> abort_data(net::Stream& data, bool writing = false);
    // After an operation cut anywhere, a reply perhaps still owed: ABOR (a
    // transfer the server still runs ends) and NOOP, then every answer owed
    // read. Waits as long as the server owes one; true once in step.
    asio::awaitable<bool> regain_step();

    // The server closed the connection, or said it would (421).
    bool closed() const { return closed_; }
    void close() { stream_.close(); }

private:
    // Reads the control connection until the transfer's final reply; ends
    // only on a failure, and waits to be cancelled after a success.
    asio::awaitable<void> watch();
    [[noreturn]] void throw_watched() const;
    // One command line with its CRLF.
    asio::awaitable<void> send_line(std::string_view line);

    net::Stream stream_;
    FtpReplyReader reader_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::string host_;
    bool closed_ = false;
    // Commands sent whose final reply (2xx to 5xx) has not been read: one
    // each, whatever 1xx came before it.
    std::size_t unanswered_ = 0;
    // What the watch read of the open transfer: its final reply, or the
    // control connection's failure. Either is taken once.
    std::optional<FtpReply> final_;
    std::optional<Error> lost_;
};

template <class T>
asio::awaitable<T> FtpControl::watched(asio::awaitable<T> work) {
    // The transfer's outcome is already in: a failure stands, a success
    // leaves nothing more to watch.
    if (lost_ || (final_ && final_->code >= 300)) throw_watched();
    if (final_) co_return co_await std::move(work);
    auto watching = watch();
    std::optional<T> won = co_await first_of(std::move(work), std::move(watching));
    if (!won) throw_watched();
    co_return std::move(*won);
}

} // namespace brackwen::transfer
