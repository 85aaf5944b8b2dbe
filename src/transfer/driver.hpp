#pragma once

// What every remote-file connection offers, whatever its protocol, and the
// pieces both drivers share: progress records, staged names beside a
// destination, remote path joining and listing times. The local side of a
// transfer is in local_file.hpp.

#include "core/error.hpp"
#include "core/signal.hpp"
#include "transfer/edit_records.hpp"
#include "transfer/transfer_records.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
inline constexpr std::string_view closing_text = "The application is closing";

// Runs a copy until it ends or `cancel` fires; then the copy is cancelled
// where it waits and this fails with "Transfer cancelled".
asio::awaitable<void> until_cancelled(asio::awaitable<void> copy, CancelSignal cancel);

// After a cancel, what a transfer still asks of its server (an abort, the
// removal of its staged file) is sent, and its answer awaited this long at
// most: the server may be what stalled, and the cancel is answered anyway.
inline constexpr std::chrono::milliseconds cancel_clean_up_wait{500};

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

} // namespace brackwen::transfer
