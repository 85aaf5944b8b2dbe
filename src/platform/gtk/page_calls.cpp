// In from the page: a call is {"id", "cmd", "args"}. Commands go to the
// router; "plugin:" calls are the window's own (dialogs, window operations).
// Back to the page: answers, events and channel messages, through PageOutput.

#include "platform/gtk/gtk_shell.hpp"

#include "core/call_json.hpp"
#include "platform/gtk/page_bridge.hpp"
#include "platform/page_messages.hpp"

namespace brackwen::shell {

namespace {

// No record nests deeper than this; deeper arguments would overflow the
// stack when copied, so they are cut off while parsing and the call refused.
constexpr int max_depth = 256;

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    static_cast<GtkShell*>(self)->on_page_value(webkit_javascript_result_get_js_value(result));
}

} // namespace

void GtkShell::on_page_value(JSCValue* value) {
    // A long call comes in parts ({part, left}) before its last piece, a
    // plain text like a short call's; each is scanned and let go at once.
    // Taken whole, a 10 MiB paste's call (36 MB of text) had WebKit holding
    // 108 MiB of it before it was read here, and its UTF-8 copy 36 more.
    try {
        if (jsc_value_is_object(value)) {
            GObjectPtr<JSCValue> part(jsc_value_object_get_property(value, "part"));
            GObjectPtr<JSCValue> left(jsc_value_object_get_property(value, "left"));
            if (!jsc_value_is_string(part.get())) return;
            double to_come = jsc_value_is_number(left.get()) ? jsc_value_to_double(left.get()) : 0;
            GCharPtr text(jsc_value_to_string(part.get()));
            if (!call_pieces_) call_pieces_.emplace();
            call_pieces_->add(text.get(), to_come > 0 && to_come < 1e15 ? static_cast<std::size_t>(to_come) : 0);
            return;
        }
        if (!jsc_value_is_string(value)) return;
        CallJson parsed;
        {
            GCharPtr text(jsc_value_to_string(value));
            if (call_pieces_) {
                call_pieces_->add(text.get());
                text.reset();
                parsed = call_pieces_->parse(max_depth);
                call_pieces_.reset();
            } else {
                parsed = parse_call_json(text.get(), max_depth);
            }
        }
        on_page_call(std::move(parsed));
    } catch (const std::exception&) {
        // A malformed page message must never end the program from inside GTK.
        call_pieces_.reset();
    }
}

void GtkShell::listen_to_page() {
    // Connect before registering, or early messages are lost.
    g_signal_connect(content_manager_, "script-message-received::brackwen", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(content_manager_, bridge_handler,
                                                                        bridge_world);
}

void GtkShell::on_page_call(CallJson parsed) {
    bool too_deep = parsed.too_deep;
    auto& message = parsed.value;
    if (message.is_discarded() || !message.is_object()) return;
    auto id_it = message.find("id");
    auto cmd_it = message.find("cmd");
    if (id_it == message.end() || !id_it->is_number_unsigned() || cmd_it == message.end() || !cmd_it->is_string())
        return;
    auto id = id_it->get<std::uint64_t>();
    auto cmd = cmd_it->get<std::string>();
    if (too_deep) {
        answer(id, false,
               json_text("invalid args for command `" + cmd + "`: JSON nested deeper than " +
                         std::to_string(max_depth) + " levels"));
        return;
    }
    nlohmann::json args = message.contains("args") ? std::move(message["args"]) : nlohmann::json::object();

    if (cmd == "plugin:page|backlog") {
        // One channel's terminal is behind (or caught up again); no answer.
        auto channel = args.find("channel");
        auto bytes = args.find("bytes");
        if (channel == args.end() || !channel->is_number_unsigned() || channel->get<std::uint64_t>() > UINT32_MAX ||
            bytes == args.end() || !bytes->is_number_unsigned())
            return;
        page_out_.set_page_backlog(channel->get<std::uint32_t>(), bytes->get<std::uint64_t>());
        return;
    }
    if (cmd.starts_with("plugin:")) {
        try {
            if (!window_)
                answer(id, false, json_text("The window is gone"));
            else if (cmd.starts_with("plugin:dialog|"))
                dialog_operation(id, cmd, args);
            else
                window_operation(id, cmd, args);
        } catch (const std::exception&) {
            answer(id, false, json_text("Invalid arguments for " + cmd));
        }
        return;
    }
    Answer respond = [this, id](bool ok, std::string json) { answer(id, ok, std::move(json)); };
    if (!handler_ || !handler_(cmd, std::move(args), std::string(main_window_label), std::move(respond)))
        answer(id, false, json_text(command_not_found_text(cmd)));
}

void GtkShell::answer(std::uint64_t id, bool ok, std::string value_json) {
    page_out_.urgent(R"({"kind":"answer","id":)" + std::to_string(id) + R"(,"ok":)" + (ok ? "true" : "false") +
                 R"(,"value":)" + value_json + "}");
}

void GtkShell::emit(std::string_view event, std::string payload_json, std::string_view window) {
    if (window != main_window_label) return;
    page_out_.urgent(R"({"kind":"event","event":)" + json_text(std::string(event)) + R"(,"payload":)" + payload_json +
                 "}");
}

void GtkShell::send_channel(std::string_view window, std::uint32_t channel, std::string message_json) {
    if (window != main_window_label) return;
    page_out_.flow({page_channel_message(channel, message_json), channel, false});
}

void GtkShell::send_channel_data(std::string_view window, std::uint32_t channel, std::span<const std::uint8_t> bytes) {
    if (window != main_window_label) return;
    page_out_.flow({std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), channel, true});
}


std::uint64_t GtkShell::channel_backlog(std::string_view window, std::uint32_t channel) const {
    if (window != main_window_label) return 0;
    return page_out_.backlog(channel);
}

} // namespace brackwen::shell
