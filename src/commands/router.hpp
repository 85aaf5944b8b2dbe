#pragma once

// The single entry of command calls from the page: match the name, read the
// arguments in row order, run the body on the event loop or as a task, and
// answer once.

#include "commands/app.hpp"
#include "commands/app_state.hpp"
#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/record_decl.hpp"

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <map>
#include <variant>
#include <vector>

namespace brackwen {

using Payload = std::variant<json::Value, std::vector<std::uint8_t>>;
using Responder = std::function<void(bool ok, std::string json)>;

struct Invocation {
    std::string command;
    Payload payload = json::Value::object();
    std::optional<std::string> window; // absent when the caller is not a window's web view
    Responder respond;                 // called exactly once, from any thread
};

// A channel the page registered; messages reach its callback in send order.
class Channel {
public:
    Channel(shell::Shell& shell, std::string window, std::uint32_t id)
        : shell_(&shell), window_(std::move(window)), id_(id) {}
    void send(const json::Out& message) const { shell_->send_channel(window_, id_, dump(message)); }
    // A message already written as compact JSON text.
    void send_text(std::string message_json) const { shell_->send_channel(window_, id_, std::move(message_json)); }
    // Terminal output, {"type":"data","bytes":[...]} as the page sees it.
    void send_data(std::span<const std::uint8_t> bytes) const { shell_->send_channel_data(window_, id_, bytes); }
    // Whether the page is so far behind on this channel that its producer should wait.
    bool congested() const { return shell_->channel_backlog(window_, id_) > congestion_limit; }
    static constexpr std::uint64_t congestion_limit = 2 * 1024 * 1024;
    std::uint32_t id() const { return id_; }

private:
    shell::Shell* shell_;
    std::string window_;
    std::uint32_t id_;
};

// Arguments whose text is kept or sent as it is and may hold NUL (a remote
// file's text, a workspace document); every other text names something a C
// interface sees.
bool is_content_key(std::string_view key);

// Parses "__CHANNEL__:N" (N an unsigned 32-bit number, one leading '+' allowed).
std::optional<std::uint32_t> parse_channel_id(std::string_view text);

// One call's arguments, read on demand in the order the body asks for them.
class Call {
public:
    Call(App& app, std::string command, Payload payload, std::optional<std::string> window)
        : app_(&app), command_(std::move(command)), payload_(std::move(payload)), window_(std::move(window)) {}

    template <class T>
    T arg(std::string_view key) const {
        const json::Value* v = lookup(key);
        if (!v) {
            if constexpr (json::is_optional<T>) return std::nullopt;
            else throw invalid_args(key, "command " + command_ + " missing required key " + std::string(key));
        }
        try {
            if constexpr (std::is_same_v<T, std::string>) {
                if (is_content_key(key)) return json::read_content(*v);
            }
            if constexpr (!std::is_same_v<T, std::vector<std::uint8_t>>) {
                // A byte list kept as bytes reads as the list it was, for every other type.
                if (json::holds_byte_list(*v)) return json::read<T>(json::expand_byte_lists(*v));
            }
            return json::read<T>(*v);
        } catch (const json::ReadError& e) {
            throw invalid_args(key, e.what());
        }
    }

    // A byte list, moved out of the call when it was kept as bytes: a paste
    // is not copied again. Read such a key once.
    std::vector<std::uint8_t> take_bytes(std::string_view key);

    // A remote path as the page carries it (transfer/remote_path.hpp): its
    // escapes begin with NUL, so the NUL rule of other texts does not apply;
    // the driver's decoding checks it before anything is sent.
    std::string carried_arg(std::string_view key) const {
        const json::Value* v = lookup(key);
        if (!v) throw invalid_args(key, "command " + command_ + " missing required key " + std::string(key));
        try {
            return json::read_content(*v);
        } catch (const json::ReadError& e) {
            throw invalid_args(key, e.what());
        }
    }

    Channel channel(std::string_view key) const;
    std::shared_ptr<AppState> state() const; // the injected `state`
    const std::string& window() const;       // the injected `window` label

    template <class T>
    std::shared_ptr<T> managed() const {
        return app_->states().get<T>();
    }

    App& app() const { return *app_; }
    const std::string& command() const { return command_; }

private:
    const json::Value* lookup(std::string_view key) const; // throws on a bytes payload
    Error invalid_args(std::string_view key, const std::string& reason) const;

    App* app_;
    std::string command_;
    Payload payload_;
    std::optional<std::string> window_;
};

// `ordered`: a task whose calls start in the order they arrive, one after
// another (a session's keystrokes); the others may start on any worker.
enum class Runs { loop, task, task_pool, ordered };
enum class ErrorForm { outermost, chain };

// A loop command's result: a JSON value, or text its records already wrote
// (long lists skip building a value per record).
class Reply {
public:
    Reply(json::Out value) : value_(std::move(value)) {}
    Reply(json::Text text) : text_(std::move(text.json)) {}
    // Hands its text over: a long answer (a library of hosts) is not copied.
    std::string dump() && { return text_ ? std::move(*text_) : brackwen::dump(value_); }

private:
    json::Out value_;
    std::optional<std::string> text_;
};

using LoopBody = std::function<Reply(Call&)>;
using TaskBody = std::function<asio::awaitable<json::Out>(Call)>;

struct CommandSpec {
    Runs runs = Runs::loop;
    ErrorForm errors = ErrorForm::outermost;
    LoopBody loop;
    TaskBody task;
};

class CommandTable {
public:
    void add_loop(std::string name, LoopBody body);
    // `runs` is task or task_pool; a task_pool body awaits Runtime::run_blocking itself.
    void add_task(std::string name, Runs runs, TaskBody body, ErrorForm errors = ErrorForm::outermost);
    const CommandSpec* find(std::string_view name) const;

private:
    std::map<std::string, CommandSpec, std::less<>> specs_;
};

class Router {
public:
    Router(App& app, CommandTable table);

    // False when the name is not a command; the caller then answers
    // not_found_text(). Otherwise the call is answered through its responder.
    bool route(Invocation call);

    static std::string not_found_text(std::string_view command);
    // Arguments nested deeper than json::max_depth are refused before any is read.
    static std::string too_deep_arguments_text(std::string_view command);

    // The router as a window shell's command handler; the router outlives the shell's calls.
    shell::CommandHandler handler();

private:
    App& app_;
    CommandTable table_;
    asio::strand<asio::io_context::executor_type> ordered_;
};

// Every routed command of the program.
CommandTable build_command_table();

} // namespace brackwen
