#pragma once

// The single entry of command calls from the page: match the name, run the
// body on the event loop or as a task, which reads the arguments through the
// command's declaration, and answer once with its declared result.

#include "commands/app.hpp"
#include "commands/app_state.hpp"
#include "commands/command_decl.hpp"
#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/record_decl.hpp"

#include <asio.hpp>

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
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

// Parses "__CHANNEL__:N" (N an unsigned 32-bit number, one leading '+' allowed).
std::optional<std::uint32_t> parse_channel_id(std::string_view text);

template <class T>
inline constexpr bool is_channel_of = false;
template <class M>
inline constexpr bool is_channel_of<ChannelOf<M>> = true;

// One call's arguments, read a key at a time in the order of the command's
// declaration (read_arguments below); nothing else reads them.
class CallArguments {
public:
    CallArguments(std::string command, Payload payload) : command_(std::move(command)), payload_(std::move(payload)) {}

    template <class T>
    T read(std::string_view key) {
        if constexpr (requires(CallArguments& from) {
                          { T::read_arg(from, key) } -> std::same_as<T>;
                      })
            return T::read_arg(*this, key);
        else if constexpr (is_channel_of<T>)
            return T{channel_id(key)};
        else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
            return take_bytes(key);
        else
            return value<T>(key);
    }

    // A text kept as sent, NUL included (RawText).
    std::string raw_text(std::string_view key) const {
        const json::Value* v = lookup(key);
        if (!v) throw missing(key);
        try {
            return json::read_content(*v);
        } catch (const json::ReadError& e) {
            throw invalid_args(key, e.what());
        }
    }

    const std::string& command() const { return command_; }

private:
    template <class T>
    T value(std::string_view key) const {
        const json::Value* v = lookup(key);
        if (!v) {
            if constexpr (json::is_optional<T>) return std::nullopt;
            else throw missing(key);
        }
        try {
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
    // is not copied again.
    std::vector<std::uint8_t> take_bytes(std::string_view key);
    std::uint32_t channel_id(std::string_view key) const;

    const json::Value* lookup(std::string_view key) const; // throws on a bytes payload
    Error missing(std::string_view key) const {
        return invalid_args(key, "command " + command_ + " missing required key " + std::string(key));
    }
    Error invalid_args(std::string_view key, const std::string& reason) const;

    std::string command_;
    Payload payload_;
};

// A command's arguments as its declaration reads them: each key in turn,
// stopping at the first failure.
template <DeclaredCommand C>
C read_arguments(CallArguments& from) {
    static_assert(check_record<C>());
    C args{};
    detail::for_each_field(
        RecordDecl<C>::fields,
        [&](auto, const auto& f) { args.*f.member = from.read<typename std::remove_cvref_t<decltype(f)>::Type>(f.key); },
        std::make_index_sequence<field_count<C>>{});
    return args;
}

// One call: what its body may ask of the application. Its arguments are
// reached only through the command's declaration (CommandCall::args).
class Call {
public:
    Call(App& app, std::string command, Payload payload, std::optional<std::string> window)
        : app_(&app), arguments_(std::move(command), std::move(payload)), window_(std::move(window)) {}

    template <class M>
    Channel channel(const ChannelOf<M>& declared) const {
        return Channel(app_->shell(), window_.value_or(""), declared.id);
    }
    std::shared_ptr<AppState> state() const; // the injected `state`
    const std::string& window() const;       // the injected `window` label

    template <class T>
    std::shared_ptr<T> managed() const {
        return app_->states().get<T>();
    }

    App& app() const { return *app_; }
    const std::string& command() const { return arguments_.command(); }

protected:
    App* app_;
    CallArguments arguments_;
    std::optional<std::string> window_;
};

// The call of the command declared by C, as its body sees it.
template <DeclaredCommand C>
class CommandCall : public Call {
public:
    explicit CommandCall(Call&& call) : Call(std::move(call)) {}
    // The arguments, in their declared order; read them once (a byte list is moved out).
    C args() { return read_arguments<C>(arguments_); }
};

// `ordered`: a task whose calls start in the order they arrive, one after
// another (a session's keystrokes); the others may start on any worker.
enum class Runs { loop, task, task_pool, ordered };
enum class ErrorForm { outermost, chain };

// A declared result's JSON text. A list is sized once from its first entry:
// grown by doubling, a library of ten thousand hosts was copied and faulted
// in again at every step.
template <class T>
std::string answer_text(const T& result) {
    std::string text;
    if constexpr (detail::is_vector<T>) {
        if (!result.empty()) {
            append_json(text, result.front());
            text.reserve((text.size() + 1) * result.size() * 9 / 8 + 2);
            text.clear();
        }
    }
    append_json(text, result);
    return text;
}

// Answers a task: its error, or its result's JSON text.
using TaskDone = std::function<void(std::exception_ptr, std::string)>;
using LoopBody = std::function<std::string(Call&)>;
using TaskStart = std::function<void(Call, asio::any_io_executor, TaskDone)>;

struct CommandSpec {
    Runs runs = Runs::loop;
    ErrorForm errors = ErrorForm::outermost;
    LoopBody loop;
    TaskStart task;
};

// Rows are added by their declaration: the name, the arguments the body can
// read and the result it must answer all come from it.
class CommandTable {
public:
    // `body(CommandCall<C>&)` answers RecordDecl<C>::Result on the event loop.
    template <DeclaredCommand C, class Body>
    void add_loop(Body body) {
        using Result = typename RecordDecl<C>::Result;
        static_assert(std::is_same_v<std::invoke_result_t<Body&, CommandCall<C>&>, Result>,
                      "a command answers the result its declaration names");
        add(RecordDecl<C>::name, Runs::loop, ErrorForm::outermost,
            [body](Call& plain) -> std::string {
                CommandCall<C> call(std::move(plain));
                if constexpr (std::is_void_v<Result>) {
                    body(call);
                    return "null";
                } else {
                    return answer_text(body(call));
                }
            },
            {});
    }

    // `body(CommandCall<C>)` is a coroutine answering RecordDecl<C>::Result;
    // `runs` is task, task_pool (the body hands its blocking step to the pool with run_on) or ordered.
    template <DeclaredCommand C, class Body>
    void add_task(Runs runs, Body body, ErrorForm errors = ErrorForm::outermost) {
        using Result = typename RecordDecl<C>::Result;
        static_assert(std::is_same_v<std::invoke_result_t<Body&, CommandCall<C>>, asio::awaitable<Result>>,
                      "a command answers the result its declaration names");
        add(RecordDecl<C>::name, runs, errors, {},
            [body](Call plain, asio::any_io_executor ex, TaskDone done) {
                auto running = body(CommandCall<C>(std::move(plain)));
                if constexpr (std::is_void_v<Result>) {
                    asio::co_spawn(ex, std::move(running),
                                   [done = std::move(done)](std::exception_ptr ep) { done(ep, "null"); });
                } else {
                    asio::co_spawn(ex, std::move(running), [done = std::move(done)](std::exception_ptr ep, Result r) {
                        done(ep, ep ? std::string() : answer_text(r));
                    });
                }
            });
    }

    const CommandSpec* find(std::string_view name) const;
    std::vector<std::string_view> names() const;

private:
    void add(std::string_view name, Runs runs, ErrorForm errors, LoopBody loop, TaskStart task);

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
