#pragma once

// Remote files over FTP and FTPS: one logged-in control connection whose
// operations, transfers included, run one at a time behind its lock.

#include "core/signal.hpp"
#include "storage/connection_profile.hpp"
#include "transfer/driver.hpp"
#include "transfer/ftp_control.hpp"
#include "transfer/ftp_listing.hpp"
#include "transfer/local_file.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brackwen::transfer {

// How long a server is given to answer the ABOR after a cancel (and the
// staged upload's DELE) before its connection is given up for a new one.
inline constexpr std::chrono::seconds abort_answer_limit{2};

class FtpDriver : public TransferDriver, public std::enable_shared_from_this<FtpDriver> {
public:
    // A new logged-in control connection to the same server, for one whose
    // server stopped answering after a cancel.
    class Reopen {
    public:
        virtual ~Reopen() = default;
        virtual asio::awaitable<std::unique_ptr<FtpControl>> open() = 0;
        // Wipes the password it keeps; later opens fail. Any thread.
        virtual void forget() = 0;
    };

    FtpDriver(std::unique_ptr<FtpControl> control, asio::any_io_executor files,
              std::shared_ptr<Reopen> reopen = {});
    ~FtpDriver() override;

    asio::awaitable<std::string> home_dir() override;
    asio::awaitable<std::vector<FileEntry>> list_dir(std::string path) override;
    asio::awaitable<void> mkdir(std::string path) override;
    asio::awaitable<void> rename(std::string old_path, std::string new_path) override;
    asio::awaitable<void> remove(std::string path, bool is_dir) override;
    asio::awaitable<void> upload(std::string local_path, std::string remote_path, CancelSignal cancel,
                                 std::string task_id, ProgressSink progress) override;
    asio::awaitable<void> download(std::string remote_path, std::string local_path, CancelSignal cancel,
                                   std::string task_id, ProgressSink progress) override;
    // Ends running transfers and their clean-up at once; later ones fail at their start.
    void close() override;
    // The connection ends: so does the password kept for a reopen.
    void end_operations(std::string reason) override;
    bool clean_ups_done_by(std::chrono::steady_clock::time_point deadline) override {
        return end_.clean_ups_done_by(deadline);
    }

    // Whether an operation holds the connection now (for tests of the queue).
    bool busy() const { return lock_.held(); }

    // The listing command, found at the first listing of the connection.
    enum class ListingForm { unknown, mlsd, list };
    // Whether LIST takes "-a" as an option: the server's way, decided in a
    // folder without an entry "-a" (one could be listed in its place).
    enum class ListAll { untried, taken, refused };

private:
    // A browsing operation's hold on the connection. One ended while it
    // holds it may leave a reply unread, which the next command would take
    // for its own: the connection is closed as it lets go.
    class Hold {
    public:
        Hold(FtpDriver* driver, AsyncMutex::Guard guard) : driver_(driver), guard_(std::move(guard)) {}
        Hold(Hold&& o) noexcept : driver_(std::exchange(o.driver_, nullptr)), guard_(std::move(o.guard_)) {}
        Hold& operator=(Hold&&) = delete;
        ~Hold();
        void release();

