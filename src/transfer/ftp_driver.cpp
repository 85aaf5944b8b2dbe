#include "transfer/ftp_driver.hpp"

#include "core/race.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "net/stream.hpp"
#include "net/tls_context.hpp"
#include "transfer/ftp_listing.hpp"
#include "transfer/op_context.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brackwen::transfer {

namespace {

constexpr std::size_t chunk_size = 64 * 1024;

Error os_error(int code) { return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"); }

bool cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

// Reads up to `len` bytes; the OS error as an Error.
std::size_t read_local(int fd, char* buf, std::size_t len) {
    for (;;) {
        auto n = ::read(fd, buf, len);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw os_error(errno);
    }
}

void write_local(int fd, const char* buf, std::size_t len) {
    while (len > 0) {
        auto n = ::write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> run_local(F f) {
    co_return f();
}

std::string strip_brackets(const std::string& host) {
    auto first = host.find_first_not_of("[]");
    if (first == std::string::npos) return {};
    auto last = host.find_last_not_of("[]");
    return host.substr(first, last - first + 1);
}

asio::awaitable<void> receive_listing(FtpStream& data, std::string& bytes) {
    std::vector<char> chunk(chunk_size);
    while (true) {
        auto reading = data.read_some(chunk);
        auto n = co_await std::move(reading);
        if (n == 0) break;
        if (bytes.size() + n > max_listing_bytes) throw Error("FTP listing exceeds 64 MiB");
        bytes.append(chunk.data(), n);
    }
}

// LIST's bytes, bounded, then the final reply.
asio::awaitable<std::string> read_listing(FtpControl& control) {
    auto op1 = control.open_data("LIST");
    auto data = co_await std::move(op1);
    std::string bytes;
    std::optional<Error> failure;
    try {
        auto receiving = control.watched_void(receive_listing(data, bytes));
        co_await std::move(receiving);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        // Back in step with the server before the next command.
        co_await control.abort_data(data);
        throw *failure;
    }
    data.close();
    co_await control.finish_data();
    co_return bytes;
}

// The copy loops run while the control connection is watched, so they touch
// only the data connection, the local file and the progress reporter.
asio::awaitable<void> send_file(FtpStream& data, int fd, const CancelFlag& cancel, TransferProgressReporter& reporter,
                                std::uint64_t& sent, bool& copied) {
    std::vector<char> buffer(chunk_size);
    while (true) {
        if (cancelled(cancel)) throw Error(std::string(cancelled_text));
        auto n = read_local(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        auto writing = data.write_all(std::string_view(buffer.data(), n));
        co_await std::move(writing);
        sent += n;
        reporter.report(sent);
    }
    copied = true;
    auto closing = data.finish_writing();
    co_await std::move(closing);
}

asio::awaitable<void> receive_file(FtpStream& data, int fd, const CancelFlag& cancel,
                                   TransferProgressReporter& reporter, std::uint64_t& received) {
    std::vector<char> buffer(chunk_size);
    while (true) {
        if (cancelled(cancel)) throw Error(std::string(cancelled_text));
        auto reading = data.read_some(buffer);
        auto n = co_await std::move(reading);
        if (n == 0) break;
        write_local(fd, buffer.data(), n);
        received += n;
        reporter.report(received);
    }
}

// Views into `bytes`, which must outlive them: a listing may be 64 MiB.
std::vector<std::string_view> listing_lines(std::string_view bytes) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        auto lf = bytes.find('\n', start);
        auto end = lf == std::string_view::npos ? bytes.size() : lf;
        auto line = bytes.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The server's current directory after CWD, or the given one when PWD fails.
asio::awaitable<std::string> resolved_dir(FtpControl& control, const std::string& given) {
    std::string dir = given;
    try {
        auto op2 = control.command("PWD", {257});
        auto reply = co_await std::move(op2);
        if (auto pwd = parse_pwd_reply(reply.lines.front())) dir = *pwd;
    } catch (const Error&) {
        // Not a failure: the path asked for stands in for the server's answer.
    }
    co_return dir;
}

// Works on raw name bytes, so what the listing named is what gets deleted.
asio::awaitable<void> ftp_delete_tree(FtpControl& control, std::string directory) {
    auto op3 = control.command("CWD " + directory, {200, 250});
    co_await std::move(op3);
    auto dir = co_await resolved_dir(control, directory);
    auto bytes = co_await read_listing(control);
    auto now = std::chrono::system_clock::now();
    std::vector<FileEntry> entries;
    for (const auto& line : listing_lines(bytes))
        if (auto e = ftp_file_entry(line, dir, now)) entries.push_back(std::move(*e));
    for (const auto& e : entries) {
        auto step = e.is_dir ? ftp_delete_tree(control, e.path) : control.command_void("DELE " + e.path, {250, 200});
        co_await std::move(step);
    }
    auto op6 = control.command("CDUP", {200, 250});
    co_await std::move(op6);
    auto op7 = control.command("RMD " + dir, {250, 200});
    co_await std::move(op7);
}

std::mutex test_anchors_mutex;
std::optional<std::string> test_anchors;

} // namespace

void set_ftps_test_anchors(std::optional<std::string> pem) {
    std::lock_guard lock(test_anchors_mutex);
    test_anchors = std::move(pem);
}

std::optional<std::string> ftps_test_anchors() {
    std::lock_guard lock(test_anchors_mutex);
    return test_anchors;
}

FtpDriver::FtpDriver(std::unique_ptr<FtpControl> control, asio::any_io_executor files)
    : control_(std::move(control)), files_(std::move(files)) {}

template <class F>
asio::awaitable<std::invoke_result_t<F>> FtpDriver::on_files(F f) {
    if (!files_) co_return f();
    auto running = asio::co_spawn(files_, run_local(std::move(f)), asio::use_awaitable);
    co_return co_await std::move(running);
}

asio::awaitable<std::string> FtpDriver::home_dir() {
    auto guard = co_await lock_.acquire();
    auto pwd = [](FtpControl& c) -> asio::awaitable<std::string> {
        auto op8 = c.command("PWD", {257});
        auto reply = co_await std::move(op8);
        auto dir = parse_pwd_reply(reply.lines.front());
        if (!dir) throw Error(describe_reply(reply));
        co_return *dir;
    };
    auto op9 = in_context("FTP PWD failed", pwd(*control_));
    co_return co_await std::move(op9);
}

asio::awaitable<std::vector<FileEntry>> FtpDriver::list_dir(std::string path) {
    auto guard = co_await lock_.acquire();
    auto op10 = in_context("FTP CWD to " + lossy_utf8(path) + " failed", control_->command("CWD " + path, {200, 250}));
    co_await std::move(op10);
    auto dir = co_await resolved_dir(*control_, path);
    auto op11 = in_context("FTP LIST failed", read_listing(*control_));
    auto bytes = co_await std::move(op11);
    guard.release();
    auto now = std::chrono::system_clock::now();
    std::vector<FileEntry> entries;
    for (const auto& line : listing_lines(bytes)) {
        auto e = ftp_file_entry(line, dir, now);
        if (!e) continue;
        // The interface gets text; a name that is not UTF-8 shows with U+FFFD.
        e->name = lossy_utf8(e->name);
        e->path = lossy_utf8(e->path);
        entries.push_back(std::move(*e));
    }
    sort_file_entries(entries);
    co_return entries;
}

asio::awaitable<void> FtpDriver::mkdir(std::string path) {
    auto guard = co_await lock_.acquire();
    auto op12 = in_context("FTP MKD failed", control_->command("MKD " + path, {257, 200}));
    co_await std::move(op12);
}

asio::awaitable<void> FtpDriver::rename(std::string old_path, std::string new_path) {
    auto guard = co_await lock_.acquire();
    auto both = [](FtpControl& c, std::string from, std::string to) -> asio::awaitable<void> {
        auto op13 = c.command("RNFR " + from, {350});
        co_await std::move(op13);
        auto op14 = c.command("RNTO " + to, {250, 200});
        co_await std::move(op14);
    };
    auto op15 = in_context_void("FTP RENAME failed", both(*control_, old_path, new_path));
    co_await std::move(op15);
}

asio::awaitable<void> FtpDriver::remove(std::string path, bool is_dir) {
    auto guard = co_await lock_.acquire();
    if (!is_dir) {
        auto op16 = in_context("FTP DELE failed", control_->command("DELE " + path, {250, 200}));
        co_await std::move(op16);
        co_return;
    }
    auto op17 = in_context_void("FTP recursive RMD failed", ftp_delete_tree(*control_, path));
    co_await std::move(op17);
}

asio::awaitable<void> FtpDriver::delete_quietly(const std::string& path) {
    try {
        auto op18 = control_->command("DELE " + path, {250, 200});
        co_await std::move(op18);
    } catch (const Error&) {
        // Best effort: the transfer's own error is the one reported.
    }
}

asio::awaitable<bool> FtpDriver::is_existing_file(const std::string& path) {
    std::optional<FtpReply> mlst;
    try {
        auto op19 = control_->command("MLST " + path, {250});
        mlst = co_await std::move(op19);
    } catch (const Error&) {
    }
    if (mlst && mlst->lines.size() >= 2) {
        auto fact = parse_ftp_fact_line(trim_unicode(mlst->lines[1]));
        co_return fact && fact->kind == FtpEntryKind::file;
    }
    try {
        auto op20 = control_->command("SIZE " + path, {213});
        co_await std::move(op20);
        co_return true;
    } catch (const Error&) {
        co_return false;
    }
}

asio::awaitable<void> FtpDriver::move_into_place(const std::string& staged, const std::string& remote_path) {
    auto rename_to = [this](std::string from, std::string to) -> asio::awaitable<void> {
        auto op21 = control_->command("RNFR " + from, {350});
        co_await std::move(op21);
        auto op22 = control_->command("RNTO " + to, {250, 200});
        co_await std::move(op22);
    };
    std::optional<Error> first;
    try {
        auto op23 = rename_to(staged, remote_path);
        co_await std::move(op23);
        co_return;
    } catch (const Error& e) {
        first = e;
    }
    // A server whose RNTO will not overwrite: move the old file aside first.
    if (!co_await is_existing_file(remote_path)) {
        co_await delete_quietly(staged);
        throw first->wrap("Failed to finalize FTP upload");
    }
    auto backup = staged_sibling_path(remote_path, "backup");
    std::optional<Error> failure;
    try {
        auto op24 = rename_to(remote_path, backup);
        co_await std::move(op24);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        co_await delete_quietly(staged);
        throw failure->wrap("Failed to back up existing FTP file");
    }
    try {
        auto op25 = rename_to(staged, remote_path);
        co_await std::move(op25);
    } catch (const Error& e) {
        failure = e;
    }
    if (!failure) {
        co_await delete_quietly(backup);
        co_return;
    }
    bool restored = true;
    try {
        auto op26 = rename_to(backup, remote_path);
        co_await std::move(op26);
    } catch (const Error&) {
        restored = false;
    }
    co_await delete_quietly(staged);
    if (restored) throw failure->wrap("Failed to finalize FTP upload");
    throw failure->wrap("Original FTP file remains at " + lossy_utf8(backup));
}

asio::awaitable<void> FtpDriver::upload(std::string local_path, std::string remote_path, CancelFlag cancel,
                                        std::string task_id, ProgressSink progress) {
    if (cancelled(cancel)) throw Error(std::string(cancelled_text));
    auto opening = on_files([local_path] {
        auto s = std::make_shared<LocalSource>();
        struct stat st {};
        if (::stat(local_path.c_str(), &st) != 0) throw os_error(errno);
        if (S_ISDIR(st.st_mode)) throw os_error(EISDIR);
        s->size = static_cast<std::uint64_t>(st.st_size);
        s->fd.reset(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!s->fd) throw os_error(errno);
        return s;
    });
    auto source = co_await std::move(opening);
    auto guard = co_await lock_.acquire();
    if (cancelled(cancel)) throw Error(std::string(cancelled_text));
    co_await upload_locked(*source, remote_path, cancel, task_id, progress);
}

asio::awaitable<void> FtpDriver::upload_locked(const LocalSource& source, const std::string& remote_path,
                                               const CancelFlag& cancel, const std::string& task_id,
                                               const ProgressSink& progress) {
    auto staged = staged_sibling_path(remote_path, "part");
    auto op27 = in_context("FTP STOR failed", control_->open_data("STOR " + staged));
    auto data = co_await std::move(op27);
    auto reporter = TransferProgressReporter::start(task_id, source.size, progress);
    std::uint64_t sent = 0;
    bool copied = false;
    std::optional<Error> failure;   // during the copy: abort, then delete the staged file
    std::optional<Error> finishing; // once all was sent: delete the staged file
    try {
        auto sending = control_->watched_void(send_file(data, source.fd.get(), cancel, reporter, sent, copied));
        co_await std::move(sending);
    } catch (const Error& e) {
        if (copied)
            finishing = e.wrap("FTP STOR finish failed");
        else
            failure = e;
    }
    if (failure) {
        co_await control_->abort_data(data, true);
        co_await delete_quietly(staged);
        throw *failure;
    }
    data.close();
    // Read even after a failed close: the next command must get its own reply.
    try {
        co_await control_->finish_data();
    } catch (const Error& e) {
        if (!finishing) finishing = e.wrap("FTP STOR finish failed");
    }
    if (!finishing && sent != source.size)
        finishing = Error("Incomplete FTP upload: " + std::to_string(sent) + "/" + std::to_string(source.size) +
                          " bytes");
    if (!finishing && cancelled(cancel)) finishing = Error(std::string(cancelled_text));
    if (finishing) {
        co_await delete_quietly(staged);
        throw *finishing;
    }
    co_await move_into_place(staged, remote_path);
    reporter.finish(sent);
}

asio::awaitable<void> FtpDriver::download(std::string remote_path, std::string local_path, CancelFlag cancel,
                                          std::string task_id, ProgressSink progress) {
    if (cancelled(cancel)) throw Error(std::string(cancelled_text));
    auto guard = co_await lock_.acquire();
    if (cancelled(cancel)) throw Error(std::string(cancelled_text));
    co_await download_locked(remote_path, local_path, cancel, task_id, progress);
}

asio::awaitable<void> FtpDriver::download_locked(const std::string& remote_path, const std::string& local_path,
                                                 const CancelFlag& cancel, const std::string& task_id,
                                                 const ProgressSink& progress) {
    std::optional<std::uint64_t> expected;
    try {
        auto op28 = control_->command("SIZE " + remote_path, {213});
        auto reply = co_await std::move(op28);
        auto text = reply.lines.front().substr(std::min<std::size_t>(4, reply.lines.front().size()));
        auto value = trim_unicode(text);
        if (!value.empty() && value.size() <= 19 &&
            value.find_first_not_of("0123456789") == std::string_view::npos)
            expected = std::stoull(std::string(value));
    } catch (const Error&) {
        // No SIZE: the copy runs without a total and without a size check.
    }
    auto op29 = in_context("FTP RETR failed", control_->open_data("RETR " + remote_path));
    auto data = co_await std::move(op29);
    StagedLocalFile staged;
    std::optional<Error> failure;
    try {
        auto op30 = on_files([local_path] { return create_staged_local_file(local_path); });
        staged = co_await std::move(op30);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        co_await control_->abort_data(data);
        throw *failure;
    }
    UniqueFd out(staged.fd);
    auto drop_staged = [&] {
        out.reset();
        ::unlink(staged.path.c_str());
    };
    auto reporter = TransferProgressReporter::start(task_id, expected.value_or(0), progress);
    std::uint64_t received = 0;
    try {
        auto receiving = control_->watched_void(receive_file(data, out.get(), cancel, reporter, received));
        co_await std::move(receiving);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        drop_staged();
        co_await control_->abort_data(data);
        throw *failure;
    }
    data.close();
    try {
        co_await control_->finish_data();
    } catch (const Error& e) {
        failure = e.wrap("FTP RETR finish failed");
    }
    if (!failure && expected && *expected != received)
        failure = Error("Incomplete FTP download: " + std::to_string(received) + "/" + std::to_string(*expected) +
                        " bytes");
    if (!failure) {
        int fd = out.get();
        try {
            auto syncing = on_files([fd] {
                if (::fsync(fd) != 0) throw os_error(errno);
                return 0;
            });
            co_await std::move(syncing);
        } catch (const Error& e) {
            failure = e;
        }
    }
    if (!failure && cancelled(cancel)) failure = Error(std::string(cancelled_text));
    if (!failure && ::close(out.release()) != 0) failure = os_error(errno);
    if (failure) {
        drop_staged();
        throw *failure;
    }
    auto moving = on_files([staged_path = staged.path, local_path] {
        return ::rename(staged_path.c_str(), local_path.c_str()) == 0 ? 0 : errno;
    });
    auto moved = co_await std::move(moving);
    if (moved != 0) {
        ::unlink(staged.path.c_str());
        throw os_error(moved).wrap("Failed to finalize FTP download");
    }
    reporter.finish(received);
}

std::shared_ptr<asio::ssl::context> ftps_tls_config(const std::optional<std::string>& anchors_pem) {
    return net::make_client_context(anchors_pem ? std::string_view(*anchors_pem) : net::builtin_anchors_pem());
}

namespace {

struct Texts {
    const char* timed_out;
    const char* connect_failed;
    const char* login_failed;
    const char* type_failed;
};

// TCP (and for implicit FTPS the handshake) and the greeting: the one stage with a limit.
asio::awaitable<std::unique_ptr<FtpControl>> open_control(std::string host, std::uint16_t port,
                                                          std::shared_ptr<asio::ssl::context> tls, bool implicit) {
    auto op31 = net::connect_tcp(host, port);
    auto socket = co_await std::move(op31);
    auto control = std::make_unique<FtpControl>(FtpStream(std::move(socket)), tls, host);
    if (implicit) co_await control->start_tls_now();
    co_await control->greeting();
    co_return control;
}

asio::awaitable<void> login(FtpControl& control, std::string user, std::string password) {
    auto op32 = control.command("USER " + user, {230, 331});
    auto reply = co_await std::move(op32);
    if (reply.code == 331) {
        auto pass = control.command("PASS " + password, {230});
        co_await std::move(pass);
    }
}

} // namespace

asio::awaitable<std::shared_ptr<TransferDriver>> connect_ftp(storage::ConnectionProfile profile,
                                                             FtpConnectOptions options) {
    if (profile.protocol == HostProtocol::ssh) throw Error("SSH protocol should use SftpDriver");
    bool ftps = profile.protocol == HostProtocol::ftps;
    bool implicit = ftps && profile.ftps_implicit;
    auto host = strip_brackets(profile.host);
    auto password = profile.password.value_or("");
    Texts texts = !ftps    ? Texts{"FTP connection timed out", "Failed to connect to FTP server", "FTP login failed",
                            "Failed to set FTP binary transfer mode"}
                  : implicit ? Texts{"FTPS implicit connection timed out", "Failed to connect implicit FTPS server",
                                     "FTPS login failed", "Failed to set FTPS binary transfer mode"}
                             : Texts{"FTPS connection timed out", "Failed to connect to FTPS server",
                                     "FTPS login failed", "Failed to set FTPS binary transfer mode"};
    std::shared_ptr<asio::ssl::context> tls;
    if (ftps) tls = ftps_tls_config(options.anchors_pem ? options.anchors_pem : ftps_test_anchors());

    auto op33 = within(capture(open_control(host, profile.port, tls, implicit)), options.connect_limit);
    auto opened = co_await std::move(op33);
    if (!opened) throw Error(texts.timed_out);
    std::unique_ptr<FtpControl> control;
    try {
        control = opened->take();
    } catch (const Error& e) {
        throw e.wrap(texts.connect_failed);
    } catch (const std::exception& e) {
        throw Error(e.what()).wrap(texts.connect_failed);
    }
    if (ftps && !implicit) {
        auto upgrading = in_context_void("Failed to upgrade FTPS TLS connection", control->upgrade_tls());
        co_await std::move(upgrading);
    }
    if (implicit) {
        auto protecting = in_context_void(texts.connect_failed, control->protect_data());
        co_await std::move(protecting);
    }
    auto op34 = in_context_void(texts.login_failed, login(*control, profile.username, password));
    co_await std::move(op34);
    auto op35 = in_context(texts.type_failed, control->command("TYPE I", {200}));
    co_await std::move(op35);
    co_return std::make_shared<FtpDriver>(std::move(control), options.files);
}

} // namespace brackwen::transfer
