/*
 * Routes page calls to command bodies. A table maps each command name to a spec giving where the
 * command runs, how its errors are worded and its body. route looks up each call, rejects
 * over-deep arguments, then either runs a loop command at once or starts a task on the ordered
 * strand or the I/O executor. Call and CallArguments give a body its arguments, app state and
 * window, and results and errors reach the caller through the invocation's respond.
 */
#include "commands/router.hpp"

#include "transfer/edit_records.hpp"

#include <charconv>

namespace brackwen {

namespace {
constexpr std::string_view channel_prefix = "__CHANNEL__:";
}

// Accepts "__CHANNEL__:" followed by an optional '+' and decimal digits that fit in 32 bits.
// "__CHANNEL__:+7" gives 7, while "__CHANNEL__:", "__CHANNEL__:7x" or a value above 4294967295
// give nothing.
std::optional<std::uint32_t> parse_channel_id(std::string_view text) {
    if (text.substr(0, channel_prefix.size()) != channel_prefix) return std::nullopt;
    auto digits = text.substr(channel_prefix.size());
    // std::from_chars rejects a leading '+', so it is dropped here; a '-' still fails.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

const json::Value* CallArguments::lookup(std::string_view key) const {
    // A bytes payload has no keys, so asking it for one is an argument error, whereas a non-object
    // JSON payload yields null for every key.
    if (std::holds_alternative<std::vector<std::uint8_t>>(payload_))
        throw invalid_args(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                    " but the IPC call used a bytes payload");
    const auto& v = std::get<json::Value>(payload_);
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

Error CallArguments::invalid_args(std::string_view key, const std::string& reason) const {
    return Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

std::vector<std::uint8_t> CallArguments::take_bytes(std::string_view key) {
    const json::Value* v = lookup(key);
    // Anything other than a stored binary falls back to ordinary decoding through value.
    if (!v || !v->is_binary()) return value<std::vector<std::uint8_t>>(key);
    // The payload is this call's own; `lookup` only hands it out read-only.
    auto& kept = const_cast<json::Value*>(v)->get_binary();
    // Moves the bytes out instead of copying them, which leaves the payload's binary moved-from
    // for any later lookup of the same key.
    return std::move(static_cast<std::vector<std::uint8_t>&>(kept));
}

std::uint32_t CallArguments::channel_id(std::string_view key) const {
    auto text = value<std::string>(key);
    auto id = parse_channel_id(text);
    if (!id) throw Error("invalid channel value `" + text + "`, expected a string in the `__CHANNEL__:ID` format");
    return *id;
}

RawText RawText::read_arg(CallArguments& from, std::string_view key) { return RawText{from.raw_text(key)}; }

std::shared_ptr<AppState> Call::state() const {
    auto s = app_->states().try_get<AppState>();
    if (!s)
        throw Error("state not managed for field `state` on command `" + command() +
                    "`. You must call `.manage()` before using this command");
    return s;
}

const std::string& Call::window() const {
    if (!window_) throw Error("current webview is not a WebviewWindow");
    return *window_;
}

// Adding a second spec under the same name replaces the first.
void CommandTable::add(std::string_view name, Runs runs, ErrorForm errors, LoopBody loop, TaskStart task) {
    CommandSpec spec;
    spec.runs = runs;
    spec.errors = errors;
    spec.loop = std::move(loop);
    spec.task = std::move(task);
    specs_.insert_or_assign(std::string(name), std::move(spec));
}

const CommandSpec* CommandTable::find(std::string_view name) const {
    auto it = specs_.find(name);
    return it == specs_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> CommandTable::names() const {
    std::vector<std::string_view> out;
    for (const auto& [name, spec] : specs_) out.push_back(name);
    return out;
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

// An ObjectAnswerError passes its message through untouched. Any other exception becomes an Error,
// and either its full chain or only its message is dumped as a JSON string, depending on the
// command's ErrorForm.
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

    // Checked before any body runs, so a too-deep payload never reaches argument decoding; byte
    // payloads skip this check.
    if (const auto* args = std::get_if<json::Value>(&inv.payload); args && json::nested_deeper_than(*args, json::max_depth)) {
        inv.respond(false, dump(json::Out(too_deep_arguments_text(inv.command))));
        return true;
    }

    if (spec->runs == Runs::loop) {
        Call call(app_, std::move(inv.command), std::move(inv.payload), std::move(inv.window));
        std::string answer;
        try {
            // Loop bodies run synchronously inside route and hand back their answer text at once.
            answer = spec->loop(call);
        } catch (...) {
            inv.respond(false, error_text(std::current_exception(), spec->errors));
            return true;
        }
        inv.respond(true, std::move(answer));
        return true;
    }

    Call call(app_, std::move(inv.command), std::move(inv.payload), std::move(inv.window));
    auto form = spec->errors;
    // Carries respond and the error form into the task. A non-null exception answers false with
    // error_text; otherwise the answer goes back as true.
    auto done = [respond = std::move(inv.respond), form](std::exception_ptr ep, std::string answer) {
        if (ep)
            respond(false, error_text(ep, form));
        else
            respond(true, std::move(answer));
    };
    // Calls arrive on one thread; the strand starts ordered ones in that order.
    if (spec->runs == Runs::ordered)
        spec->task(std::move(call), ordered_, std::move(done));
    else
        spec->task(std::move(call), app_.runtime().io().get_executor(), std::move(done));
    return true;
}

} // namespace brackwen
