#include "platform/gtk/gtk_shell.hpp"

#include "platform/bundle.hpp"
#include "platform/page_messages.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>

namespace brackwen::shell {

namespace {

// A value as JSON text; invalid UTF-8 from the system is replaced, never thrown on.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr const char* bridge_world = "brackwen-bridge";
constexpr const char* bridge_handler = "brackwen";

// Runs in the isolated world of our top frame only. Page scripts see neither
// this code nor the message handler; they reach it through DOM events.
constexpr const char* bridge_script = R"JS(
(() => {
  const handler = window.webkit.messageHandlers.brackwen;
  document.addEventListener('brackwen:call', (e) => {
    if (typeof e.detail === 'string') handler.postMessage(e.detail);
  });
  globalThis.__brackwenDeliver = (batch) => {
    for (const m of batch)
      document.dispatchEvent(new CustomEvent('brackwen:message', { detail: JSON.stringify(m) }));
  };
})();
)JS";

// The operations the page of "main" may call besides commands; other windows get none.
constexpr std::string_view window_ops[] = {"close",   "minimize", "toggle_maximize", "start_dragging", "show",
                                           "set_focus", "is_fullscreen", "set_fullscreen", "is_maximized"};

bool is_our_uri(std::string_view uri) {
    return uri.starts_with(bundle_origin) && uri.size() > bundle_origin.size() && uri[bundle_origin.size()] == '/';
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> body;
    if (is_our_uri(uri)) body = bundle::read(bundle::embedded(), path);
    if (!body) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto size = static_cast<gint64>(body->size());
    auto* bytes = new std::string(std::move(*body));
    GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, std::string(bundle::mime_type(path)).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(bundle::content_security_policy).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        auto* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!uri || !is_our_uri(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message = text;
    g_free(text);
    try {
        static_cast<GtkShell*>(self)->on_page_message(message);
    } catch (const std::exception&) {
        // A malformed page message must never end the program from inside GTK.
    }
}

#ifdef BRACKWEN_AUTOMATION
// Test build only: WebKitWebDriver's session asks for a browsing context and
// gets the real main window, so tests drive the same page, bridge and policy
// a user sees. The driver matches its "browserName" capability to this name.
constexpr const char* automation_browser_name = "brackwen";

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<GtkShell*>(self)->web_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, automation_browser_name);
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}
#endif

// Writes beside the target and renames over it, so a failed write never
// leaves a half-written file where the user asked for one.
void write_file_replacing(const std::string& path, const std::string& text) {
    std::string temp = path + ".part-XXXXXX";
    int fd = g_mkstemp_full(temp.data(), O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("Cannot write " + path + ": " + g_strerror(errno));
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    int error = ok ? 0 : errno;
    if (ok && ::fsync(fd) != 0) error = errno, ok = false;
    ::close(fd);
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) error = errno, ok = false;
    if (!ok) {
        ::unlink(temp.c_str());
        throw std::runtime_error("Cannot write " + path + ": " + g_strerror(error));
    }
}

std::string dialog_path_json(const std::vector<std::string>& paths, bool multiple) {
    if (paths.empty()) return "null";
    if (!multiple) return json_text(paths.front());
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : paths) list.push_back(p);
    return json_text(list);
}

} // namespace

GtkShell::GtkShell() : main_thread_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() {
    if (context_) g_object_unref(context_);
}

template <class F>
auto GtkShell::on_main(F f) -> decltype(f()) {
    if (std::this_thread::get_id() == main_thread_) return f();
    // The main thread never waits on other threads, so waiting for it here is safe.
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    {
        // Once the loop has ended nothing would run the task: fail instead of waiting for good.
        std::lock_guard lock(main_mutex_);
        if (main_ended_) throw std::runtime_error("The window is closed");
        Runtime::post_main([task] { (*task)(); });
    }
    return result.get();
}

void GtkShell::main_loop_ended() {
    {
        std::lock_guard lock(main_mutex_);
        main_ended_ = true;
    }
    // What was handed to the loop before it ended still runs, with the window gone.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void GtkShell::create_main_window() {
    WebKitWebsiteDataManager* data_manager = nullptr;
    if (auto dir = paths::data_dir()) {
        auto data = *dir / "webview";
        auto cache = *dir / "webview-cache";
        g_mkdir_with_parents(dir->c_str(), 0700);
        g_mkdir_with_parents(data.c_str(), 0700);
        g_mkdir_with_parents(cache.c_str(), 0700);
        data_manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                       cache.c_str(), nullptr);
    } else {
        data_manager = webkit_website_data_manager_new_ephemeral();
    }
    context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);

    std::string scheme(bundle_scheme);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                          scheme.c_str());

