#pragma once

// Remote files over our SFTP engine: browsing, the tree operations, chmod and
// staged transfers that never leave a half-written destination.

#include "ssh/connection.hpp"
#include "transfer/driver.hpp"
#include "transfer/op_context.hpp"
#include "transfer/sftp_session.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace brackwen::transfer {

class SftpDriver : public TransferDriver, public std::enable_shared_from_this<SftpDriver> {
public:
    // `keep` holds whatever carries the session (the SSH route) for as long as
    // the driver lives; local file work runs on `files` (the blocking pool).
    SftpDriver(std::shared_ptr<void> keep, std::shared_ptr<sftp::Session> session, asio::any_io_executor files);

    asio::awaitable<std::string> home_dir() override;
    asio::awaitable<std::vector<FileEntry>> list_dir(std::string path) override;
    asio::awaitable<void> mkdir(std::string path) override;
    asio::awaitable<void> rename(std::string old_path, std::string new_path) override;
    asio::awaitable<void> remove(std::string path, bool is_dir) override;
    asio::awaitable<void> chmod(std::string path, std::uint32_t mode) override;
    asio::awaitable<RemoteTextDocument> read_text(std::string path) override;
    asio::awaitable<RemoteTextDocument> save_text(std::string path, std::string revision, std::string text,
                                                  std::optional<RemoteTextEncoding> encoding) override;
    asio::awaitable<void> upload(std::string local_path, std::string remote_path, CancelSignal cancel,
                                 std::string task_id, ProgressSink progress) override;
    asio::awaitable<void> download(std::string remote_path, std::string local_path, CancelSignal cancel,
                                   std::string task_id, ProgressSink progress) override;
    void close() override;
    void end_operations(std::string reason) override { end_.end(std::move(reason)); }
    bool clean_ups_done_by(std::chrono::steady_clock::time_point deadline) override {
        return end_.clean_ups_done_by(deadline);
    }

    const std::shared_ptr<sftp::Session>& session() const { return session_; }

private:
    asio::awaitable<std::vector<FileEntry>> list_dir_now(std::string path);
    asio::awaitable<void> remove_now(std::string path, bool is_dir);
    asio::awaitable<void> chmod_now(std::string path, std::uint32_t mode);
    asio::awaitable<void> delete_tree(std::string dir);
    asio::awaitable<void> replace(const std::string& staged, const std::string& target);
    // Clean-up of a staged file: its failure never hides the one being reported.
    asio::awaitable<void> remove_quietly(std::string path);
    // A cancelled upload's staged file: its REMOVE is answered by a stalled
    // server only later, so it runs on by itself, holding the connection.
    static asio::awaitable<void> remove_staged(std::shared_ptr<SftpDriver> self, OperationEnd::CleanUp clean_up,
                                               std::string staged, std::shared_ptr<Latch> done);
    asio::awaitable<void> loop_on_files(std::function<asio::awaitable<void>()> loop, CancelSignal cancel);

    // What an upload's copy and a download's differ in.
    struct CopyPlan {
        std::shared_ptr<sftp::File> remote;
        // One chunk between `remote` and the local side through `buffer`: the
        // bytes it moved, 0 once the source has ended.
        std::function<asio::awaitable<std::size_t>(sftp::File& remote, std::span<std::uint8_t> buffer)> chunk;
        // After the last chunk: what makes the written side whole.
        std::function<asio::awaitable<void>(sftp::File& remote)> finish;
        // A failed copy's staged file removed.
        std::function<asio::awaitable<void>()> undo;
        std::optional<std::uint64_t> total; // checked when known
        std::string_view incomplete_text;
    };
    // Answers the bytes copied.
    asio::awaitable<std::uint64_t> copy(CopyPlan plan, CancelSignal cancel, TransferProgressReporter& reporter);
    asio::awaitable<void> drop_staged_upload(std::string staged, CancelSignal cancel);

    // A request refused before it was sent answers its own text; once the
    // session has ended every operation answers "SFTP connection closed".
    struct SessionAnswer final : FailureAnswer {
        explicit SessionAnswer(std::shared_ptr<sftp::Session> s) : session(std::move(s)) {}
        Error operator()(const std::exception_ptr& cause, const std::string& context) const override;
        std::shared_ptr<sftp::Session> session;
    };
    template <class T>
    asio::awaitable<T> in_session(std::string context, asio::awaitable<T> op) {
        return in_context(std::move(context), std::move(op), &answer_);
    }

    std::shared_ptr<void> keep_;
    std::shared_ptr<sftp::Session> session_;
    asio::any_io_executor files_;
    SessionAnswer answer_;
    OperationEnd end_;
};

struct SftpStartLimits {
    std::chrono::milliseconds start{std::chrono::seconds(15)};
    std::chrono::milliseconds init{std::chrono::seconds(10)};
    std::chrono::milliseconds reply{std::chrono::seconds(30)};
};

// A new "sftp" subsystem channel on the route's last hop, then the SFTP start.
asio::awaitable<std::shared_ptr<SftpDriver>> open_sftp_session(std::shared_ptr<ssh::SshConnection> connection,
                                                               asio::any_io_executor files,
                                                               SftpStartLimits limits = {});

} // namespace brackwen::transfer
