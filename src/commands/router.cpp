#include "commands/router.hpp"

#include "transfer/edit_records.hpp"

#include <charconv>

namespace brackwen {

namespace {
constexpr std::string_view channel_prefix = "__CHANNEL__:";
}

std::optional<std::uint32_t> parse_channel_id(std::string_view text) {
    if (text.substr(0, channel_prefix.size()) != channel_prefix) return std::nullopt;
    auto digits = text.substr(channel_prefix.size());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

bool is_content_key(std::string_view key) { return key == "text" || key == "document"; }

const json::Value* Call::lookup(std::string_view key) const {
    if (std::holds_alternative<std::vector<std::uint8_t>>(payload_))
        throw invalid_args(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                    " but the IPC call used a bytes payload");
    const auto& v = std::get<json::Value>(payload_);
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

Error Call::invalid_args(std::string_view key, const std::string& reason) const {
    return Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

std::vector<std::uint8_t> Call::take_bytes(std::string_view key) {
    const json::Value* v = lookup(key);
    if (!v || !v->is_binary()) return arg<std::vector<std::uint8_t>>(key);
    // The payload is this call's own; `lookup` only hands it out read-only.
    auto& kept = const_cast<json::Value*>(v)->get_binary();
    return std::move(static_cast<std::vector<std::uint8_t>&>(kept));
}

Channel Call::channel(std::string_view key) const {
    auto text = arg<std::string>(key);
    auto id = parse_channel_id(text);
    if (!id) throw Error("invalid channel value `" + text + "`, expected a string in the `__CHANNEL__:ID` format");
    return Channel(app_->shell(), window_.value_or(""), *id);
}

std::shared_ptr<AppState> Call::state() const {
    auto s = app_->states().try_get<AppState>();
    if (!s)
        throw Error("state not managed for field `state` on command `" + command_ +
                    "`. You must call `.manage()` before using this command");
    return s;
}

const std::string& Call::window() const {
    if (!window_) throw Error("current webview is not a WebviewWindow");
    return *window_;
}

void CommandTable::add_loop(std::string name, LoopBody body) {
    CommandSpec spec;
    spec.runs = Runs::loop;
    spec.loop = std::move(body);
    specs_.insert_or_assign(std::move(name), std::move(spec));
}

void CommandTable::add_task(std::string name, Runs runs, TaskBody body, ErrorForm errors) {
    CommandSpec spec;
    spec.runs = runs;
    spec.errors = errors;
    spec.task = std::move(body);
    specs_.insert_or_assign(std::move(name), std::move(spec));
}

const CommandSpec* CommandTable::find(std::string_view name) const {
    auto it = specs_.find(name);
    return it == specs_.end() ? nullptr : &it->second;
}

std::string Router::too_deep_arguments_text(std::string_view command) {
    return "invalid args for command `" + std::string(command) + "`: " + json::too_deep_text();
}

std::string Router::not_found_text(std::string_view command) { return shell::command_not_found_text(command); }

shell::CommandHandler Router::handler() {
    return [this](std::string command, json::Value args, std::string window, shell::Answer answer) {
        return route(Invocation{std::move(command), std::move(args), std::move(window), std::move(answer)});
    };
}

namespace {

std::string error_text(std::exception_ptr ep, ErrorForm form) {
    try {
        std::rethrow_exception(ep);
    } catch (const ObjectAnswerError& e) {
        return e.message(); // already the object's JSON text
    } catch (...) {
    }
    Error e = as_error(ep);
    return dump(json::Out(form == ErrorForm::chain ? e.full_chain() : e.message()));
}

} // namespace

Router::Router(App& app, CommandTable table)
    : app_(app), table_(std::move(table)), ordered_(asio::make_strand(app.runtime().io())) {}

bool Router::route(Invocation inv) {
    const CommandSpec* spec = table_.find(inv.command);
    if (!spec) return false;

    if (const auto* args = std::get_if<json::Value>(&inv.payload); args && json::nested_deeper_than(*args, json::max_depth)) {
        inv.respond(false, dump(json::Out(too_deep_arguments_text(inv.command))));
        return true;
    }

    if (spec->runs == Runs::loop) {
        Call call(app_, std::move(inv.command), std::move(inv.payload), std::move(inv.window));
        std::string answer;
        try {
            answer = spec->loop(call).dump();
        } catch (...) {
            inv.respond(false, error_text(std::current_exception(), spec->errors));
            return true;
        }
        inv.respond(true, std::move(answer));
        return true;
    }

    Call call(app_, std::move(inv.command), std::move(inv.payload), std::move(inv.window));
    auto form = spec->errors;
    auto done = [respond = std::move(inv.respond), form](std::exception_ptr ep, json::Out result) {
        if (ep)
            respond(false, error_text(ep, form));
        else
            respond(true, dump(result));
    };
    // Calls arrive on one thread; the strand starts ordered ones in that order.
    if (spec->runs == Runs::ordered)
        asio::co_spawn(ordered_, spec->task(std::move(call)), std::move(done));
    else
        asio::co_spawn(app_.runtime().io(), spec->task(std::move(call)), std::move(done));
    return true;
}

} // namespace brackwen