#ifdef BRACKWEN_AUTOMATION
    // Automation lets any local process drive the interface: never in a release build.
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    constexpr gboolean automated = TRUE;
#else
    constexpr gboolean automated = FALSE;
#endif

    content_manager_ = webkit_user_content_manager_new();
    // Connect before registering, or early messages are lost.
    g_signal_connect(content_manager_, "script-message-received::brackwen", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(content_manager_, bridge_handler,
                                                                        bridge_world);
    std::string allow = std::string(bundle_origin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new_for_world(
        bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world,
        allow_list, nullptr);
    webkit_user_content_manager_add_script(content_manager_, script);
    webkit_user_script_unref(script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_manager_, "is-controlled-by-automation", automated, nullptr));
    g_object_unref(content_manager_); // the view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self)->page_pending_ = 0;
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                         static_cast<GtkShell*>(self)->page_pending_ = 0;
                     }),
                     this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, "Olvam");
    gtk_window_set_default_size(window_, 1280, 820);
    GdkGeometry hints{};
    hints.min_width = 900;
    hints.min_height = 580;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(window_, TRUE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         shell->window_ = nullptr;
                         shell->view_ = nullptr;
                         gtk_main_quit();
                     }),
                     this);

#ifdef BRACKWEN_AUTOMATION
    // Ending the driver's session closes the view; the window goes with it.
    g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
#endif

    webkit_web_view_load_uri(view_, (std::string(bundle_origin) + "/index.html").c_str());
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    s->press_.button = static_cast<int>(event->button);
    s->press_.x_root = static_cast<int>(event->x_root);
    s->press_.y_root = static_cast<int>(event->y_root);
    s->press_.time = event->time;
    return FALSE;
}

gboolean GtkShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    static_cast<GtkShell*>(self)->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

// ---- out: answers, channel messages and events, in order ----

void GtkShell::queue_out(std::string message_json) {
    backlog_->fetch_add(message_json.size(), std::memory_order_relaxed);
    std::lock_guard lock(out_mutex_);
    out_.push_back(std::move(message_json));
    if (drain_posted_) return;
    drain_posted_ = true;
    Runtime::post_main([this] { drain_out(); });
}

void GtkShell::drain_out() {
    std::vector<std::string> batch;
    {
        std::lock_guard lock(out_mutex_);
        batch.swap(out_);
        drain_posted_ = false;
    }
    std::uint64_t size = 0;
    for (const auto& m : batch) size += m.size();
    if (!view_ || batch.empty()) {
        backlog_->fetch_sub(size, std::memory_order_relaxed);
        return;
    }
    std::string script;
    script.reserve(size + batch.size() + 24);
    script += "__brackwenDeliver([";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i) script += ',';
        script += batch[i];
    }
    script += "])";
    batch.clear();
    // One script per batch; the web view runs them in the order given. Its
    // completion (run, failed or dropped with the page) takes it off the backlog.
    struct Delivery {
        std::shared_ptr<std::atomic<std::uint64_t>> backlog;
        std::uint64_t size;
    };
    auto* delivery = new Delivery{backlog_, size};
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), bridge_world, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Delivery> done(static_cast<Delivery*>(data));
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
                g_object_unref(value);
            done->backlog->fetch_sub(done->size, std::memory_order_relaxed);
        },
        delivery);
}

void GtkShell::answer(std::uint64_t id, bool ok, std::string value_json) {
    queue_out(R"({"kind":"answer","id":)" + std::to_string(id) + R"(,"ok":)" + (ok ? "true" : "false") +
              R"(,"value":)" + value_json + "}");
}

void GtkShell::emit(std::string_view event, std::string payload_json, std::string_view window) {
    if (window != main_window_label) return;
    queue_out(R"({"kind":"event","event":)" + json_text(std::string(event)) + R"(,"payload":)" +
              payload_json + "}");
}

void GtkShell::send_channel(std::string_view window, std::uint32_t channel, std::string message_json) {
    if (window != main_window_label) return;
    queue_out(page_channel_message(channel, message_json));
}

