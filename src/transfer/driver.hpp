#pragma once

// What every remote-file connection offers, whatever its protocol, and the
// pieces both drivers share: progress records, staged names beside a
// destination, remote path joining and listing times. The local side of a
// transfer is in local_file.hpp.

#include "core/error.hpp"
#include "core/race.hpp"
#include "core/signal.hpp"
#include "transfer/edit_records.hpp"
#include "transfer/transfer_records.hpp"

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackwen::transfer {

// Fired by cancel_transfer and at the end of the program. A copy races it
// against its work: a transfer whose server has stalled ends at once, not at
// its next chunk.
using CancelSignal = std::shared_ptr<Latch>;
inline bool cancelled(const CancelSignal& cancel) { return cancel && cancel->fired(); }
// Hands one record to the interface; a failed send is the sender's business.
using ProgressSink = std::function<void(const TransferProgress&)>;

inline constexpr std::string_view chmod_unsupported_text = "Changing permissions (chmod) is only supported over SFTP";
inline constexpr std::string_view cancelled_text = "Transfer cancelled";
inline constexpr std::string_view closing_text = app_closing_text;

// Runs a copy until it ends or `cancel` fires; then the copy is cancelled
// where it waits and this fails with "Transfer cancelled".
asio::awaitable<void> until_cancelled(asio::awaitable<void> copy, CancelSignal cancel);

// After a cancel, what a transfer still asks of its server (an abort, the
// removal of its staged file) is sent, and its answer awaited this long at
// most: the server may be what stalled, and the cancel is answered anyway.
inline constexpr std::chrono::milliseconds cancel_clean_up_wait{500};

// What a disconnect answers for the operations it ends.
inline constexpr std::string_view disconnected_text = "The remote file connection was closed";

// Ends a connection's operations at once, at a disconnect or at the end of
// the program, and counts the clean-ups that outlive their transfer's answer
// (a staged file's removal after a cancel), so the end of the program can
// wait for them.
class OperationEnd {
public:
    // Every operation raced from now on fails with `reason` at once; the first reason stays.
    void end(std::string reason);
    bool ended() const { return latch_->fired(); }
    std::string reason() const;

    // `op` until it ends or the operations are ended: then it is cancelled
    // where it waits and this fails with the reason. A failure that comes
    // once they are ended is the end's doing (a connection closed under the
    // operation) and fails with the reason too.
    template <class T>
    asio::awaitable<T> race(asio::awaitable<T> op);
    asio::awaitable<void> race(asio::awaitable<void> op);
    // Completes `grace` after the operations are ended: for a step that
    // should be let finish (a rename that puts the user's file back) but not
    // outlive the end for long.
    asio::awaitable<void> ended_for(std::chrono::milliseconds grace);

    // Held by a clean-up for as long as it runs.
    class CleanUp {
    public:
        CleanUp() = default;
        explicit CleanUp(OperationEnd* end) : end_(end) {}
        CleanUp(CleanUp&& o) noexcept : end_(std::exchange(o.end_, nullptr)) {}
        CleanUp& operator=(CleanUp&& o) noexcept {
            if (this != &o) {
                release();
                end_ = std::exchange(o.end_, nullptr);
            }
            return *this;
        }
        ~CleanUp() { release(); }

    private:
        void release();
        OperationEnd* end_ = nullptr;
    };
    CleanUp clean_up();
    // Blocks until no clean-up runs or `deadline` passes; true when none runs.
    bool clean_ups_done_by(std::chrono::steady_clock::time_point deadline);

private:
    [[noreturn]] void throw_ended() const;
    static asio::awaitable<void> fired(std::shared_ptr<Latch> latch);

    std::shared_ptr<Latch> latch_ = std::make_shared<Latch>();
    mutable std::mutex mutex_; // never held across a wait
    std::string reason_;
    std::size_t clean_ups_ = 0;
    std::condition_variable idle_;
};

template <class T>
asio::awaitable<T> OperationEnd::race(asio::awaitable<T> op) {
    if (ended()) throw_ended();
    auto running = capture(std::move(op));
    auto ending = fired(latch_);
    auto racing = first_of(std::move(running), std::move(ending));
    auto outcome = co_await std::move(racing);
    if (!outcome || (outcome->error && ended())) throw_ended();
    co_return outcome->take();
}

class TransferDriver {
public:
    virtual ~TransferDriver() = default;

    virtual asio::awaitable<std::string> home_dir() = 0;
    virtual asio::awaitable<std::vector<FileEntry>> list_dir(std::string path) = 0;
    virtual asio::awaitable<void> mkdir(std::string path) = 0;
    virtual asio::awaitable<void> rename(std::string old_path, std::string new_path) = 0;
    virtual asio::awaitable<void> remove(std::string path, bool is_dir) = 0;
    // Defaults: no I/O, the protocol has no such operation. The text
    // operations fail with RemoteEditFailure ("unavailable" here).
    virtual asio::awaitable<void> chmod(std::string path, std::uint32_t mode);
    virtual asio::awaitable<RemoteTextDocument> read_text(std::string path);
    virtual asio::awaitable<RemoteTextDocument> save_text(std::string path, std::string revision, std::string text,
                                                          std::optional<RemoteTextEncoding> encoding);
    virtual asio::awaitable<void> upload(std::string local_path, std::string remote_path, CancelSignal cancel,
                                         std::string task_id, ProgressSink progress) = 0;
    virtual asio::awaitable<void> download(std::string remote_path, std::string local_path, CancelSignal cancel,
                                           std::string task_id, ProgressSink progress) = 0;
    // For the end of the program: transfers, and what waits on the server,
    // fail at once instead of at their time limit. Any thread; the default
    // does nothing.
    virtual void close() {}
    // At a disconnect and at the end of the program: every operation of the
    // connection ends at once with `reason`, and every later one fails with
    // it; cancelled transfers still remove what they staged. Any thread,
    // never blocks.
    virtual void end_operations(std::string reason) { (void)reason; }
    // Blocks until the clean-ups of cancelled transfers have had their
    // answers, or `deadline`; true when none runs. Never on a worker.
    virtual bool clean_ups_done_by(std::chrono::steady_clock::time_point deadline) {
        (void)deadline;
        return true;
    }
};

using MonotonicClock = std::chrono::steady_clock::time_point (*)();

// Start, throttled running records (one per 80 ms at most) and the completed record.
class TransferProgressReporter {
public:
    static TransferProgressReporter start(std::string task_id, std::uint64_t total, ProgressSink sink,
                                          MonotonicClock clock = &std::chrono::steady_clock::now);
    void report(std::uint64_t bytes);
    void finish(std::uint64_t bytes);

    static std::uint64_t speed(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed);

private:
    TransferProgressReporter(std::string task_id, std::uint64_t total, ProgressSink sink, MonotonicClock clock);
    void send(std::uint64_t bytes, std::uint64_t total, TransferStatus status);

    std::string task_id_;
    std::uint64_t total_;
    ProgressSink sink_;
    MonotonicClock clock_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_;
};

// A hidden sibling ".tarnfield-TAG-UUID" next to a remote path.
std::string staged_sibling_path(const std::string& path, const std::string& tag);
std::string join_remote_path(const std::string& dir, const std::string& name);
std::optional<std::string> format_unix_time(std::uint32_t seconds);
// Directories first, then by lower-cased name; equal keys keep their order.
void sort_file_entries(std::vector<FileEntry>& entries);
// rwxr-xr-x from the permission bits; type and special bits left out.
std::string permission_text(std::uint32_t mode);
// Names a server may send that must never become a path of ours.
bool is_unsafe_remote_name(const std::string& name);

// A remote path that is neither a regular file nor a folder: reading a
// device may never end and opening a FIFO holds the server, so transfers
// refuse one before it is opened. What it is, for the message: "a named
// pipe (FIFO)"; nothing for a regular file, a folder, a link or no type.
std::optional<std::string_view> special_file_kind(std::uint32_t mode);
// The same from a Unix listing's type letter ("p", "c", "b", "s").
std::optional<std::string_view> special_file_kind_of_letter(char letter);
// "Only regular files can be downloaded: the remote path is a socket".
std::string special_source_text(std::string_view kind);
// "Only a regular file can be replaced by an upload: the remote path is a socket".
std::string special_target_text(std::string_view kind);

} // namespace brackwen::transfer