    private:
        FtpDriver* driver_;
        AsyncMutex::Guard guard_;
    };
    asio::awaitable<Hold> hold();
    asio::awaitable<std::string> home_dir_now();
    asio::awaitable<std::vector<FileEntry>> list_dir_now(std::string path);
    asio::awaitable<void> mkdir_now(std::string path);
    asio::awaitable<void> rename_now(std::string old_path, std::string new_path);
    asio::awaitable<void> remove_now(std::string path, bool is_dir);
    // The transfers from the connection lock on; close() ends them.
    asio::awaitable<void> upload_now(const UploadSource& source, const std::string& remote_path,
                                     const CancelSignal& cancel, const std::string& task_id,
                                     const ProgressSink& progress, std::optional<std::string>& aside);
    // The connection for a transfer; its cancel and the end of the connection end the wait.
    asio::awaitable<AsyncMutex::Guard> acquire_for(const CancelSignal& cancel);
    asio::awaitable<void> download_now(const std::string& remote_path, const std::string& local_path,
                                       const CancelSignal& cancel, const std::string& task_id,
                                       const ProgressSink& progress);
    // What a transfer's steps on the server leave behind them.
    struct Copy;
    // The steps that wait on the server, each ended by a cancel where it waits.
    asio::awaitable<void> upload_steps(const UploadSource& source, const std::string& remote_path,
                                       const CancelSignal& cancel, const std::string& task_id,
                                       const ProgressSink& progress, Copy& copy);
    asio::awaitable<void> download_steps(const std::string& remote_path, const std::string& local_path,
                                         const CancelSignal& cancel, const std::string& task_id,
                                         const ProgressSink& progress, Copy& copy);
    // Runs a transfer's steps under the connection lock; a cancel on the way
    // cleans up what they left and ends the transfer with the stopped text.
    asio::awaitable<void> run_steps(AsyncMutex::Guard& guard, asio::awaitable<void> steps, Copy& copy, bool writing,
                                    const CancelSignal& cancel);
    // A cancelled transfer's text: the connection's own where it has ended.
    std::string stopped_text() const;
    asio::awaitable<void> clean_up_cancelled(AsyncMutex::Guard& guard, std::optional<net::Stream> data, bool writing,
                                             std::string staged);
    static asio::awaitable<void> finish_cancelled(std::shared_ptr<FtpDriver> self, OperationEnd::CleanUp clean_up,
                                                  AsyncMutex::Guard guard, std::optional<net::Stream> data,
                                                  bool writing, std::string staged, std::shared_ptr<Latch> done);
    asio::awaitable<void> back_in_step(std::optional<net::Stream>& data, bool writing, const std::string& staged);
    // The current folder's entries under `dir` (the server's bytes), in the
    // server's order; `unread`, when given, counts the lines no form accepts,
    // and `whole` says whether dot-files are among them.
    asio::awaitable<std::vector<FileEntry>> list_current(std::string dir, std::size_t* unread = nullptr,
                                                         bool* whole = nullptr);
    struct ListLines {
        std::string bytes;
        bool whole = false; // dot-files included
    };
    // LIST of the current folder `dir`: with "-a" where the server takes it
    // as an option and it lists this very folder, else plain.
    asio::awaitable<ListLines> list_lines(const std::string& dir);
    asio::awaitable<void> enter_confirmed(const std::string& directory, const std::string& at);
    asio::awaitable<void> delete_tree(std::string directory);
    asio::awaitable<void> delete_folder_or_link(const std::string& directory);
    // `aside` names the old target's backup for as long as it is moved aside.
    asio::awaitable<void> move_into_place(const std::string& staged, const std::string& remote_path,
                                          std::optional<std::string>& aside);
    asio::awaitable<bool> is_existing_file(const std::string& path);
    // What `path` is when it is neither a regular file nor a folder; nothing
    // when it is one, is absent, or the server does not say.
    asio::awaitable<std::optional<std::string_view>> special_kind(const std::string& path);
    asio::awaitable<std::optional<std::string_view>> special_kind_listed(std::string path);
    asio::awaitable<std::optional<FtpTypedEntry>> typed_entry_listed(const std::string& path);
    asio::awaitable<void> delete_quietly(const std::string& path);

    AsyncMutex lock_;
    std::unique_ptr<FtpControl> control_;
    ListingForm form_ = ListingForm::unknown; // under lock_
    ListAll list_all_ = ListAll::untried;     // under lock_
    asio::any_io_executor files_;
    const std::shared_ptr<Reopen> reopen_;
    std::shared_ptr<Latch> closing_ = std::make_shared<Latch>();
    OperationEnd end_;
};

// What FEAT's reply lines offer decides the listing command: MLSD where
// MLST is offered (it names every entry exactly, dot-files included, with
// sizes and times), else LIST; `opts` is the command that turns on the facts
// we read, sent first when unix.mode is among them.
struct ListingChoice {
    FtpDriver::ListingForm form = FtpDriver::ListingForm::list;
    std::optional<std::string> opts;
};
ListingChoice listing_form_offered(const std::vector<std::string>& feat_lines);

struct FtpConnectOptions {
    // The built-in anchor set unless a test passes its own CA.
    std::optional<std::string> anchors_pem;
    std::chrono::milliseconds connect_limit{std::chrono::seconds(15)};
    asio::any_io_executor files;
};

// TLS 1.2-1.3 on the built-in anchors (or a test's), no client certificate.
std::shared_ptr<asio::ssl::context> ftps_tls_config(const std::optional<std::string>& anchors_pem = std::nullopt);

asio::awaitable<std::shared_ptr<TransferDriver>> connect_ftp(storage::ConnectionProfile profile,
                                                             FtpConnectOptions options = {});

// Anchors that FTPS connects made through the commands trust instead of the
// built-in set: managed by a test harness only, never by the program.
struct FtpsAnchors {
    static constexpr std::string_view type_name = "brackwen::transfer::FtpsAnchors";
    std::string pem;
};

} // namespace brackwen::transfer
