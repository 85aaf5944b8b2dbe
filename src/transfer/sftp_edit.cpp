/*
 * Reads and saves remote text files over an SFTP session, refusing to act on a file that changes
 * underneath. read_remote_snapshot checks the path's stamp before opening, the open handle's
 * stamp, and the path's stamp after reading, and reads at most one byte past the size limit.
 * save_remote_text snapshots the file and encodes the edit against the caller's revision. It
 * writes an exclusively created owner-only staged sibling, copies the original's mode and
 * ownership onto it, re-reads the target to confirm nothing moved, then posix-renames the staged
 * file over it. Errors surface as RemoteEditFailure, and once the staged file exists it is removed
 * before the error is thrown.
 */
#include "transfer/sftp_edit.hpp"

#include "transfer/driver.hpp"
#include "transfer/remote_path.hpp"

#include <vector>

namespace brackwen::transfer {

namespace {

// What an awaited SFTP request ended with: its value, or what it threw.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

// Catching the throw into a value lets callers pick the edit code and run clean-up before failing.
template <class T>
asio::awaitable<Outcome<T>> attempt(asio::awaitable<T> op) {
    Outcome<T> out;
    try {
        out.value.emplace(co_await std::move(op));
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

// A null exception_ptr means success, so `if (auto e = co_await attempt(...))` reads as "it
// failed".
asio::awaitable<std::exception_ptr> attempt(asio::awaitable<void> op) {
    std::exception_ptr error;
    try {
        co_await std::move(op);
    } catch (...) {
        error = std::current_exception();
    }
    co_return error;
}

[[noreturn]] void fail(RemoteEditError error) { throw RemoteEditFailure(std::move(error)); }
[[noreturn]] void fail(RemoteEditCode code) { fail(edit_error(code)); }

// The path is the server's bytes (the driver took them out of the carried text).
bool usable_path(const std::string& path) { return !path.empty() && path.find('\0') == std::string::npos; }

constexpr std::uint32_t staged_mode = 0600;

} // namespace

asio::awaitable<RemoteFileSnapshot> read_remote_snapshot(std::shared_ptr<sftp::Session> session, std::string path,
                                                         std::uint32_t open_flags, bool missing_is_conflict) {
    // Empty paths and paths holding a NUL byte are refused before any request is sent.
    if (!usable_path(path)) fail(RemoteEditCode::not_regular);
    // With missing_is_conflict set, a no-such-file answer means the file vanished since the
    // caller's read, so it is reported as a conflict rather than as a plain status.
    auto path_failure = [missing_is_conflict](const std::exception_ptr& e) {
        if (missing_is_conflict && is_no_such_file(e)) return edit_error(RemoteEditCode::conflict);
        return edit_error_from_sftp_status(e);
    };

    // Three stamps must agree: the path before opening, the handle after opening, and the path
    // after reading; a file swapped or changed in between ends in conflict.
    auto first = co_await attempt(session->lstat(path));
    if (first.error) fail(path_failure(first.error));
    auto path_stamp = RemoteFileStamp::from_attrs(*first.value);
    if (auto bad = check_editable_stamp(path_stamp)) fail(*bad);

    auto opened = co_await attempt(session->open(path, open_flags));
    if (opened.error) fail(path_failure(opened.error));
    auto file = std::move(*opened.value);

    auto handle_attrs = co_await attempt(file->fstat());
    if (handle_attrs.error) fail(edit_error_from_sftp_status(handle_attrs.error));
    auto stamp = RemoteFileStamp::from_attrs(*handle_attrs.value);
    if (auto bad = check_editable_stamp(stamp)) fail(*bad);
    if (stamp != path_stamp) fail(RemoteEditCode::conflict);

    // One byte past the limit is enough to know the file is too large.
    constexpr std::size_t collect_limit = max_remote_text_bytes + 1;
    std::string bytes;
    // The reserve is capped by collect_limit, so a huge reported size never drives a huge
    // allocation.
    if (stamp.size) bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*stamp.size, collect_limit)));
    std::vector<std::uint8_t> chunk(64 * 1024);
    while (bytes.size() < collect_limit) {
        // For example, with a limit of 100, collect_limit is 101: a 100-byte file reads 100, the
        // next read answers 0 and it passes, while a longer file stops at 101 and fails too_large.
        auto want = std::min(chunk.size(), collect_limit - bytes.size());
        auto got = co_await attempt(file->read(std::span<std::uint8_t>(chunk.data(), want)));
        if (got.error) fail(edit_error_from_sftp(got.error));
        if (*got.value == 0) break;
        bytes.append(reinterpret_cast<const char*>(chunk.data()), *got.value);
    }
    if (bytes.size() >= collect_limit) fail(RemoteEditCode::too_large);

