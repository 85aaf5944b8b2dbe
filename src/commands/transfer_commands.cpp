/*
 * Registers the remote-file commands against the TransferManager held in AppState. A connect opens
 * a connection either over a reusable SSH session or over a route built from a stored host or a
 * quick configuration. It runs as an attempt in the window's auth-prompt registry, and only
 * afterwards is the driver inserted and its id returned. Folder operations, editor reads and saves
 * look the driver up by that id on every call. Transfers start under the manager and report
 * progress through a channel, and cancel and disconnect do nothing before the manager exists.
 */
#include "commands/transfer_commands.hpp"

#include "commands/commands.hpp"
#include "commands/local_files.hpp"
#include "session/auth_prompts.hpp"
#include "session/connect_ssh.hpp"
#include "session/window_prompts.hpp"
#include "storage/host_store.hpp"
#include "transfer/connect.hpp"
#include "transfer/ftp_driver.hpp"
#include "transfer/transfer_manager.hpp"
#include "transfer/remote_path.hpp"
#include "transfer/remote_text.hpp"

namespace brackwen {
namespace {

// Before the start-up check has built the table no connection exists.
std::shared_ptr<transfer::TransferManager> transfers_of(const Call& call) {
    // transfers stays null until initialize_app_state registered AppState. Callers then get the
    // same text as they would for an unknown connection id.
    auto transfers = call.state()->transfers;
    if (!transfers) throw Error(std::string(transfer::connection_not_found_text));
    return transfers;
}

std::shared_ptr<transfer::TransferDriver> driver_of(const Call& call, const std::string& conn_id) {
    return transfers_of(call)->connection(conn_id);
}

transfer::ProgressSink progress_sink(Channel channel) {
    // The sink holds its own copy of the channel, so it can keep sending after the start_transfer
    // command has returned.
    return [channel](const TransferProgress& record) {
        try {
            channel.send_text(dump(to_json(record)));
        } catch (const std::exception&) {
            // A page that went away stops seeing progress; the copy goes on.
        }
    };
}

void touch_host(const std::shared_ptr<storage::HostStore>& store, const std::optional<std::string>& host_id) {
    // A quick connect has no host id, and a state without a store has nothing to update. Both skip
    // the update.
    if (!store || !host_id) return;
    try {
        store->touch_last_connected(*host_id);
    } catch (const std::exception&) {
        // A failed last-connected update never fails the connect.
    }
}

void register_connect(CommandTable& table) {
    table.add_task<ConnectRemoteFiles>(Runs::task,
                                       [](CommandCall<ConnectRemoteFiles> call) -> asio::awaitable<RemoteFilesConnection> {
        auto state = call.state();
        std::string window = call.window();
        auto args = call.args();
        const auto& host_id = args.host_id;
        const auto& quick = args.quick_config;
        const auto& session_id = args.ssh_session_id;
        // One attempt id covers both branches below, so either kind of connect runs under the same
        // registry entry.
        auto attempt = session::parse_attempt_id(args.auth_attempt_id);
        auto registry = state->auth_prompts;
        if (!registry) throw Error(std::string(session::prompt_state_unavailable));
        auto transfers = transfers_of(call);
        auto files = call.app().runtime().blocking().get_executor();

        std::optional<transfer::ReusableSession> reuse;
        // Without a session manager, or when no session matches, reuse stays empty and the route
        // branch runs instead.
        if (session_id && state->sessions)
            reuse = transfer::find_reusable_ssh_session(*state->sessions, *session_id, host_id, quick);

        transfer::OpenedConnection opened;
        std::optional<std::string> touched;
        std::optional<std::string> default_dir;
        if (reuse) {
            auto opening = transfer::open_session_connection(reuse->connection, files);
            auto run = session::run_connection_attempt(registry, window, attempt, std::move(opening));
            opened = co_await std::move(run);
            // The host that gets touched is the reused session's host, not the hostId argument.
            touched = reuse->host_id;
            default_dir = reuse->default_remote_dir;
        } else {
            auto route = session::requested_route(state->store, host_id, quick);
            // An empty route means none of the three identifiers led anywhere usable.
            if (!route) throw Error("Either hostId, quickConfig, or sshSessionId must be provided");
            touched = host_id;
            default_dir = route->default_remote_dir;
            auto context = session::library_route_context(state->store);
            auto emitter = session::make_auth_prompt_emitter(registry, call.app().shell(), window);
            // Host-key and password questions for this route go to the calling window through the
            // auth prompt emitter.
            context.answerer = std::make_shared<session::WindowPromptAnswerer>(std::move(emitter));
            context.file_executor = files;
            std::optional<std::string> ftps_anchors;
            // FTPS anchors are optional state and are passed only when they were registered.
            if (auto anchors = call.app().states().try_get<transfer::FtpsAnchors>()) ftps_anchors = anchors->pem;
            auto opening = transfer::open_route_connection(std::move(*route), std::move(context), files,
                                                           std::move(ftps_anchors));
            auto run = session::run_connection_attempt(registry, window, attempt, std::move(opening));
            opened = co_await std::move(run);
        }
        // Registered only once the attempt has won: a cancelled connect leaves nothing behind.
        RemoteFilesConnection answer;
        answer.conn_id = transfers->insert(std::move(opened.driver));
        // Example: a stored default folder "/srv" wins over whatever initial folder the connection
        // itself reported.
        answer.initial_dir = default_dir ? *default_dir : opened.initial_dir;
        // The touch comes after the insert, so a failed update cannot undo a connection that
        // already succeeded.
        touch_host(state->store, touched);
        co_return answer;
    });
}

void register_operations(CommandTable& table) {
    table.add_task<ListRemoteDir>(Runs::task, [](auto call) -> asio::awaitable<std::vector<FileEntry>> {
        auto args = call.args();
        // The driver is looked up on every call, so an id that was disconnected fails with
        // connection_not_found_text.
        auto driver = driver_of(call, args.conn_id);
        auto listing = driver->list_dir(args.path);
        auto entries = co_await std::move(listing);
        co_return entries;
    });
    table.add_task<RemoteMkdir>(Runs::task, [](auto call) -> asio::awaitable<void> {
        auto args = call.args();
        auto driver = driver_of(call, args.conn_id);
        auto making = driver->mkdir(args.path);
        co_await std::move(making);
    });
    table.add_task<RemoteRename>(Runs::task, [](auto call) -> asio::awaitable<void> {
        auto args = call.args();
        auto driver = driver_of(call, args.conn_id);
        auto renaming = driver->rename(args.old_path, args.new_path);
        co_await std::move(renaming);
    });
    table.add_task<RemoteDelete>(Runs::task, [](auto call) -> asio::awaitable<void> {
        auto args = call.args();
        auto driver = driver_of(call, args.conn_id);
        auto removing = driver->remove(args.path, args.is_dir);
        co_await std::move(removing);
    });
    table.add_task<RemoteChmod>(Runs::task, [](auto call) -> asio::awaitable<void> {
        auto args = call.args();
        auto driver = driver_of(call, args.conn_id);
        auto changing = driver->chmod(args.path, args.mode);
        co_await std::move(changing);
    });
}

void register_transfers(CommandTable& table) {
    table.add_task<StartTransfer>(Runs::task, [](auto call) -> asio::awaitable<void> {
        auto args = call.args();
        auto channel = call.channel(args.on_progress);
        // The command's own executor is handed over. start_transfer is called and not awaited, so
        // the end of the copy is known only through the progress channel.
        auto ex = co_await asio::this_coro::executor;
        transfers_of(call)->start_transfer(args.conn_id, args.task_id, args.direction, std::move(args.local_path),
                                           std::move(args.remote_path), progress_sink(channel), ex);
    });
    table.add_loop<CancelTransfer>([](auto& call) {
        auto task_id = call.args().task_id;
        // These are loop commands. Without a manager, cancel and disconnect silently do nothing.
        if (auto transfers = call.state()->transfers) transfers->cancel_transfer(task_id);
    });
    table.add_loop<DisconnectRemoteFiles>([](auto& call) {
        auto conn_id = call.args().conn_id;
        if (auto transfers = call.state()->transfers) transfers->disconnect(conn_id);
    });
}

// The editor answers "disconnected" for any connection it cannot find.
std::shared_ptr<transfer::TransferDriver> editor_driver_of(const std::shared_ptr<transfer::TransferManager>& transfers,
                                                           const std::string& conn_id) {
    try {
        // A null manager and an Error from the lookup both end in the same disconnected edit
        // failure below.
        if (transfers) return transfers->connection(conn_id);
    } catch (const Error&) {
    }
    throw transfer::RemoteEditFailure(transfer::edit_error(RemoteEditCode::disconnected));
}

void register_editor(CommandTable& table) {
    table.add_task<ReadRemoteText>(Runs::task, [](auto call) -> asio::awaitable<RemoteTextDocument> {
        auto state = call.state();
        auto args = call.args();
        auto driver = editor_driver_of(state->transfers, args.conn_id);
        auto reading = driver->read_text(args.path);
        auto document = co_await std::move(reading);
        co_return document;
    });
    table.add_task<SaveRemoteText>(Runs::task, [](auto call) -> asio::awaitable<RemoteTextDocument> {
        auto state = call.state();
        auto args = call.args();
        const auto& conn_id = args.conn_id;
        auto transfers = state->transfers;
        // This call always throws when transfers is null, so transfers is valid past this line.
        if (!transfers) editor_driver_of(transfers, conn_id); // answers "disconnected"
        // One save at a time in the whole application, in the order they asked.
        auto locking = transfers->save_lock().acquire();
        auto hold = co_await std::move(locking); // released on every way out, a cancelled save's included
        // The driver is looked up only once the lock is held. A disconnect that happens while
        // waiting therefore answers disconnected instead of saving through a removed driver.
        auto driver = editor_driver_of(transfers, conn_id);
        auto saving = driver->save_text(args.path, args.revision, std::move(args.text), args.encoding);
        auto document = co_await std::move(saving);
        co_return document;
    });
}

} // namespace

LocalPath LocalPath::read_arg(CallArguments& from, std::string_view key) {
    // Linux takes any byte but "/" and NUL in a name, and a NUL never cuts
    // the path short on its way to the system.
    return LocalPath{local_path_bytes(from.raw_text(key))};
}

void register_transfer_commands(CommandTable& table) {
    // Each register step adds its own group of commands to the same table.
    register_connect(table);
    register_operations(table);
    register_transfers(table);
    register_editor(table);
}

} // namespace brackwen
