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
    auto transfers = call.state()->transfers;
    if (!transfers) throw Error(std::string(transfer::connection_not_found_text));
    return transfers;
}

std::shared_ptr<transfer::TransferDriver> driver_of(const Call& call, const std::string& conn_id) {
    return transfers_of(call)->connection(conn_id);
}

transfer::ProgressSink progress_sink(Channel channel) {
    return [channel](const TransferProgress& record) {
        try {
            channel.send_text(dump(to_json(record)));
        } catch (const std::exception&) {
            // A page that went away stops seeing progress; the copy goes on.
        }
    };
}

void touch_host(const std::shared_ptr<storage::HostStore>& store, const std::optional<std::string>& host_id) {
    if (!store || !host_id) return;
    try {
        store->touch_last_connected(*host_id);
    } catch (const std::exception&) {
        // A failed last-connected update never fails the connect.
    }
}

void register_connect(CommandTable& table) {
    table.add_task("connect_remote_files", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        auto state = call.state();
        std::string window = call.window();
        auto host_id = call.arg<std::optional<std::string>>("hostId");
        auto quick = call.arg<std::optional<QuickConnectConfig>>("quickConfig");
        auto session_id = call.arg<std::optional<std::string>>("sshSessionId");
        auto attempt_text = call.arg<std::optional<std::string>>("authAttemptId");
        auto attempt = session::parse_attempt_id(attempt_text);
        auto registry = state->auth_prompts;
        if (!registry) throw Error(std::string(session::prompt_state_unavailable));
        auto transfers = transfers_of(call);
        auto files = call.app().runtime().blocking().get_executor();

        std::optional<transfer::ReusableSession> reuse;
        if (session_id && state->sessions)
            reuse = transfer::find_reusable_ssh_session(*state->sessions, *session_id, host_id, quick);

        transfer::OpenedConnection opened;
        std::optional<std::string> touched;
        std::optional<std::string> default_dir;
        if (reuse) {
            auto opening = transfer::open_session_connection(reuse->connection, files);
            auto run = session::run_connection_attempt(registry, window, attempt, std::move(opening));
            opened = co_await std::move(run);
            touched = reuse->host_id;
            default_dir = reuse->default_remote_dir;
        } else {
            auto route = session::requested_route(state->store, host_id, quick);
            if (!route) throw Error("Either hostId, quickConfig, or sshSessionId must be provided");
            touched = host_id;
            default_dir = route->default_remote_dir;
            auto context = session::library_route_context(state->store);
            auto emitter = session::make_auth_prompt_emitter(registry, call.app().shell(), window);
            context.answerer = std::make_shared<session::WindowPromptAnswerer>(std::move(emitter));
            context.file_executor = files;
            std::optional<std::string> ftps_anchors;
            if (auto anchors = call.app().states().try_get<transfer::FtpsAnchors>()) ftps_anchors = anchors->pem;
            auto opening = transfer::open_route_connection(std::move(*route), std::move(context), files,
                                                           std::move(ftps_anchors));
            auto run = session::run_connection_attempt(registry, window, attempt, std::move(opening));
            opened = co_await std::move(run);
        }
        // Registered only once the attempt has won: a cancelled connect leaves nothing behind.
        RemoteFilesConnection answer;
        answer.conn_id = transfers->insert(std::move(opened.driver));
        answer.initial_dir = default_dir ? *default_dir : opened.initial_dir;
        touch_host(state->store, touched);
        co_return to_json(answer);
    });
}