    // A failed close is fatal even though every byte was read.
    if (auto closed = co_await attempt(file->close())) fail(edit_error_from_sftp(closed));

    auto last = co_await attempt(session->lstat(path));
    if (last.error) fail(path_failure(last.error));
    if (RemoteFileStamp::from_attrs(*last.value) != stamp) fail(RemoteEditCode::conflict);
    // A read that ended short of the stamped size also means the file changed.
    if (stamp.size && *stamp.size != bytes.size()) fail(RemoteEditCode::conflict);
    co_return RemoteFileSnapshot{stamp, std::move(bytes)};
}

asio::awaitable<RemoteTextDocument> read_remote_text(std::shared_ptr<sftp::Session> session, std::string path) {
    // A missing file is not a conflict here; its status is mapped as is.
    auto reading = read_remote_snapshot(std::move(session), std::move(path), sftp::open_read, false);
    auto snapshot = co_await std::move(reading);
    co_return value_or_throw(decode_remote_text(snapshot));
}

namespace {

// The steps between creating the staged file and the rename. Every failure
// here is answered after the staged file's cleanup.
struct StagedSave {
    std::shared_ptr<sftp::Session> session;
    std::string path;
    std::string staged;
    // Both references point at locals of save_remote_text, which outlive run().
    const RemoteFileSnapshot& before;
    const std::string& bytes;
    std::unique_ptr<sftp::File> file;
    // Set only once the staged file's settled attributes have been read.
    RemoteFileStamp staged_stamp;

    asio::awaitable<std::optional<RemoteEditError>> run() {
        auto created = co_await attempt(file->fstat());
        if (created.error) co_return edit_error_from_sftp_status(created.error);
        auto first = RemoteFileStamp::from_attrs(*created.value);
        // Only the owner may have seen the new content while it was written.
        if (!first.permissions || (*first.permissions & 0177077) != 0100000)
            co_return edit_error(RemoteEditCode::metadata);

        auto data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (auto e = co_await attempt(file->write(data))) co_return edit_error_from_sftp(e);
        if (auto e = co_await attempt(file->drain())) co_return edit_error_from_sftp(e);

        const auto& target = before.stamp;
        sftp::Attrs wanted;
        // Only the permission bits are copied, and 0 when the original reported none. Owner and
        // group are sent only when they differ, so an edit of one's own file needs no chown right.
        wanted.permissions = target.permissions.value_or(0) & 0777;
        if (first.uid != target.uid || first.gid != target.gid) {
            wanted.uid = target.uid;
            wanted.gid = target.gid;
        }
        // The server's reason is not kept: all that matters is the file's state.
        if (co_await attempt(file->fsetstat(wanted))) co_return edit_error(RemoteEditCode::metadata);

        auto settled = co_await attempt(file->fstat());
        if (settled.error) co_return edit_error_from_sftp_status(settled.error);
        staged_stamp = RemoteFileStamp::from_attrs(*settled.value);
        // The staged file must now carry the original's permissions, owner and group, and exactly
        // the bytes written.
        if (staged_stamp.permissions != target.permissions || staged_stamp.uid != target.uid ||
            staged_stamp.gid != target.gid || staged_stamp.size != std::optional<std::uint64_t>(bytes.size()))
            co_return edit_error(RemoteEditCode::metadata);

        // fsync is used only when the server advertises it.
        if (session->extensions().fsync)
            if (auto e = co_await attempt(file->fsync())) co_return edit_error_from_sftp_status(e);

        auto closed = co_await attempt(file->close());
        // The handle is dropped whether or not the close succeeded.
        file.reset();
        if (closed) co_return edit_error_from_sftp(closed);
        co_return std::nullopt;
    }
};

} // namespace

