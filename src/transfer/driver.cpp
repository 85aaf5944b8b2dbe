/*
 * Holds the pieces every transfer driver shares: failing defaults for optional operations, the
 * cancel race around a copy, OperationEnd, throttled progress records, and helpers for remote
 * paths, times, sorting and file types. OperationEnd's end() fires one latch that race() and
 * ended_for() wait on. Its clean_up() tokens raise a counter that clean_ups_done_by() blocks on
 * until their release brings it to zero. A progress reporter is made by start(), fed by report()
 * and closed by finish(), and its speed is measured from start().
 */
#include "transfer/driver.hpp"

#include "core/race.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "transfer/remote_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brackwen::transfer {

// The co_return makes each default a coroutine, so the throw surfaces when the caller awaits the
// result, not at the call.
asio::awaitable<void> TransferDriver::chmod(std::string, std::uint32_t) {
    throw Error(std::string(chmod_unsupported_text));
    co_return;
}

asio::awaitable<RemoteTextDocument> TransferDriver::read_text(std::string) {
    throw RemoteEditFailure(edit_error(RemoteEditCode::unavailable));
    co_return RemoteTextDocument{};
}

asio::awaitable<RemoteTextDocument> TransferDriver::save_text(std::string, std::string, std::string,
                                                              std::optional<RemoteTextEncoding>) {
    throw RemoteEditFailure(edit_error(RemoteEditCode::unavailable));
    co_return RemoteTextDocument{};
}

asio::awaitable<void> until_cancelled(asio::awaitable<void> copy, CancelSignal cancel) {
    if (!cancel) {
        co_await std::move(copy);
        co_return;
    }
    // The copy and the cancel wait run side by side. An empty outcome means the latch fired first.
    auto copying = capture_void(std::move(copy));
    auto fired = cancel->wait();
    auto racing = first_of(std::move(copying), std::move(fired));
    auto outcome = co_await std::move(racing);
    if (!outcome) throw Error(std::string(cancelled_text));
    outcome->take();
}

void OperationEnd::end(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        // Checking and writing under one lock keeps the first reason when two calls race. The
        // latch fires after unlocking, with the reason already stored for whoever it wakes.
        if (latch_->fired()) return;
        reason_ = std::move(reason);
    }
    latch_->fire();
}

std::string OperationEnd::reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

void OperationEnd::throw_ended() const { throw Error(reason()); }

asio::awaitable<void> OperationEnd::fired(std::shared_ptr<Latch> latch) {
    auto waiting = latch->wait();
    co_await std::move(waiting);
}

asio::awaitable<void> OperationEnd::race(asio::awaitable<void> op) {
    // Once the operations are ended, op is never started.
    if (ended()) throw_ended();
    auto running = capture_void(std::move(op));
    auto ending = fired(latch_);
    auto racing = first_of(std::move(running), std::move(ending));
    auto outcome = co_await std::move(racing);
    // A failure that arrives after the end reports the end's reason, not the op's own error.
    if (!outcome || (outcome->error && ended())) throw_ended();
    outcome->take();
}

asio::awaitable<void> OperationEnd::ended_for(std::chrono::milliseconds grace) {
    auto ending = fired(latch_);
    co_await std::move(ending);
    // The grace period starts only after the latch fires.
    asio::steady_timer timer(co_await asio::this_coro::executor, grace);
    co_await timer.async_wait(asio::use_awaitable);
}

OperationEnd::CleanUp OperationEnd::clean_up() {
    std::lock_guard lock(mutex_);
    ++clean_ups_;
    return CleanUp(this);
}

void OperationEnd::CleanUp::release() {
    auto* end = std::exchange(end_, nullptr);
    if (!end) return;
    {
        std::lock_guard lock(end->mutex_);
        --end->clean_ups_;
    }
    // The notify after unlocking lets clean_ups_done_by recheck the count under the lock.
    end->idle_.notify_all();
}

bool OperationEnd::clean_ups_done_by(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, deadline, [this] { return clean_ups_ == 0; });
}

TransferProgressReporter::TransferProgressReporter(std::string task_id, std::uint64_t total, ProgressSink sink,
                                                   MonotonicClock clock)
    : task_id_(std::move(task_id)), total_(total), sink_(std::move(sink)), clock_(clock), started_(clock()),
      last_(started_) {}

TransferProgressReporter TransferProgressReporter::start(std::string task_id, std::uint64_t total, ProgressSink sink,
                                                         MonotonicClock clock) {
    TransferProgressReporter r(std::move(task_id), total, std::move(sink), clock);
    TransferProgress p;
    p.task_id = r.task_id_;
    p.total_bytes = total;
    p.status = TransferStatus::running;
    // The opening record sets only the task id, total and status, before any byte is counted.
    if (r.sink_) r.sink_(p);
    return r;
}