void register_operations(CommandTable& table) {
    table.add_task("list_remote_dir", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        auto conn_id = call.arg<std::string>("connId");
        auto path = call.carried_arg("path");
        auto driver = driver_of(call, conn_id);
        auto listing = driver->list_dir(path);
        auto entries = co_await std::move(listing);
        co_return to_json(entries);
    });
    table.add_task("remote_mkdir", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        auto conn_id = call.arg<std::string>("connId");
        auto path = call.carried_arg("path");
        auto driver = driver_of(call, conn_id);
        auto making = driver->mkdir(path);
        co_await std::move(making);
        co_return nullptr;
    });
    table.add_task("remote_rename", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        auto conn_id = call.arg<std::string>("connId");
        auto old_path = call.carried_arg("oldPath");
        auto new_path = call.carried_arg("newPath");
        auto driver = driver_of(call, conn_id);
        auto renaming = driver->rename(old_path, new_path);
        co_await std::move(renaming);
        co_return nullptr;
    });
    table.add_task("remote_delete", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        auto conn_id = call.arg<std::string>("connId");
        auto path = call.carried_arg("path");
        auto is_dir = call.arg<bool>("isDir");
        auto driver = driver_of(call, conn_id);
        auto removing = driver->remove(path, is_dir);
        co_await std::move(removing);
        co_return nullptr;
    });
    table.add_task("remote_chmod", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        auto conn_id = call.arg<std::string>("connId");
        auto path = call.carried_arg("path");
        auto mode = call.arg<std::uint32_t>("mode");
        auto driver = driver_of(call, conn_id);
        auto changing = driver->chmod(path, mode);
        co_await std::move(changing);
        co_return nullptr;
    });
}

void register_transfers(CommandTable& table) {
    table.add_task("start_transfer", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        auto conn_id = call.arg<std::string>("connId");
        auto task_id = call.arg<std::string>("taskId");
        auto direction = call.arg<TransferDirection>("direction");
        // A download's local name may come from a remote listing, escapes and
        // all: it gets the remote name's own bytes (Linux takes any but "/" and
        // NUL), and a NUL never cuts the path short on its way to the system.
        auto local_path = local_path_bytes(call.carried_arg("localPath"));
        auto remote_path = call.carried_arg("remotePath");
        auto channel = call.channel("onProgress");
        auto ex = co_await asio::this_coro::executor;
        transfers_of(call)->start_transfer(conn_id, task_id, direction, std::move(local_path), std::move(remote_path),
                                           progress_sink(channel), ex);
        co_return nullptr;
    });
    table.add_loop("cancel_transfer", [](Call& call) -> json::Out {
        auto task_id = call.arg<std::string>("taskId");
        if (auto transfers = call.state()->transfers) transfers->cancel_transfer(task_id);
        return nullptr;
    });
    table.add_loop("disconnect_remote_files", [](Call& call) -> json::Out {
        auto conn_id = call.arg<std::string>("connId");
        if (auto transfers = call.state()->transfers) transfers->disconnect(conn_id);
        return nullptr;
    });
}

// The editor answers "disconnected" for any connection it cannot find.
std::shared_ptr<transfer::TransferDriver> editor_driver_of(const std::shared_ptr<transfer::TransferManager>& transfers,
                                                           const std::string& conn_id) {
    try {
        if (transfers) return transfers->connection(conn_id);
    } catch (const Error&) {
    }
    throw transfer::RemoteEditFailure(transfer::edit_error(RemoteEditCode::disconnected));
}

void register_editor(CommandTable& table) {
    table.add_task("read_remote_text", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        auto state = call.state();
        auto conn_id = call.arg<std::string>("connId");
        auto path = call.carried_arg("path");
        auto driver = editor_driver_of(state->transfers, conn_id);
        auto reading = driver->read_text(path);
        auto document = co_await std::move(reading);
        co_return to_json(document);
    });
    table.add_task("save_remote_text", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        auto state = call.state();
        auto conn_id = call.arg<std::string>("connId");
        auto path = call.carried_arg("path");
        auto revision = call.arg<std::string>("revision");
        auto text = call.arg<std::string>("text");
        auto encoding = call.arg<std::optional<RemoteTextEncoding>>("encoding");
        auto transfers = state->transfers;
        if (!transfers) editor_driver_of(transfers, conn_id); // answers "disconnected"
        // One save at a time in the whole application, in the order they asked.
        auto locking = transfers->save_lock().acquire();
        auto hold = co_await std::move(locking); // released on every way out, a cancelled save's included
        auto driver = editor_driver_of(transfers, conn_id);
        auto saving = driver->save_text(path, revision, std::move(text), encoding);
        auto document = co_await std::move(saving);
        co_return to_json(document);
    });
}

} // namespace

void register_transfer_commands(CommandTable& table) {
    register_connect(table);
    register_operations(table);
    register_transfers(table);
    register_editor(table);
}

} // namespace brackwen
