/*
 * Runs the FTP driver's browsing operations (home folder, listing, making, renaming, removing) and
 * owns the connection hold that they share. Each public method races its `_now` counterpart
 * against the end of the connection, so a caller stops waiting once the connection ends. The
 * `_now` methods shown first wait in hold() for the connection lock. They then send their commands
 * through the control connection and wrap failures with in_context and the flat answer. A Hold let
 * go after the connection has ended closes the control connection, so a reply left unread is never
 * taken by a later command.
 */
#include "transfer/ftp_driver.hpp"

#include "core/text.hpp"
#include "transfer/ftp_driver_common.hpp"
#include "transfer/ftp_listing.hpp"
#include "transfer/remote_path.hpp"

namespace brackwen::transfer {

namespace ftp {

// The line-break check runs on the converted bytes, which are the form actually sent.
std::string wire_path(const std::string& text) {
    auto bytes = remote_bytes(text);
    if (has_line_break(bytes)) throw Error(std::string(line_break_text));
    return bytes;
}

std::string shown(const std::string& bytes) { return lossy_utf8(bytes); }

// The cause's kind is kept, so code that branches on the kind still sees it. For example, the
// context "FTP MKD failed" and a cause "550 Exists" read "FTP MKD failed: 550 Exists".
Error ftp_failure(const std::string& context, const std::exception_ptr& failure) {
    auto cause = as_error(failure);
    return Error(context + ": " + cause.full_chain(), cause.kind());
}

const FlatAnswer flat{};

// With no '/' rfind gives npos, and npos + 1 wraps to 0, so the whole path comes back. "/a/b"
// gives "b" and "/a/" gives "".
std::string last_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

} // namespace ftp

using ftp::flat;
using ftp::shown;
using ftp::wire_path;

namespace {

// Builds message text even for a path remote_bytes refuses, by falling back to a lossy reading of
// the text as given.
std::string shown_text(const std::string& text) {
    try {
        return shown(remote_bytes(text));
    } catch (const Error&) {
        return lossy_utf8(text);
    }
}

// The server's current directory after CWD. When PWD gives no answer we
// can read, the path CWD took stands in, if it is absolute: entry paths are
// built on it, and a guess would name other files.
asio::awaitable<std::string> resolved_dir(FtpControl& control, const std::string& given) {
    std::optional<std::string> dir;
    try {
        auto asking = control.command("PWD", {257});
        auto reply = co_await std::move(asking);
        dir = parse_pwd_reply(reply.lines.front());
    } catch (const FtpReplyError& refused) {
        // A 421 means the server is closing the connection, so it propagates. Any other refusal of
        // PWD falls back to the path CWD took.
        if (refused.code() == 421) throw;
    }
    if (dir) co_return *dir;
    // For example, a given "/pub" is returned as is, while "pub" ends in the error below.
    if (!given.empty() && given.front() == '/') co_return given;
    throw Error("FTP PWD gave no absolute folder for " + shown(given));
}

} // namespace

FtpDriver::FtpDriver(std::unique_ptr<FtpControl> control, asio::any_io_executor files, std::shared_ptr<Reopen> reopen)
    : control_(std::move(control)), files_(std::move(files)), reopen_(std::move(reopen)) {}

// The password kept for a reopen is wiped when the driver goes.
FtpDriver::~FtpDriver() {
    if (reopen_) reopen_->forget();
}

void FtpDriver::end_operations(std::string reason) {
    // The end comes first, so racing and later operations fail before the password is wiped.
    end_.end(std::move(reason));
    if (reopen_) reopen_->forget();
}

asio::awaitable<std::string> FtpDriver::home_dir() {
    auto running = end_.race(home_dir_now());
    co_return co_await std::move(running);
}

asio::awaitable<std::string> FtpDriver::home_dir_now() {
    auto holding = hold();
    auto guard = co_await std::move(holding);
    // Converts the server's bytes to text only after parse_pwd_reply has found a folder; otherwise
    // the described reply becomes the failure.
    auto pwd = [](FtpControl& c) -> asio::awaitable<std::string> {
        auto asking = c.command("PWD", {257});
        auto reply = co_await std::move(asking);
        auto dir = parse_pwd_reply(reply.lines.front());
        if (!dir) throw Error(describe_reply(reply));
        co_return remote_text(*dir);
    };
    auto asking = in_context("FTP PWD failed", pwd(*control_), &flat);
    co_return co_await std::move(asking);
}

asio::awaitable<std::vector<FileEntry>> FtpDriver::list_dir(std::string path) {
    auto running = end_.race(list_dir_now(std::move(path)));
    co_return co_await std::move(running);
}

asio::awaitable<std::vector<FileEntry>> FtpDriver::list_dir_now(std::string path) {
    auto holding = hold();
    auto guard = co_await std::move(holding);
    auto entering = [](FtpControl& c, std::string text) -> asio::awaitable<std::string> {
        auto wire = wire_path(text);
        auto changing = c.command("CWD " + wire, {200, 250});
        co_await std::move(changing);
        co_return wire;
    };
    // The context text is built before the lambda runs. A line-break refusal from wire_path
    // therefore reads as a failed CWD to that path.
    auto changing = in_context("FTP CWD to " + shown_text(path) + " failed", entering(*control_, path), &flat);
    auto wire = co_await std::move(changing);
    // Not wrapped in a context, so its own message and any 421 reach the caller unchanged.
    auto dir = co_await resolved_dir(*control_, wire);
    auto listing = in_context("FTP LIST failed", list_current(dir), &flat);
    auto entries = co_await std::move(listing);
    // Lets go of the connection before sorting, so a queued operation can start. If the connection
    // ended meanwhile, this also closes it.
    guard.release();
    sort_file_entries(entries);
    co_return entries;
}

asio::awaitable<void> FtpDriver::mkdir(std::string path) {
    auto running = end_.race(mkdir_now(std::move(path)));
    co_await std::move(running);
}

asio::awaitable<void> FtpDriver::mkdir_now(std::string path) {
    auto holding = hold();
    auto guard = co_await std::move(holding);
    auto making = [](FtpControl& c, std::string text) -> asio::awaitable<void> {
        // A 257 or a 200 both count as made.
        auto made = c.command("MKD " + wire_path(text), {257, 200});
        co_await std::move(made);
    };
    auto made = in_context("FTP MKD failed", making(*control_, path), &flat);
    co_await std::move(made);
}

asio::awaitable<void> FtpDriver::rename(std::string old_path, std::string new_path) {
    auto running = end_.race(rename_now(std::move(old_path), std::move(new_path)));
    co_await std::move(running);
}

asio::awaitable<void> FtpDriver::rename_now(std::string old_path, std::string new_path) {
    auto holding = hold();
    auto guard = co_await std::move(holding);
    auto both = [](FtpControl& c, std::string from, std::string to) -> asio::awaitable<void> {
        // Both paths are converted first, so a bad target refuses the rename before RNFR is sent.
        // RNTO follows only once RNFR's 350 arrives.
        auto from_wire = wire_path(from), to_wire = wire_path(to);
        auto naming = c.command("RNFR " + from_wire, {350});
        co_await std::move(naming);
        auto renaming = c.command("RNTO " + to_wire, {250, 200});
        co_await std::move(renaming);
    };
    auto renamed = in_context("FTP RENAME failed", both(*control_, old_path, new_path), &flat);
    co_await std::move(renamed);
}

asio::awaitable<void> FtpDriver::remove(std::string path, bool is_dir) {
    auto running = end_.race(remove_now(std::move(path), is_dir));
    co_await std::move(running);
}

void FtpDriver::close() {
    // Fires the latch that running transfers race against, ending them and their clean-up at once.
    closing_->fire();
    if (reopen_) reopen_->forget();
}

FtpDriver::Hold::~Hold() { release(); }

void FtpDriver::Hold::release() {
    // The exchange makes the close check run once, even when the destructor follows an explicit
    // release.
    auto* driver = std::exchange(driver_, nullptr);
    if (driver && driver->end_.ended()) driver->control_->close();
    guard_.release();
}

asio::awaitable<FtpDriver::Hold> FtpDriver::hold() {
    // Operations queue here, one at a time, in the order AsyncMutex grants.
    auto acquiring = lock_.acquire();
    auto guard = co_await std::move(acquiring);
    co_return Hold(this, std::move(guard));
}

} // namespace brackwen::transfer