asio::awaitable<RemoteTextDocument> save_remote_text(std::shared_ptr<sftp::Session> session, std::string path,
                                                     std::string revision, std::string text,
                                                     std::optional<RemoteTextEncoding> encoding) {
    // Oversized text is refused before any request.
    if (text.size() > max_remote_text_bytes) fail(RemoteEditCode::too_large);
    auto reading = read_remote_snapshot(session, path, sftp::open_read, true);
    auto before = co_await std::move(reading);
    auto edit = value_or_throw(encode_edited_text(before, revision, text, encoding));
    // No bytes to write means nothing changed; the current document is returned without touching
    // the server.
    if (!edit.bytes) co_return std::move(edit.current);
    const std::string& bytes = *edit.bytes;

    std::string staged;
    try {
        staged = staged_sibling_path(path, "edit");
    } catch (const Error& e) {
        fail(edit_error_from_error(e));
    }

    sftp::Attrs create;
    create.permissions = staged_mode;
    // open_excl never reuses or truncates an existing file of the staged name, and 0600 keeps the
    // content private while it is written.
    auto created = co_await attempt(
        session->open(staged, sftp::open_write | sftp::open_creat | sftp::open_excl, create));
    if (created.error) fail(edit_error_from_sftp_status(created.error));

    StagedSave save{session, path, staged, before, bytes, std::move(*created.value), {}};
    auto error = co_await save.run();
    if (!error) {
        // The target is read again, this time with write access, and compared with the first
        // snapshot so a concurrent edit is never overwritten. Errors other than RemoteEditFailure
        // become an io_error.
        auto checking = attempt(read_remote_snapshot(session, path, sftp::open_read | sftp::open_write, true));
        auto check = co_await std::move(checking);
        if (check.error) {
            try {
                std::rethrow_exception(check.error);
            } catch (const RemoteEditFailure& f) {
                error = f.error();
            } catch (const std::exception& e) {
                error = io_error(e.what());
            }
        } else if (check.value->bytes != before.bytes || check.value->stamp != before.stamp) {
            error = edit_error(RemoteEditCode::conflict);
        }
    }
    // Only posix-rename replaces the target in one step; without it the save is unsupported.
    if (!error && !session->extensions().posix_rename) error = edit_error(RemoteEditCode::unsupported);
    if (!error) {
        auto renamed = co_await attempt(session->posix_rename(staged, path));
        // Success answers the document from the bytes written and the staged stamp, with no
        // further read.
        if (!renamed) co_return value_or_throw(decode_remote_text(RemoteFileSnapshot{save.staged_stamp, bytes}));
        // Only a status reply says the rename did not happen; anything else leaves it open.
        try {
            std::rethrow_exception(renamed);
        } catch (const sftp::StatusError&) {
            error = edit_error_from_sftp_status(renamed);
        } catch (const std::exception&) {
            error = edit_error(RemoteEditCode::commit_unknown);
        }
    }

    save.file.reset(); // released before the staged file is removed
    auto removed = co_await attempt(session->remove(staged));
    // Every path reaching here carries an error. A no-such-file answer counts as already removed,
    // and when the commit is unknown the clean-up result does not replace that code.
    if (removed && !is_no_such_file(removed) && error->code != RemoteEditCode::commit_unknown)
        error = RemoteEditError{RemoteEditCode::cleanup, remote_text(staged), std::nullopt};
    fail(*error);
}

} // namespace brackwen::transfer
