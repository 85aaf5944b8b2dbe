#include "transfer/ftp_driver.hpp"

#include "core/race.hpp"
#include "core/run_on.hpp"
#include "core/text.hpp"
#include "net/stream.hpp"
#include "transfer/ftp_driver_common.hpp"
#include "transfer/ftp_listing.hpp"
#include "transfer/local_file.hpp"
#include "transfer/op_context.hpp"
#include "transfer/remote_path.hpp"

namespace brackwen::transfer {

using ftp::choose_listing_form;
using ftp::flat;
using ftp::ftp_failure;
using ftp::last_name;
using ftp::read_listing;
using ftp::shown;
using ftp::wire_path;

namespace {

constexpr std::size_t receive_chunk = 256 * 1024;

// The copy loops run while the control connection is watched, so they touch
// only the data connection, the local file and the progress reporter.
asio::awaitable<void> send_file(net::Stream& data, int fd, const CancelSignal& cancel, TransferProgressReporter& reporter,
                                std::uint64_t& sent, bool& copied) {
    std::vector<char> buffer(chunk_size);
    while (true) {
        if (cancelled(cancel)) throw Error(std::string(cancelled_text));
        auto n = read_some(fd, buffer.data(), buffer.size());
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

asio::awaitable<void> receive_file(net::Stream& data, StagedLocalFile& staged, const CancelSignal& cancel,
                                   TransferProgressReporter& reporter, std::uint64_t& received) {
    // A plain data connection hands over all the kernel holds: larger reads
    // mean fewer reads and writes.
    std::vector<char> buffer(receive_chunk);
    while (true) {
        if (cancelled(cancel)) throw Error(std::string(cancelled_text));
        auto reading = data.read_some(buffer);
        auto n = co_await std::move(reading);
        if (n == 0) break;
        staged.append(buffer.data(), n);
        received += n;
        reporter.report(received);
    }
}

// Completes once `latch` has fired, and keeps it alive until then.
asio::awaitable<void> fired(std::shared_ptr<Latch> latch) {
    auto waiting = latch->wait();
    co_await std::move(waiting);
}

// An upload cut while the old file is moved aside says where it is.
Error cut_short(std::string reason, const std::optional<std::string>& aside) {
    if (!aside) return Error(std::move(reason));
    return Error("Original FTP file remains at " + shown(*aside) + ": " + reason);
}

// A transfer, ended at once (and cancelled where it waits) when the
// connection is closed from outside.
asio::awaitable<void> until_closed(std::shared_ptr<Latch> closing, asio::awaitable<void> op,
                                   const std::optional<std::string>& aside) {
    if (closing->fired()) throw Error(std::string(closing_text));
    auto running = capture_void(std::move(op));
    auto closed = fired(std::move(closing));
    auto racing = first_of(std::move(running), std::move(closed));
    auto outcome = co_await std::move(racing);
    if (!outcome) throw cut_short(std::string(closing_text), aside);
    outcome->take();
}

} // namespace

asio::awaitable<void> FtpDriver::delete_quietly(const std::string& path) {
    try {
        auto deleting = control_->command("DELE " + path, {250, 200});
        co_await std::move(deleting);
    } catch (const Error&) {
        // Best effort: the transfer's own error is the one reported.
    }
}

asio::awaitable<bool> FtpDriver::is_existing_file(const std::string& path) {
    std::optional<FtpReply> mlst;
    try {
        auto looking = control_->command("MLST " + path, {250});
        mlst = co_await std::move(looking);
    } catch (const Error&) {
    }
    if (mlst && mlst->lines.size() >= 2) {
        auto fact = parse_ftp_fact_line(trim_unicode(mlst->lines[1]));
        // A line with no type fact, or one this reader does not know, is no file to move aside.
        co_return fact && fact->type_fact == "file";
    }
    try {
        auto sizing = control_->command("SIZE " + path, {213});
        co_await std::move(sizing);
        co_return true;
    } catch (const Error&) {
        co_return false;
    }
}

// MLST's type fact where the server offers MLST: RFC 3659 names the Unix
// types as "OS.unix=...". A link, or a type we do not know or not given,
// is left to the listings.
asio::awaitable<std::optional<std::string_view>> FtpDriver::special_kind(const std::string& path) {
    if (form_ == ListingForm::unknown) form_ = co_await choose_listing_form(*control_);
    std::optional<std::string> type;
    if (form_ == ListingForm::mlsd) {
        std::optional<FtpReply> mlst;
        try {
            auto looking = control_->command("MLST " + path, {250});
            mlst = co_await std::move(looking);
        } catch (const Error&) {
            // Only a lost connection ends the transfer here; its own command says the rest.
            if (control_->closed()) throw;
        }
        // Absent, or not ours to see: the transfer's own command answers.
        if (!mlst) co_return std::nullopt;
        if (mlst->lines.size() >= 2) type = ftp_fact_type(trim_unicode(mlst->lines[1]));
    }
    if (type) {
        if (*type == "file" || *type == "dir" || *type == "cdir" || *type == "pdir") co_return std::nullopt;
        auto unix_type = type->starts_with("os.unix=") ? std::string_view(*type).substr(8) : std::string_view();
        if (unix_type.starts_with("chr")) co_return special_file_kind_of_letter('c');
        if (unix_type.starts_with("blk")) co_return special_file_kind_of_letter('b');
        if (unix_type.starts_with("fifo") || unix_type.starts_with("pipe")) co_return special_file_kind_of_letter('p');
        if (unix_type.starts_with("sock")) co_return special_file_kind_of_letter('s');
    }
    auto listing = special_kind_listed(path);
    co_return co_await std::move(listing);
}

// LIST of the path alone shows its type letter where the server lists in
// the Unix form; a link is followed to what it names, a few steps at most.
// A path that does not begin with "/" could be read as ls options.
asio::awaitable<std::optional<std::string_view>> FtpDriver::special_kind_listed(std::string path) {
    for (int step = 0; step < 8; ++step) {
        if (path.empty() || path.front() != '/' || has_line_break(path)) co_return std::nullopt;
        auto looking = typed_entry_listed(path);
        auto found = co_await std::move(looking);
        if (!found) co_return std::nullopt;
        if (found->letter != 'l') co_return special_file_kind_of_letter(found->letter);
        const auto& target = found->entry.link_target;
        if (target.empty()) co_return std::nullopt;
        auto parent = path.substr(0, path.rfind('/'));
        path = target.front() == '/' ? target : (parent.empty() ? "" : parent) + "/" + target;
    }
    co_return std::nullopt;
}

// The one Unix line naming `path` in its own LIST or, where that lists
// nothing of it (pure-ftpd's LIST of a FIFO, vsftpd's of a link in its
// working folder), in its folder's listing; nothing when neither tells.
asio::awaitable<std::optional<FtpTypedEntry>> FtpDriver::typed_entry_listed(const std::string& path) {
    auto name = last_name(path);
    auto now = std::chrono::system_clock::now();
    // Nothing when the listing shows no such entry or more than one.
    auto one_named = [&](const std::string& bytes, bool by_path) {
        std::optional<FtpTypedEntry> found;
        int matches = 0;
        for (auto line : ftp_listing_lines(bytes))
            if (auto typed = parse_ftp_unix_typed_line(ftp_line_body(line), now))
                if (typed->entry.name == name || (by_path && typed->entry.name == path)) {
                    found = std::move(typed);
                    ++matches;
                }
        return std::pair{matches == 1 ? std::move(found) : std::nullopt, matches};
    };
    std::optional<std::string> own;
    try {
        auto reading = read_listing(*control_, "LIST " + path);
        own = co_await std::move(reading);
    } catch (const Error&) {
        if (control_->closed()) throw;
    }
    // Refused: no such path, or not ours to see; the transfer's own command answers.
    if (!own) co_return std::nullopt;
    auto [found, matches] = one_named(*own, true);
    if (matches > 0) co_return found;
    auto parent = path.substr(0, path.rfind('/'));
    if (parent.empty()) parent = "/";
    std::optional<std::string> listed;
    try {
        auto entering = control_->command_void("CWD " + parent, {200, 250});
        co_await std::move(entering);
        auto reading = list_lines(parent);
        auto lines = co_await std::move(reading);
        listed = std::move(lines.bytes);
    } catch (const Error&) {
        if (control_->closed()) throw;
    }
    if (!listed) co_return std::nullopt;
    co_return one_named(*listed, false).first;
}

asio::awaitable<void> FtpDriver::move_into_place(const std::string& staged, const std::string& remote_path,
                                                 std::optional<std::string>& aside) {
    auto rename_to = [this](std::string from, std::string to) -> asio::awaitable<void> {
        auto naming = control_->command("RNFR " + from, {350});
        co_await std::move(naming);
        auto renaming = control_->command("RNTO " + to, {250, 200});
        co_await std::move(renaming);
    };
    std::optional<Error> first;
    try {
        auto moving = rename_to(staged, remote_path);
        co_await std::move(moving);
        co_return;
    } catch (const Error& e) {
        first = e;
    }
    // A server whose RNTO will not overwrite: move the old file aside first.
    if (!co_await is_existing_file(remote_path)) {
        co_await delete_quietly(staged);
        throw ftp_failure("Failed to finalize FTP upload", std::make_exception_ptr(*first));
    }
    auto backup = staged_sibling_path(remote_path, "backup");
    std::optional<Error> failure;
    try {
        auto backing_up = rename_to(remote_path, backup);
        co_await std::move(backing_up);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        co_await delete_quietly(staged);
        throw ftp_failure("Failed to back up existing FTP file", std::make_exception_ptr(*failure));
    }
    aside = backup;
    try {
        auto replacing = rename_to(staged, remote_path);
        co_await std::move(replacing);
    } catch (const Error& e) {
        failure = e;
    }
    if (!failure) {
        aside.reset();
        co_await delete_quietly(backup);
        co_return;
    }
    bool restored = true;
    try {
        auto restoring = rename_to(backup, remote_path);
        co_await std::move(restoring);
    } catch (const Error&) {
        restored = false;
    }
    if (restored) aside.reset();
    co_await delete_quietly(staged);
    if (restored) throw ftp_failure("Failed to finalize FTP upload", std::make_exception_ptr(*failure));
    throw ftp_failure("Original FTP file remains at " + shown(backup), std::make_exception_ptr(*failure));
}

struct FtpDriver::Copy {
    // Aborted after a cancel; closed otherwise.
    std::optional<net::Stream> data;
    // The upload's staged file, once its STOR may have made it.
    std::string staged_remote;
    std::shared_ptr<StagedLocalFile> staged_local = std::make_shared<StagedLocalFile>();
    std::optional<TransferProgressReporter> reporter;
    std::uint64_t bytes = 0;
};

asio::awaitable<void> FtpDriver::run_steps(AsyncMutex::Guard& guard, asio::awaitable<void> steps, Copy& copy,
                                           bool writing, const CancelSignal& cancel) {
    std::optional<Error> failure;
    try {
        auto racing = until_cancelled(std::move(steps), cancel);
        co_await std::move(racing);
    } catch (const Error& e) {
        failure = e;
    }
    if (!failure) co_return;
    if (!cancelled(cancel)) throw *failure;
    if (!writing) copy.staged_local->discard();
    auto cleaning = clean_up_cancelled(guard, std::move(copy.data), writing, writing ? copy.staged_remote : "");
    co_await std::move(cleaning);
    throw Error(stopped_text());
}

std::string FtpDriver::stopped_text() const {
    // A disconnect and the end of the program end the connection before
    // they cancel its transfers: the connection's text says why.
    return end_.ended() ? end_.reason() : std::string(cancelled_text);
}

// After a cancel: ABOR, and for an upload the staged file's DELE, while the
// connection is still ours. The server may be what stalled: the cancel is
// answered after a short wait, and the clean-up goes on by itself, holding
// the connection until it is done or the connection is closed.
asio::awaitable<void> FtpDriver::clean_up_cancelled(AsyncMutex::Guard& guard, std::optional<net::Stream> data,
                                                    bool writing, std::string staged) {
    auto done = std::make_shared<Latch>();
    auto finishing = finish_cancelled(shared_from_this(), end_.clean_up(), std::move(guard), std::move(data), writing,
                                      std::move(staged), done);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, std::move(finishing), asio::detached);
    auto finished = fired(std::move(done));
    auto waiting = within(capture_void(std::move(finished)), cancel_clean_up_wait);
    co_await std::move(waiting);
}

asio::awaitable<void> FtpDriver::finish_cancelled(std::shared_ptr<FtpDriver> self, OperationEnd::CleanUp clean_up,
                                                  AsyncMutex::Guard guard, std::optional<net::Stream> data,
                                                  bool writing, std::string staged, std::shared_ptr<Latch> done) {
    // `clean_up` is held to the end: the end of the program waits for it.
    // Held in locals, which end in reverse order, so the hold and the guard
    // end while the driver they count in still lives; g++ ends a
    // coroutine's parameters in the order they were declared.
    auto driver = std::move(self);
    auto hold = std::move(clean_up);
    auto held = std::move(guard);
    auto cleaning = [](FtpDriver& d, std::optional<net::Stream>& data, bool writing,
                       const std::string& staged) -> asio::awaitable<void> {
        auto regaining = d.back_in_step(data, writing, staged);
        co_await std::move(regaining);
    };
    auto running = capture_void(cleaning(*driver, data, writing, staged));
    auto closed = fired(driver->closing_);
    auto racing = first_of(std::move(running), std::move(closed));
    co_await std::move(racing); // best effort: the transfer's own error is the one reported
    // Cut by close(): out of step with the server, and of no more use.
    if (driver->closing_->fired()) driver->control_->close();
    held.release();
    done->fire();
}

// The transfer's answers read, ABOR first; a server that gives none in time
// (one wedged opening a FIFO does not read the connection at all) leaves
// it out of step for good, and a new control connection takes its place
// for the next operation, unless the connection has ended.
asio::awaitable<void> FtpDriver::back_in_step(std::optional<net::Stream>& data, bool writing,
                                              const std::string& staged) {
    auto answering = data ? control_->abort_data(*data, writing) : control_->regain_step();
    auto answering_in_time = within(capture(std::move(answering)), abort_answer_limit);
    auto answered = co_await std::move(answering_in_time);
    bool in_step = answered && answered->value && *answered->value;
    bool deleted = staged.empty();
    if (in_step && !deleted) {
        auto deleting_in_time = within(capture_void(delete_quietly(staged)), abort_answer_limit);
        auto answered_delete = co_await std::move(deleting_in_time);
        deleted = in_step = answered_delete.has_value();
    }
    if (in_step) co_return;
    control_->close();
    if (end_.ended()) co_return;
    std::optional<std::unique_ptr<FtpControl>> reopened;
    try {
        if (reopen_) {
            auto reopening = end_.race(reopen_->open());
            reopened = co_await std::move(reopening);
        }
    } catch (const Error&) {
        // Refused, or not logged in within the connect limit.
    }
    if (!reopened) {
        // The connection is gone for good: what waits for it and what comes
        // later hear so at once, and the files view offers to reconnect.
        end_operations(std::string(disconnected_text));
        co_return;
    }
    control_ = std::move(*reopened);
    if (deleted) co_return;
    auto deleting_in_time = within(capture_void(delete_quietly(staged)), abort_answer_limit);
    auto answered_delete = co_await std::move(deleting_in_time);
    if (!answered_delete) control_->close();
}

asio::awaitable<void> FtpDriver::upload(std::string local_path, std::string remote_text_path, CancelSignal cancel,
                                        std::string task_id, ProgressSink progress) {
    if (cancelled(cancel)) throw Error(stopped_text());
    std::string remote_path;
    try {
        remote_path = wire_path(remote_text_path);
    } catch (const Error& e) {
        throw Error("FTP STOR failed: " + e.full_chain());
    }
    auto source = std::make_shared<UploadSource>();
    auto opening = run_on<Done>(files_, [source, local_path] { *source = open_upload_source(local_path); });
    auto opened = co_await std::move(opening);
    opened.take();
    std::optional<std::string> aside;
    auto uploading = until_closed(closing_, upload_now(*source, remote_path, cancel, task_id, progress, aside), aside);
    co_await std::move(uploading);
}

asio::awaitable<AsyncMutex::Guard> FtpDriver::acquire_for(const CancelSignal& cancel) {
    // Nothing has been sent for the transfer yet: its cancel ends the wait
    // at once, whatever holds the connection (a listing the server never
    // ends, a clean-up whose server answers nothing).
    std::optional<AsyncMutex::Guard> guard;
    auto taking = [](AsyncMutex& lock, std::optional<AsyncMutex::Guard>& out) -> asio::awaitable<void> {
        auto acquiring = lock.acquire();
        out.emplace(co_await std::move(acquiring));
    };
    auto waiting = end_.race(until_cancelled(taking(lock_, guard), cancel));
    co_await std::move(waiting);
    // The end of the connection lets go of what held it, so the lock may
    // come just as the connection ends: then nothing may be sent.
    if (end_.ended() || cancelled(cancel)) throw Error(stopped_text());
    co_return std::move(*guard);
}

asio::awaitable<void> FtpDriver::upload_now(const UploadSource& source, const std::string& remote_path,
                                            const CancelSignal& cancel, const std::string& task_id,
                                            const ProgressSink& progress, std::optional<std::string>& aside) {
    auto acquiring = acquire_for(cancel);
    auto guard = co_await std::move(acquiring);
    Copy copy;
    auto running = run_steps(guard, upload_steps(source, remote_path, cancel, task_id, progress, copy), copy, true,
                             cancel);
    co_await std::move(running);
    // Past the cancel: once the old file is moved aside, only the new one
    // moved in (or the old one back) leaves the target whole. A disconnect,
    // the user's last resort short of quitting, still ends a server that
    // does not answer, after the short wait a clean-up gets.
    auto placing = capture_void(move_into_place(copy.staged_remote, remote_path, aside));
    auto cut = end_.ended_for(cancel_clean_up_wait);
    auto racing = first_of(std::move(placing), std::move(cut));
    auto placed = co_await std::move(racing);
    if (!placed) {
        control_->close(); // a reply may still come: out of step for good
        throw cut_short(end_.reason(), aside);
    }
    placed->take();
    copy.reporter->finish(copy.bytes);
}

asio::awaitable<void> FtpDriver::upload_steps(const UploadSource& source, const std::string& remote_path,
                                              const CancelSignal& cancel, const std::string& task_id,
                                              const ProgressSink& progress, Copy& copy) {
    auto looking = special_kind(remote_path);
    if (auto special = co_await std::move(looking)) throw Error(special_target_text(*special));
    auto staged = staged_sibling_path(remote_path, "part");
    copy.staged_remote = staged;
    auto opening = in_context("FTP STOR failed", control_->open_data("STOR " + staged), &flat);
    auto opened = co_await std::move(opening);
    auto& data = copy.data.emplace(std::move(opened));
    auto& reporter = copy.reporter.emplace(TransferProgressReporter::start(task_id, source.size, progress));
    std::uint64_t& sent = copy.bytes;
    bool copied = false;
    std::optional<Error> failure;   // during the copy: abort, then delete the staged file
    std::optional<Error> finishing; // once all was sent: delete the staged file
    try {
        auto sending = control_->watched_void(send_file(data, source.fd.get(), cancel, reporter, sent, copied));
        co_await std::move(sending);
    } catch (const Error& e) {
        if (copied && !cancelled(cancel))
            finishing = ftp_failure("FTP STOR finish failed", std::make_exception_ptr(e));
        else
            failure = e;
    }
    // Cancelled: the clean-up after the steps aborts and deletes.
    if (failure && cancelled(cancel)) throw *failure;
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
        if (!finishing) finishing = ftp_failure("FTP STOR finish failed", std::make_exception_ptr(e));
    }
    if (!finishing && sent != source.size)
        finishing = Error("Incomplete FTP upload: " + std::to_string(sent) + "/" + std::to_string(source.size) +
                          " bytes");
    if (!finishing && cancelled(cancel)) finishing = Error(std::string(cancelled_text));
    if (finishing && cancelled(cancel)) throw *finishing;
    if (finishing) {
        co_await delete_quietly(staged);
        throw *finishing;
    }
}

asio::awaitable<void> FtpDriver::download(std::string remote_text_path, std::string local_path, CancelSignal cancel,
                                          std::string task_id, ProgressSink progress) {
    if (cancelled(cancel)) throw Error(stopped_text());
    std::string remote_path;
    try {
        remote_path = wire_path(remote_text_path);
    } catch (const Error& e) {
        throw Error("FTP RETR failed: " + e.full_chain());
    }
    const std::optional<std::string> nothing_aside;
    auto downloading =
        until_closed(closing_, download_now(remote_path, local_path, cancel, task_id, progress), nothing_aside);
    co_await std::move(downloading);
}

asio::awaitable<void> FtpDriver::download_now(const std::string& remote_path, const std::string& local_path,
                                              const CancelSignal& cancel, const std::string& task_id,
                                              const ProgressSink& progress) {
    auto acquiring = acquire_for(cancel);
    auto guard = co_await std::move(acquiring);
    Copy copy;
    auto staged = copy.staged_local;
    auto running = run_steps(guard, download_steps(remote_path, local_path, cancel, task_id, progress, copy), copy,
                             false, cancel);
    co_await std::move(running);
    std::optional<Error> failure;
    try {
        auto syncing = run_on<Done>(files_, [staged] { staged->sync_and_close(); });
        auto synced = co_await std::move(syncing);
        synced.take();
    } catch (const Error& e) {
        failure = e;
    }
    if (!failure && cancelled(cancel)) failure = Error(stopped_text());
    if (failure) {
        staged->discard();
        throw *failure;
    }
    std::exception_ptr unplaced;
    try {
        auto moving = run_on<Done>(files_, [staged, local_path] { staged->put_in_place(local_path); });
        auto moved = co_await std::move(moving);
        moved.take();
    } catch (...) {
        unplaced = std::current_exception();
    }
    if (unplaced) {
        staged->discard();
        throw ftp_failure("Failed to finalize FTP download", unplaced);
    }
    copy.reporter->finish(copy.bytes);
}

asio::awaitable<void> FtpDriver::download_steps(const std::string& remote_path, const std::string& local_path,
                                                const CancelSignal& cancel, const std::string& task_id,
                                                const ProgressSink& progress, Copy& copy) {
    // RETR of a FIFO holds the connection until a writer comes, for good.
    auto looking = special_kind(remote_path);
    if (auto special = co_await std::move(looking)) throw Error(special_source_text(*special));
    std::optional<std::uint64_t> expected;
    try {
        auto sizing = control_->command("SIZE " + remote_path, {213});
        auto reply = co_await std::move(sizing);
        auto text = reply.lines.front().substr(std::min<std::size_t>(4, reply.lines.front().size()));
        auto value = trim_unicode(text);
        if (!value.empty() && value.size() <= 19 &&
            value.find_first_not_of("0123456789") == std::string_view::npos)
            expected = std::stoull(std::string(value));
    } catch (const Error&) {
        // No SIZE: the copy runs without a total and without a size check.
    }
    auto opening = in_context("FTP RETR failed", control_->open_data("RETR " + remote_path), &flat);
    auto opened = co_await std::move(opening);
    auto& data = copy.data.emplace(std::move(opened));
    auto staged = copy.staged_local;
    std::optional<Error> failure;
    try {
        // The file comes back by value: a cancel may end this wait while the
        // pool still makes it, and only this thread touches `staged`.
        auto staging = run_on<StagedLocalFile>(files_, [local_path] { return StagedLocalFile::create(local_path); });
        auto made = co_await std::move(staging);
        *staged = made.take();
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        co_await control_->abort_data(data);
        throw *failure;
    }
    auto& reporter = copy.reporter.emplace(TransferProgressReporter::start(task_id, expected.value_or(0), progress));
    std::uint64_t& received = copy.bytes;
    try {
        auto receiving = control_->watched_void(receive_file(data, *staged, cancel, reporter, received));
        co_await std::move(receiving);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        staged->discard();
        // Cancelled: the clean-up after the steps aborts.
        if (!cancelled(cancel)) co_await control_->abort_data(data);
        throw *failure;
    }
    data.close();
    try {
        co_await control_->finish_data();
    } catch (const Error& e) {
        failure = ftp_failure("FTP RETR finish failed", std::make_exception_ptr(e));
    }
    if (!failure && expected && *expected != received)
        failure = Error("Incomplete FTP download: " + std::to_string(received) + "/" + std::to_string(*expected) +
                        " bytes");
    if (failure) {
        staged->discard();
        throw *failure;
    }
}

} // namespace brackwen::transfer
