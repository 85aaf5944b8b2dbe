#include "transfer/sftp_driver.hpp"

#include "core/race.hpp"
#include "core/run_on.hpp"
#include "core/text.hpp"
#include "ssh/channel.hpp"
#include "transfer/local_file.hpp"
#include "transfer/remote_path.hpp"
#include "transfer/sftp_edit.hpp"

#include <functional>
#include <span>
#include <string_view>

namespace brackwen::transfer {

namespace {

// The path carries the server's bytes (remote_text); the name is for reading.
FileEntry to_entry(const std::string& dir, sftp::NameEntry&& e) {
    FileEntry out;
    out.path = remote_text(join_remote_path(dir, e.name));
    out.name = lossy_utf8(e.name);
    out.is_dir = e.attrs.is_dir();
    out.size = e.attrs.size.value_or(0);
    if (e.attrs.mtime) out.modified = format_unix_time(*e.attrs.mtime);
    if (e.attrs.permissions) out.permissions = permission_text(*e.attrs.permissions);
    return out;
}

// SFTP carries names length-prefixed: CR and LF are kept. A "/" or NUL names
// no file of the folder, and "." and ".." are the folder and its parent.
bool listable(const std::string& name) {
    return name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// The editor answers its own record: a path that is not carried text is "io".
std::string edited_path(const std::string& text) {
    try {
        return remote_bytes(text);
    } catch (const Error& e) {
        throw RemoteEditFailure(edit_error_from_error(e));
    }
}

// Where a tree delete stopped and why.
struct SftpTreeStop {
    std::string path;
    std::exception_ptr cause;
};

// What a failed operation answers: its context over the cause, except where
// the cause says it all. A request refused before it was sent answers its own
// text; once the session has ended every operation answers "SFTP connection
// closed", the text on which the files view offers to reconnect.
Error answer_for(const sftp::Session& session, const std::exception_ptr& cause, std::string_view context) {
    try {
        std::rethrow_exception(cause);
    } catch (const sftp::RefusedRequest& refused) {
        return refused;
    } catch (...) {
    }
    auto error = as_error(cause);
    // Stuck says what to do next (reconnect) better than any context.
    if (error.message() == sftp::connection_stuck_text) return error;
    if (!session.alive()) {
        if (error.message() == sftp::connection_closed_text) return error;
        return error.wrap(std::string(sftp::connection_closed_text));
    }
    return context.empty() ? error : error.wrap(std::string(context));
}

// A failed download's staged file, closed and removed on the blocking pool.
asio::awaitable<void> discard_on_files(asio::any_io_executor files, std::shared_ptr<StagedLocalFile> staged) {
    auto discard = [staged] { staged->discard(); };
    auto discarding = run_on<Done>(files, std::move(discard));
    auto discarded = co_await std::move(discarding);
    discarded.take();
}

} // namespace

Error SftpDriver::SessionAnswer::operator()(const std::exception_ptr& cause, const std::string& context) const {
    return answer_for(*session, cause, context);
}

SftpDriver::SftpDriver(std::shared_ptr<void> keep, std::shared_ptr<sftp::Session> session,
                       asio::any_io_executor files)
    : keep_(std::move(keep)), session_(std::move(session)), files_(std::move(files)), answer_(session_) {}

// The copy loop runs on the blocking pool as a whole: its file reads and
// writes are plain calls there, one chunk at a time as before, and only the
// network waits leave the thread. A hop to the pool and back for every 64 KiB
// chunk cost two thread wake-ups, most of a copy's thread switches. The
// cancel is raced there too, so the waits it ends are ended where they run.
// Not run_on: the loop borrows the copy's frame, so this wait must last until
// the loop has ended, where run_on's waiter may leave before its work.
asio::awaitable<void> SftpDriver::loop_on_files(std::function<asio::awaitable<void>()> loop, CancelSignal cancel) {
    auto racing = until_cancelled(loop(), std::move(cancel));
    if (!files_) co_return co_await std::move(racing);
    auto running = asio::co_spawn(files_, std::move(racing), asio::use_awaitable);
    co_await std::move(running);
}

// Paths come and go as carried text (remote_path.hpp): each operation takes
// the server's bytes back out of them before anything is sent.
asio::awaitable<std::string> SftpDriver::home_dir() {
    auto resolving_home = end_.race(in_session("Failed to resolve remote home directory", session_->realpath(".")));
    co_return remote_text(co_await std::move(resolving_home));
}

asio::awaitable<std::vector<FileEntry>> SftpDriver::list_dir(std::string path) {
    auto listing = end_.race(list_dir_now(std::move(path)));
    co_return co_await std::move(listing);
}

asio::awaitable<std::vector<FileEntry>> SftpDriver::list_dir_now(std::string path) {
    std::string dir = remote_bytes(path);
    try {
        auto canonicalising = session_->realpath(dir);
        dir = co_await std::move(canonicalising);
    } catch (const std::exception&) {
        // A server that cannot canonicalise the path may still list it.
    }
    auto reading = in_session("SFTP read_dir failed", session_->read_dir(dir));
    auto names = co_await std::move(reading);
    std::vector<FileEntry> entries;
    entries.reserve(names.size());
    for (auto& n : names)
        if (listable(n.name)) entries.push_back(to_entry(dir, std::move(n)));
    sort_file_entries(entries);
    co_return entries;
}

asio::awaitable<void> SftpDriver::mkdir(std::string path) {
    path = remote_bytes(path);
    auto making = end_.race(in_session("SFTP mkdir failed", session_->mkdir(path)));
    co_await std::move(making);
}

asio::awaitable<void> SftpDriver::rename(std::string old_path, std::string new_path) {
    old_path = remote_bytes(old_path);
    new_path = remote_bytes(new_path);
    auto renaming = end_.race(in_session("SFTP rename failed", session_->rename(old_path, new_path)));
    co_await std::move(renaming);
}

asio::awaitable<void> SftpDriver::remove(std::string path, bool is_dir) {
    auto removing = end_.race(remove_now(std::move(path), is_dir));
    co_await std::move(removing);
}

asio::awaitable<void> SftpDriver::remove_now(std::string path, bool is_dir) {
    path = remote_bytes(path);
    if (!is_dir) {
        auto removing = in_session("SFTP remove_file failed", session_->remove(path));
        co_await std::move(removing);
        co_return;
    }
    std::optional<SftpTreeStop> stop;
    try {
        auto walking = delete_tree(path);
        co_await std::move(walking);
    } catch (const SftpTreeStop& stopped) {
        stop = stopped;
    }
    if (stop)
        throw answer_for(*session_, stop->cause, "SFTP recursive delete failed at " + lossy_utf8(stop->path));
}

// Depth first, one request at a time; the first failure ends the walk and
// names the entry it met, so a half-deleted tree says where it stopped.
asio::awaitable<void> SftpDriver::delete_tree(std::string dir) {
    auto attempt = [this](std::string at, asio::awaitable<void> request) -> asio::awaitable<void> {
        std::exception_ptr failure;
        try {
            co_await std::move(request);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) throw SftpTreeStop{std::move(at), failure};
    };
    std::vector<sftp::NameEntry> names;
    std::exception_ptr unread;
    try {
        auto reading = session_->read_dir(dir);
        names = co_await std::move(reading);
    } catch (...) {
        unread = std::current_exception();
    }
    if (unread) throw SftpTreeStop{dir, unread};
    for (auto& n : names) {
        // A server name such as "../x" would reach outside the tree.
        if (!listable(n.name)) continue;
        auto child = join_remote_path(dir, n.name);
        if (n.attrs.is_dir()) {
            auto descending = delete_tree(child);
            co_await std::move(descending);
        } else {
            auto removing = attempt(child, session_->remove(child));
            co_await std::move(removing);
        }
    }
    auto removing_dir = attempt(dir, session_->rmdir(dir));
    co_await std::move(removing_dir);
}

asio::awaitable<RemoteTextDocument> SftpDriver::read_text(std::string path) {
    path = edited_path(path);
    auto reading = read_remote_text(session_, std::move(path));
    co_return co_await std::move(reading);
}

asio::awaitable<RemoteTextDocument> SftpDriver::save_text(std::string path, std::string revision, std::string text,
                                                          std::optional<RemoteTextEncoding> encoding) {
    path = edited_path(path);
    auto saving = save_remote_text(session_, std::move(path), std::move(revision), std::move(text),
                                   std::move(encoding));
    co_return co_await std::move(saving);
}

asio::awaitable<void> SftpDriver::chmod(std::string path, std::uint32_t mode) {
    auto changing = end_.race(chmod_now(std::move(path), mode));
    co_await std::move(changing);
}

asio::awaitable<void> SftpDriver::chmod_now(std::string path, std::uint32_t mode) {
    path = remote_bytes(path);
    // STAT, not LSTAT: SETSTAT follows a link, so the kept bits must be the target's.
    std::uint32_t keep = 0;
    try {
        auto reading_mode = session_->stat(path);
        auto attrs = co_await std::move(reading_mode);
        if (attrs.permissions) keep = *attrs.permissions & 07000;
    } catch (const std::exception&) {
        // Without the current bits the caller's permission bits are still set.
    }
    sftp::Attrs attrs;
    attrs.permissions = (mode & 0777) | keep;
    auto setting_mode = in_session("SFTP chmod failed", session_->setstat(path, attrs));
    co_await std::move(setting_mode);
}

asio::awaitable<void> SftpDriver::upload(std::string local_path, std::string remote_path, CancelSignal cancel,
                                         std::string task_id, ProgressSink progress) {
    if (cancelled(cancel)) throw Error(std::string(cancelled_text));
    remote_path = remote_bytes(remote_path);
    auto open_source = [local_path] {
        return open_upload_source(local_path, "Failed to read local file metadata", "Failed to open local file");
    };
    auto opening_source = run_on<UploadSource>(files_, std::move(open_source));
    auto opened = co_await std::move(opening_source);
    auto source = std::make_shared<UploadSource>(opened.take());
    std::uint64_t total = source->size;
    std::string staged = staged_sibling_path(remote_path, "part");
    // An existing target's permission bits go to the new file, set before any
    // byte is written: an overwritten 0600 secret never becomes readable.
    // STAT follows a link: a link to a device or a FIFO is refused too.
    std::optional<std::uint32_t> kept_mode;
    std::optional<std::string_view> special;
    try {
        auto looking = session_->stat(remote_path);
        auto existing = co_await std::move(looking);
        if (existing.permissions) special = special_file_kind(*existing.permissions);
        if (existing.permissions && !existing.is_dir()) kept_mode = *existing.permissions & 0777;
    } catch (const std::exception&) {
        // No target (or none we may look at): the server's default mode, as before.
    }
    if (special) throw Error(special_target_text(*special));
    auto creating_staged = in_session("Failed to create staged remote file", session_->open(staged, sftp::open_write | sftp::open_creat | sftp::open_excl));
    auto file = co_await std::move(creating_staged);
    if (kept_mode) {
        sftp::Attrs mode;
        mode.permissions = *kept_mode;
        std::exception_ptr refused;
        try {
            auto setting = file->fsetstat(mode);
            co_await std::move(setting);
        } catch (...) {
            refused = std::current_exception();
        }
        if (refused) {
            file.reset();
            co_await remove_quietly(staged);
            throw answer_for(*session_, refused, "Failed to keep the permissions of the remote file");
        }
    }

    CopyPlan plan;
    plan.remote = std::move(file);
    plan.chunk = [source](sftp::File& remote, std::span<std::uint8_t> buffer) -> asio::awaitable<std::size_t> {
        std::size_t n = read_some(source->fd.get(), buffer.data(), buffer.size());
        if (n == 0) co_return 0;
        auto writing = remote.write(buffer.first(n));
        co_await std::move(writing);
        co_return n;
    };
    plan.finish = [](sftp::File& remote) -> asio::awaitable<void> {
        auto flushing = remote.flush();
        co_await std::move(flushing);
        auto closing = remote.close();
        co_await std::move(closing);
    };
    plan.undo = [this, staged, cancel] { return drop_staged_upload(staged, cancel); };
    plan.total = total;
    plan.incomplete_text = "Incomplete upload";
    auto reporter = TransferProgressReporter::start(task_id, total, progress);
    auto copying = copy(std::move(plan), cancel, reporter);
    std::uint64_t transferred = co_await std::move(copying);
    std::exception_ptr failure;
    try {
        auto replacing = replace(staged, remote_path);
        co_await std::move(replacing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto removing = remove_quietly(staged);
        co_await std::move(removing);
        throw answer_for(*session_, failure, "Failed to finalize uploaded file");
    }
    reporter.finish(transferred);
}

// Both directions' copy: chunks between the remote file and the local side
// on the blocking pool, the count checked against the size when one is
// known. Whatever ends it, the remote handle is closed; a failure undoes the
// staged copy and is answered as the session reads it.
asio::awaitable<std::uint64_t> SftpDriver::copy(CopyPlan plan, CancelSignal cancel,
                                                TransferProgressReporter& reporter) {
    std::uint64_t transferred = 0;
    std::exception_ptr failure;
    try {
        auto copying = loop_on_files([&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buffer(chunk_size);
            for (;;) {
                if (cancelled(cancel)) throw Error(std::string(cancelled_text));
                auto moving = plan.chunk(*plan.remote, buffer);
                std::size_t n = co_await std::move(moving);
                if (n == 0) break;
                transferred += n;
                reporter.report(transferred);
            }
            auto finishing = plan.finish(*plan.remote);
            co_await std::move(finishing);
        }, cancel);
        co_await std::move(copying);
        if (plan.total && transferred != *plan.total)
            throw Error(std::string(plan.incomplete_text) + ": " + std::to_string(transferred) + "/" +
                        std::to_string(*plan.total) + " bytes");
        if (cancelled(cancel)) throw Error(std::string(cancelled_text));
    } catch (...) {
        failure = std::current_exception();
    }
    // An unclosed handle still gets its CLOSE; after a cancel, requests not
    // yet sent are dropped, so the undoing is not queued behind them.
    plan.remote.reset();
    if (!failure) co_return transferred;
    auto undoing = plan.undo();
    co_await std::move(undoing);
    throw answer_for(*session_, failure, {});
}

// After a cancel the server may be what stalled: the cancel is answered after
// a short wait, and the REMOVE goes on until its answer comes.
asio::awaitable<void> SftpDriver::drop_staged_upload(std::string staged, CancelSignal cancel) {
    if (!cancelled(cancel)) {
        auto removing = remove_quietly(std::move(staged));
        co_await std::move(removing);
        co_return;
    }
    auto done = std::make_shared<Latch>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, remove_staged(shared_from_this(), end_.clean_up(), std::move(staged), done), asio::detached);
    auto removed = done->wait();
    auto waiting = within(capture_void(std::move(removed)), cancel_clean_up_wait);
    co_await std::move(waiting);
}

asio::awaitable<void> SftpDriver::remove_quietly(std::string path) {
    try {
        auto removing = session_->remove(path);
        co_await std::move(removing);
    } catch (const std::exception&) {
        // The failure being reported is the caller's.
    }
}

asio::awaitable<void> SftpDriver::remove_staged(std::shared_ptr<SftpDriver> self, OperationEnd::CleanUp clean_up,
                                              std::string staged, std::shared_ptr<Latch> done) {
    // `clean_up` is held until the answer: the end of the program waits for it.
    // Held in locals, which end in reverse order, so the hold ends while the
    // driver it counts in still lives; g++ ends a coroutine's parameters in
    // the order they were declared.
    auto driver = std::move(self);
    auto hold = std::move(clean_up);
    auto removing = driver->remove_quietly(std::move(staged));
    co_await std::move(removing);
    done->fire();
}

asio::awaitable<void> SftpDriver::replace(const std::string& staged, const std::string& target) {
    if (session_->extensions().posix_rename) {
        auto renaming = session_->posix_rename(staged, target);
        co_await std::move(renaming);
        co_return;
    }
    std::optional<sftp::Attrs> existing;
    std::exception_ptr lstat_error;
    try {
        auto looking = session_->lstat(target);
        existing = co_await std::move(looking);
    } catch (...) {
        lstat_error = std::current_exception();
    }
    if (lstat_error && !sftp::is_no_such_file(lstat_error))
        throw as_error(lstat_error).wrap("Failed to inspect upload destination");
    if (existing && existing->is_dir()) throw Error("Upload destination is a directory");
    std::string backup = staged_sibling_path(target, "backup");
    if (existing) {
        auto moving = in_context("Failed to backup existing remote file before replace",
                                      session_->rename(target, backup));
        co_await std::move(moving);
    }
    std::exception_ptr rename_error;
    try {
        auto renaming = session_->rename(staged, target);
        co_await std::move(renaming);
    } catch (...) {
        rename_error = std::current_exception();
    }
    if (!rename_error) {
        if (existing) {
            try {
                auto removing_backup = session_->remove(backup);
                co_await std::move(removing_backup);
            } catch (const std::exception&) {
                // A backup that cannot be removed stays beside the new file.
            }
        }
        co_return;
    }
    if (!existing) std::rethrow_exception(rename_error);
    bool restored = false;
    try {
        auto restoring = session_->rename(backup, target);
        co_await std::move(restoring);
        restored = true;
    } catch (const std::exception&) {
        // Reported below through the backup's path.
    }
    if (restored) std::rethrow_exception(rename_error);
    throw as_error(rename_error).wrap("Original remote file remains at " + lossy_utf8(backup));
}

void SftpDriver::close() { session_->close(); }

asio::awaitable<void> SftpDriver::download(std::string remote_path, std::string local_path, CancelSignal cancel,
                                           std::string task_id, ProgressSink progress) {
    if (cancelled(cancel)) throw Error(std::string(cancelled_text));
    remote_path = remote_bytes(remote_path);
    auto looking = in_session("Failed to stat remote file", session_->stat(remote_path));
    auto attrs = co_await std::move(looking);
    // A folder opens on OpenSSH and fails only at its first READ with a bare "Failure".
    if (attrs.is_dir()) throw Error("Remote path is a directory").wrap("Failed to open remote file");
    // A device may never end and a FIFO's OPEN holds the server until a writer comes.
    if (auto special = attrs.permissions ? special_file_kind(*attrs.permissions) : std::nullopt)
        throw Error(special_source_text(*special));
    bool size_known = attrs.size.has_value();
    std::uint64_t total = attrs.size.value_or(0);
    auto opening = in_session("Failed to open remote file", session_->open(remote_path, sftp::open_read));
    auto file = co_await std::move(opening);

    auto create_staged = [local_path] { return StagedLocalFile::create(local_path); };
    auto staging = run_on<StagedLocalFile>(files_, std::move(create_staged));
    auto made = co_await std::move(staging);
    auto staged = std::make_shared<StagedLocalFile>(made.take());

    CopyPlan plan;
    plan.remote = std::move(file);
    plan.chunk = [staged](sftp::File& remote, std::span<std::uint8_t> buffer) -> asio::awaitable<std::size_t> {
        // Fill the chunk: the engine hands out what each reply carried.
        std::size_t n = 0;
        while (n < buffer.size()) {
            auto reading = remote.read(buffer.subspan(n));
            auto got = co_await std::move(reading);
            if (got == 0) break;
            n += got;
        }
        if (n > 0) staged->append(buffer.data(), n);
        co_return n;
    };
    plan.finish = [staged](sftp::File&) -> asio::awaitable<void> {
        staged->sync_and_close();
        co_return;
    };
    plan.undo = [files = files_, staged] { return discard_on_files(files, staged); };
    if (size_known) plan.total = total;
    plan.incomplete_text = "Incomplete download";
    auto reporter = TransferProgressReporter::start(task_id, total, progress);
    auto copying = copy(std::move(plan), cancel, reporter);
    std::uint64_t transferred = co_await std::move(copying);
    auto put_in_place = [staged, local_path] {
        with_context("Failed to finalize downloaded file", [&] { staged->put_in_place(local_path); });
    };
    auto finalizing = run_on<Done>(files_, std::move(put_in_place));
    auto finalized = co_await std::move(finalizing);
    if (finalized.error) {
        auto unstaging = discard_on_files(files_, staged);
        co_await std::move(unstaging);
        throw answer_for(*session_, finalized.error, {});
    }
    reporter.finish(transferred);
}

namespace {

asio::awaitable<std::shared_ptr<sftp::Session>> start_sftp_subsystem(std::shared_ptr<ssh::SshConnection> connection,
                                                                     SftpStartLimits limits) {
    std::shared_ptr<ssh::Channel> channel;
    std::exception_ptr failure;
    try {
        // Room for every reply the engine asks for ahead: a full queue stops
        // the channel's reading, and libssh then holds the window's worth.
        auto opening_channel = ssh::Channel::open_session(connection, limits.start, ssh::ChannelOptions{4 * 1024 * 1024});
        channel = co_await std::move(opening_channel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw as_error(failure).wrap("Failed to open SSH channel for SFTP");
    auto requesting = channel->request(ssh::SubsystemRequest{"sftp"}, limits.start);
    auto outcome = co_await std::move(requesting);
    switch (outcome.reply) {
    case ssh::RequestReply::accepted: break;
    case ssh::RequestReply::denied: throw Error("SSH server rejected the SFTP subsystem");
    case ssh::RequestReply::channel_closed: throw Error("SSH channel closed before starting SFTP");
    case ssh::RequestReply::timed_out: throw Error("Timed out starting SFTP subsystem");
    case ssh::RequestReply::not_sent:
    case ssh::RequestReply::no_reply:
        throw Error(outcome.library_error.empty() ? "No reply from the SSH server" : outcome.library_error)
            .wrap("Failed to request SFTP subsystem");
    }
    sftp::SessionOptions options;
    options.init_timeout = limits.init;
    auto starting = in_context("Failed to initialize SFTP session", sftp::Session::start(sftp::channel_transport(std::move(channel)), options));
    co_return co_await std::move(starting);
}

} // namespace

asio::awaitable<std::shared_ptr<SftpDriver>> open_sftp_session(std::shared_ptr<ssh::SshConnection> connection,
                                                               asio::any_io_executor files, SftpStartLimits limits) {
    auto starting_in_time = within(capture(start_sftp_subsystem(connection, limits)), limits.start);
    auto started = co_await std::move(starting_in_time);
    if (!started) throw Error("Timed out starting SFTP subsystem");
    auto session = started->take();
    session->set_reply_timeout(limits.reply);
    co_return std::make_shared<SftpDriver>(std::move(connection), std::move(session), std::move(files));
}

} // namespace brackwen::transfer