void GtkShell::send_channel_data(std::string_view window, std::uint32_t channel, std::span<const std::uint8_t> bytes) {
    if (window != main_window_label) return;
    queue_out(page_data_message(channel, bytes));
}

// ---- in: calls from the page ----

void GtkShell::on_page_message(const std::string& text) {
    // No record nests deeper than this; deeper arguments would overflow the
    // stack when copied, so they are cut off while parsing and the call refused.
    constexpr int max_depth = 256;
    bool too_deep = false;
    auto bounded = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        using E = nlohmann::json::parse_event_t;
        if ((event == E::object_start || event == E::array_start) && depth >= max_depth) {
            too_deep = true;
            return false;
        }
        return true;
    };
    auto message = nlohmann::json::parse(text, bounded, false);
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
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();

    if (cmd == "plugin:page|backlog") {
        // The page's terminals are behind (or caught up again); no answer.
        if (auto it = args.find("bytes"); it != args.end() && it->is_number_unsigned())
            page_pending_.store(it->get<std::uint64_t>(), std::memory_order_relaxed);
        return;
    }
    if (cmd.starts_with("plugin:")) {
        try {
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

void GtkShell::window_operation(std::uint64_t id, const std::string& cmd, const nlohmann::json& args) {
    auto fail = [&](const std::string& text) { answer(id, false, json_text(text)); };
    auto done = [&](nlohmann::json value = nullptr) { answer(id, true, value.dump()); };
    if (!window_) return fail("The window is gone");

    if (cmd == "plugin:dialog|open") {
        DialogRequest req;
        auto text = [&](const char* key) -> std::optional<std::string> {
            auto it = args.find(key);
            if (it == args.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        req.title = text("title").value_or("Open");
        req.default_path = text("defaultPath");
        req.multiple = args.value("multiple", false);
        req.directory = args.value("directory", false);
        if (auto it = args.find("filters"); it != args.end() && it->is_array())
            for (const auto& f : *it) {
                if (!f.is_object()) continue;
                FileFilter filter{f.value("name", std::string()), {}};
                if (auto e = f.find("extensions"); e != f.end() && e->is_array())
                    for (const auto& x : *e)
                        if (x.is_string()) filter.extensions.push_back(x.get<std::string>());
                req.filters.push_back(std::move(filter));
            }
        bool multiple = req.multiple;
        open_dialog(req, [this, id, multiple](std::vector<std::string> paths) {
            answer(id, true, dialog_path_json(paths, multiple));
        });
        return;
    }

    if (cmd == "plugin:dialog|save") {
        // A page export (buffer log, recording): the user picks the place, we write the text.
        auto name_it = args.find("defaultName");
        auto text_it = args.find("text");
        if (name_it == args.end() || !name_it->is_string() || text_it == args.end() || !text_it->is_string())
            return fail("Invalid arguments for " + cmd);
        std::string name = std::filesystem::path(name_it->get<std::string>()).filename().string();
        if (name.empty() || name == "." || name == "..") name = "export.txt";
        auto text = std::make_shared<std::string>(text_it->get<std::string>());
        auto write = [this, id, text](const std::vector<std::string>& paths) {
            if (paths.empty()) return answer(id, true, "null");
            try {
                write_file_replacing(paths.front(), *text);
                answer(id, true, json_text(paths.front()));
            } catch (const std::exception& e) {
                answer(id, false, json_text(std::string(e.what())));
            }
        };
#if defined(BRACKWEN_TEST_PROBE) || defined(BRACKWEN_AUTOMATION)
        if (const char* folder = std::getenv("BRACKWEN_TEST_SAVE_DIR")) return write({(std::filesystem::path(folder) / name).string()});
#endif
        DialogRequest req;
        req.title = "Save";
        req.save = true;
        req.default_name = name;
        open_dialog(req, write);
        return;
    }

    constexpr std::string_view prefix = "plugin:window|";
    std::string_view op = cmd;
    bool known = op.starts_with(prefix) &&
                 std::find(std::begin(window_ops), std::end(window_ops), op.substr(prefix.size())) != std::end(window_ops);
    if (!known) return fail(command_not_found_text(cmd));
    op.remove_prefix(prefix.size());

    if (op == "close") {
        done();
        // A window that was never shown is not realized, and GTK ignores a close request for it.
        if (gtk_widget_get_realized(GTK_WIDGET(window_)))
            gtk_window_close(window_);
        else
            gtk_widget_destroy(GTK_WIDGET(window_));
    } else if (op == "minimize") {
        gtk_window_iconify(window_);
        done();
    } else if (op == "toggle_maximize") {
        if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
        else gtk_window_maximize(window_);
        done();
    } else if (op == "start_dragging") {
        if (press_.button == 0) return fail("No pointer press to drag from");
        gtk_window_begin_move_drag(window_, press_.button, press_.x_root, press_.y_root, press_.time);
        done();
    } else if (op == "show") {
        gtk_widget_show(GTK_WIDGET(window_));
        done();
    } else if (op == "set_focus") {
        gtk_window_present(window_);
        done();
    } else if (op == "is_fullscreen") {
        done(fullscreen_);
    } else if (op == "set_fullscreen") {
        auto it = args.find("fullscreen");
        if (it == args.end() || !it->is_boolean()) return fail("Expected a boolean `fullscreen`");
        if (it->get<bool>()) gtk_window_fullscreen(window_);
        else gtk_window_unfullscreen(window_);
        done();
    } else if (op == "is_maximized") {
        done(static_cast<bool>(gtk_window_is_maximized(window_)));
    }
}

// ---- window steps for the back end ----

bool GtkShell::window_exists(std::string_view window) {
    return window == main_window_label && on_main([this] { return window_ != nullptr; });
}

std::optional<bool> GtkShell::is_visible(std::string_view window) {
    if (window != main_window_label) return std::nullopt;
    return on_main([this]() -> std::optional<bool> {
        if (!window_) return std::nullopt;
        return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
    });
}

bool GtkShell::show(std::string_view window) {
    return window == main_window_label && on_main([this] {
               if (!window_) return false;
               gtk_widget_show(GTK_WIDGET(window_));
               return true;
           });
}

bool GtkShell::focus(std::string_view window) {
    return window == main_window_label && on_main([this] {
               if (!window_) return false;
               gtk_window_present(window_);
               return true;
           });
}

bool GtkShell::unminimize(std::string_view window) {
    return window == main_window_label && on_main([this] {
               if (!window_) return false;
               gtk_window_deiconify(window_);
               return true;
           });
}

bool GtkShell::set_decorations(std::string_view window, bool on) {
    return window == main_window_label && on_main([this, on] {
               if (!window_) return false;
               gtk_window_set_decorated(window_, on);
               return true;
           });
}

// ---- dialogs ----

void GtkShell::open_dialog(const DialogRequest& req, DialogDone done) {
    GtkFileChooserAction action = req.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : req.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(req.title.c_str(), window_, action, req.save ? "_Save" : "_Open", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, req.multiple && !req.save);
    if (req.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (req.default_name) gtk_file_chooser_set_current_name(chooser, req.default_name->c_str());
    if (req.default_path) gtk_file_chooser_set_current_folder(chooser, req.default_path->c_str());
    for (const auto& f : req.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter); // takes the floating reference
    }
    auto* boxed = new DialogDone(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         std::unique_ptr<DialogDone> done(static_cast<DialogDone*>(data));
                         std::vector<std::string> paths;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             // Only local paths: a chosen non-local location is treated as no choice.
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             for (GSList* l = files; l; l = l->next) {
                                 paths.emplace_back(static_cast<char*>(l->data));
                                 g_free(l->data);
                             }
                             g_slist_free(files);
                         }
                         (*done)(std::move(paths));
                         g_object_unref(d);
                     }),
                     boxed);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::optional<std::string> GtkShell::file_dialog(const FileDialog& dialog) {
    DialogRequest req;
    req.title = dialog.title;
    req.save = dialog.save;
    req.default_name = dialog.default_name;
    req.filters = dialog.filters;
    if (std::this_thread::get_id() == main_thread_) {
        // On the event loop a blocking dialog would freeze it; commands call this from the pool.
        return std::nullopt;
    }
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = promise->get_future();
    Runtime::post_main([this, req, promise] {
        if (!window_) {
            promise->set_value(std::nullopt);
            return;
        }
        open_dialog(req, [promise](std::vector<std::string> paths) {
            promise->set_value(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
        });
    });
    return result.get();
}

} // namespace brackwen::shell