std::uint64_t TransferProgressReporter::speed(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    // Elapsed time is floored at 1 ms so an instant report cannot divide by zero. For example,
    // 5,000,000 bytes after 2 s gives 2,500,000, and 4,000 bytes after 0 s gives 4,000,000.
    double value = static_cast<double>(bytes) / std::max(seconds, 0.001);
    if (std::isnan(value) || value <= 0) return 0;
    // A value of 2^64 or more would overflow the cast, so it saturates.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

void TransferProgressReporter::send(std::uint64_t bytes, std::uint64_t total, TransferStatus status) {
    TransferProgress p;
    p.task_id = task_id_;
    p.bytes_transferred = bytes;
    p.total_bytes = total;
    p.speed_bytes_per_sec = speed(bytes, clock_() - started_);
    p.status = status;
    if (sink_) sink_(p);
}

void TransferProgressReporter::report(std::uint64_t bytes) {
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - last_);
    // Reports inside the 80 ms window are dropped, not queued, and last_ moves only when a record
    // is sent.
    if (since.count() < 80) return;
    send(bytes, total_, TransferStatus::running);
    last_ = clock_();
}

void TransferProgressReporter::finish(std::uint64_t bytes) {
    // The total is raised when more bytes moved than expected: a total of 100 with 120 bytes moved
    // gives a completed record of 120 of 120.
    send(bytes, std::max(total_, bytes), TransferStatus::completed);
}

std::string join_remote_path(const std::string& dir, const std::string& name) {
    if (dir == "/") return "/" + name;
    // Trailing slashes go before joining: "/a//" and "b" give "/a/b". An empty dir, or one made
    // only of slashes, gives "/b".
    auto end = dir.find_last_not_of('/');
    if (end == std::string::npos) return "/" + name;
    return dir.substr(0, end + 1) + "/" + name;
}

std::string staged_sibling_path(const std::string& path, const std::string& tag) {
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A last component that names no file can have no sibling, so it is refused before any name is
    // built.
    if (name.empty() || name == "." || name == "..") throw Error("Invalid destination file path");
    std::string staged = ".tarnfield-" + tag + "-" + new_uuid_text();
    // A bare name gets a bare staged name. "docs/a.txt" with tag "up" gives "docs/.tarnfield-up-"
    // plus a fresh UUID, and "/a.txt" puts the staged name under "/".
    if (slash == std::string::npos) return staged;
    return join_remote_path(path.substr(0, slash), staged);
}

std::optional<std::string> format_unix_time(std::uint32_t seconds) {
    return format_listing_time(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

void sort_file_entries(std::vector<FileEntry>& entries) {
    if (entries.size() < 2) return;
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    // Keys are lower-cased once per entry rather than once per comparison, and they compare as
    // UTF-8 bytes.
    for (const auto& e : entries) keys.push_back(to_lower_unicode(e.name));
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
        return keys[a] < keys[b];
    });
    std::vector<FileEntry> sorted;
    sorted.reserve(entries.size());
    for (auto i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

std::string permission_text(std::uint32_t mode) {
    static constexpr char letters[] = {'r', 'w', 'x'};
    std::string out(9, '-');
    for (int i = 0; i < 9; ++i)
        if (mode & (0400u >> i)) out[static_cast<std::size_t>(i)] = letters[i % 3];
    return out;
}

std::optional<std::string_view> special_file_kind(std::uint32_t mode) {
    // 0170000 masks the POSIX file-type bits, and 0 means no type was sent.
    switch (mode & 0170000) {
    case 0100000: // regular file
    case 0040000: // folder: each operation has its own answer for one
    case 0120000: // link: only seen where it is not followed
    case 0: return std::nullopt;
    case 0010000: return "a named pipe (FIFO)";
    case 0020000: return "a character device";
    case 0060000: return "a block device";
    case 0140000: return "a socket";
    default: return "not a regular file";
    }
}

std::optional<std::string_view> special_file_kind_of_letter(char letter) {
    switch (letter) {
    case 'p': return special_file_kind(0010000);
    case 'c': return special_file_kind(0020000);
    case 'b': return special_file_kind(0060000);
    case 's': return special_file_kind(0140000);
    default: return std::nullopt;
    }
}

std::string special_source_text(std::string_view kind) {
    return "Only regular files can be downloaded: the remote path is " + std::string(kind);
}

std::string special_target_text(std::string_view kind) {
    return "Only a regular file can be replaced by an upload: the remote path is " + std::string(kind);
}

bool is_unsafe_remote_name(const std::string& name) {
    // The explicit length of 4 keeps the NUL in the set; a plain literal would stop at it.
    return name.find_first_of(std::string_view("/\0\r\n", 4)) != std::string::npos;
}

} // namespace brackwen::transfer
