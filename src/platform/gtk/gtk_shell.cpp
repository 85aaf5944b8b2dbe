#include "platform/gtk/gtk_shell.hpp"

#include "bridge_world.hpp"

#include "core/error.hpp"
#include "core/json_keys.hpp"
#include "core/staged_file.hpp"
#include "platform/bundle.hpp"
#include "core/call_json.hpp"
#include "platform/dropped_files.hpp"
#include "platform/page_messages.hpp"
#include "platform/page_ring.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

namespace brackwen::shell {

namespace {

// A value as JSON text; invalid UTF-8 from the system is replaced, never thrown on.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr const char* bridge_world = "brackwen-bridge";
constexpr const char* bridge_handler = "brackwen";
// Our web-process extension's messages (web_extension.cpp).
constexpr const char* page_deliver_message = "brackwen.deliver";
constexpr const char* page_ready_message = "brackwen.ready";
constexpr const char* page_ring_message = "brackwen.ring";
// Several times what may be in flight, so a batch rarely finds it too full
// to place its output whole (it then goes in the message itself).
constexpr std::size_t page_ring_size = 4 * 1024 * 1024;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}


// The operations the page of "main" may call besides commands; other windows get none.
constexpr std::string_view window_ops[] = {"close",   "minimize", "toggle_maximize", "start_dragging", "show",
                                           "set_focus", "is_fullscreen", "set_fullscreen", "is_maximized"};

// Without a GPU render node Mesa draws GL on the CPU (llvmpipe: Xvfb, VMs
// without a driver); WebKit masks the WebGL renderer's name, so the page
// cannot tell. Then GL compositing and the terminal's WebGL renderer are
// the slow path: xterm keeps its DOM renderer, and the page is composited
// without GL (no compositing threads: a much smaller web process, and less
// CPU for the terminal). That way WebDriver screenshots wait for the page's
// next painted update, which a still page never makes: the tests keep a
// pixel repainting while they take one.
bool has_gpu_render_node() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
        if (e.path().filename().string().starts_with("renderD")) return true;
    return false;
}

#if defined(BRACKWEN_TEST_PROBE) || defined(BRACKWEN_AUTOMATION)
// Test builds answer the back end's file dialogs from the file named by
// BRACKWEN_TEST_DIALOG_ANSWERS, one JSON line per dialog in the order they
// are asked: a list of paths, null (cancelled) or {"uri":"..."} (a choice
// that is no local file). A dialog past the last line is cancelled, so a
// test never waits on a real one. Absent: the variable is not set.
std::optional<std::optional<std::vector<std::string>>> queued_dialog_answer() {
    const char* file = std::getenv("BRACKWEN_TEST_DIALOG_ANSWERS");
    if (!file) return std::nullopt;
    static std::atomic<std::size_t> asked{0};
    const std::size_t index = asked++;
    std::ifstream in(file);
    std::size_t seen = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || seen++ != index) continue;
        auto answer = nlohmann::json::parse(line, nullptr, false);
        std::vector<std::string> choices;
        if (answer.is_array()) {
            for (const auto& p : answer)
                if (p.is_string()) choices.push_back(p.get<std::string>());
        } else if (answer.is_object() && answer.contains("uri") && answer["uri"].is_string()) {
            choices.push_back(answer["uri"].get<std::string>());
        }
        if (choices.empty()) break;
        return std::optional<std::vector<std::string>>(std::move(choices));
    }
    return std::optional<std::vector<std::string>>();
}
#endif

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

const char* uri_of(WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        static_cast<GtkShell*>(self)->on_new_window_request(
            uri_of(webkit_navigation_policy_decision_get_navigation_action(nav)));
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

// window.open() may ask for a view without a policy decision first; it gets none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    static_cast<GtkShell*>(self)->on_new_window_request(uri_of(action));
    return nullptr;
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

// Staged beside the target and renamed over it, so a failed write never
// leaves a half-written file where the user asked for one.
void write_file_replacing(const std::string& path, const std::string& text) {
    try {
        write_staged_file(path, text, 0644);
    } catch (const Error& e) {
        throw std::runtime_error("Cannot write " + path + ": " + e.message());
    }
}

// The interface's background (its dark theme's --qorv-bg-app): what the window
// and the view show until the page paints, so the first frame is never light.
constexpr GdkRGBA first_frame_background{11 / 255.0, 13 / 255.0, 18 / 255.0, 1.0};
constexpr const char* window_css = "window { background-color: #0b0d12; }";

void paint_dark_until_the_page_paints(GtkWindow* window, WebKitWebView* view) {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, window_css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    webkit_web_view_set_background_color(view, &first_frame_background);
    // The X server fills a newly mapped window before GTK draws it: with this colour, not black.
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                         G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                         gdk_window_set_background_rgba(gtk_widget_get_window(widget), &first_frame_background);
                         G_GNUC_END_IGNORE_DEPRECATIONS
                     }),
                     nullptr);
}

// The program's icon, drawn rather than loaded so it needs no file beside the
// program: a rounded dark square with a prompt, in the interface's accent.
GdkPixbuf* draw_icon(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    double s = size / 64.0;
    double r = 14 * s;
    cairo_new_sub_path(cr);
    cairo_arc(cr, size - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, size - r, size - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, size - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, 0, size);
    cairo_pattern_add_color_stop_rgb(fill, 0, 0x18 / 255.0, 0x1c / 255.0, 0x26 / 255.0);
    cairo_pattern_add_color_stop_rgb(fill, 1, 0x0b / 255.0, 0x0d / 255.0, 0x12 / 255.0);
    cairo_set_source(cr, fill);
    cairo_fill(cr);
    cairo_pattern_destroy(fill);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, 6 * s);
    cairo_set_source_rgb(cr, 0x38 / 255.0, 0xbd / 255.0, 0xf8 / 255.0);
    cairo_move_to(cr, 17 * s, 21 * s);
    cairo_line_to(cr, 29 * s, 32 * s);
    cairo_line_to(cr, 17 * s, 43 * s);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0xe6 / 255.0, 0xe9 / 255.0, 0xf0 / 255.0);
    cairo_move_to(cr, 34 * s, 44 * s);
    cairo_line_to(cr, 47 * s, 44 * s);
    cairo_stroke(cr);
    cairo_destroy(cr);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return pixbuf;
}

void set_icons(GtkWindow* window) {
    GList* icons = nullptr;
    for (int size : {16, 32, 48, 64, 128, 256}) icons = g_list_append(icons, draw_icon(size));
    gtk_window_set_icon_list(window, icons);
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

std::string dialog_path_json(const std::vector<std::string>& paths, bool multiple) {
    if (paths.empty()) return "null";
    if (!multiple) return json_text(paths.front());
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : paths) list.push_back(p);
    return json_text(list);
}

} // namespace

GtkShell::GtkShell() : main_thread_(std::this_thread::get_id()) { out_->shell = this; }

GtkShell::~GtkShell() {
    {
        std::lock_guard lock(out_->mutex);
        out_->shell = nullptr;
    }
    forget_drag();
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
    // The web process releases caches and collects its garbage past 320 MB,
    // and all it can past 400 MB, looked at each second. WebKit's default
    // starts at a third of the RAM (up to 3 GB), looked at every 30 s: in a
    // flood of terminal output the garbage of its strings piled up unchecked.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, 800);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.4);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 1.0);
    context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                               "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data_manager);

    // Our web-process extension is built beside the program; without it the
    // page still gets everything, as scripts.
    std::error_code ec;
    auto extensions = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "web-extensions";
    if (!ec && std::filesystem::is_regular_file(extensions / "libbrackwen-web.so", ec))
        webkit_web_context_set_web_extensions_directory(context_, extensions.c_str());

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
        bridge_world_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world,
        allow_list, nullptr);
    webkit_user_content_manager_add_script(content_manager_, script);
    webkit_user_script_unref(script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_manager_, "is-controlled-by-automation", automated, nullptr));
    g_object_unref(content_manager_); // the view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (!has_gpu_render_node()) {
        webkit_settings_set_enable_webgl(settings, FALSE);
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    // Ahead of WebKit's own handlers, which still run: the page keeps its drag events.
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    // A new document or a lost web process holds no terminal output, whatever the page said last.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self)->forget_page();
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         shell->forget_page();
                         // A new web process says again whether it has the extension.
                         std::lock_guard lock(shell->out_->mutex);
                         shell->out_->extension = false;
                         shell->out_->ring_shared = false;
                     }),
                     this);
    g_signal_connect(view_, "user-message-received",
                     G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer self) -> gboolean {
                         if (g_strcmp0(webkit_user_message_get_name(message), page_ready_message) != 0) return FALSE;
                         auto* shell = static_cast<GtkShell*>(self);
                         {
                             std::lock_guard lock(shell->out_->mutex);
                             shell->out_->extension = true;
                             shell->out_->ring_shared = false;
                             ++shell->out_->page_generation;
                         }
                         shell->share_ring();
                         return TRUE;
                     }),
                     this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, "Olvam");
    set_icons(window_);
    paint_dark_until_the_page_paints(window_, view_);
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

    // A hidden view does not paint, so waiting with the window unmapped only
    // delays the page. The window is mapped at once but see-through (on a
    // composited desktop): the view paints, and the page (or the back end's
    // timer) reveals it after its first paint. After the setup hook's idle,
    // so the frame is already gone when the window maps.
    gtk_widget_set_opacity(GTK_WIDGET(window_), 0.0);
    g_idle_add_full(
        G_PRIORITY_LOW,
        +[](gpointer self) -> gboolean {
            auto* shell = static_cast<GtkShell*>(self);
            if (shell->window_) gtk_widget_show(GTK_WIDGET(shell->window_));
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void GtkShell::reveal() {
    if (!window_) return;
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_widget_set_opacity(GTK_WIDGET(window_), 1.0);
}

bool GtkShell::revealed() const {
    return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)) && gtk_widget_get_opacity(GTK_WIDGET(window_)) > 0.99;
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    s->press_.button = static_cast<int>(event->button);
    s->press_.x_root = static_cast<int>(event->x_root);
    s->press_.y_root = static_cast<int>(event->y_root);
    s->press_.time = event->time;
    return FALSE;
}

// A drag from another program (our own page's drags have a source widget
// here) carries its files as a uri-list; WebKit keeps file paths from the
// page, so the shell reads them and hands them over with the drop point.
void GtkShell::on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                            gpointer self) {
    if (gtk_drag_get_source_widget(context) != nullptr || data == nullptr) return;
    gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
    bool uris = g_strcmp0(target, "text/uri-list") == 0;
    g_free(target);
    if (!uris || gtk_selection_data_get_length(data) < 0) return;
    auto* s = static_cast<GtkShell*>(self);
    if (s->drag_context_ != context) {
        s->forget_drag();
        s->drag_context_ = GDK_DRAG_CONTEXT(g_object_ref(context));
    }
    s->drag_uris_.assign(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                         static_cast<std::size_t>(gtk_selection_data_get_length(data)));
}

gboolean GtkShell::on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    if (context == s->drag_context_ && !s->drag_uris_.empty()) {
        auto files = dropped_files(s->drag_uris_);
        if (!files.paths.empty() || !files.refused.empty())
            s->emit("brackwen://drag-drop", drop_event_payload(files, x, y), main_window_label);
    }
    s->forget_drag();
    return FALSE; // WebKit finishes the drop; the page refuses its default action
}

void GtkShell::forget_drag() {
    if (drag_context_) g_object_unref(drag_context_);
    drag_context_ = nullptr;
    drag_uris_.clear();
}

gboolean GtkShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    static_cast<GtkShell*>(self)->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

// ---- out: answers and events first, channel messages in order ----

void GtkShell::queue_urgent(std::string message_text) {
    std::unique_lock lock(out_->mutex);
    out_->queue.push_urgent(std::move(message_text));
    post_drain(lock);
}

void GtkShell::queue_flow(PageItem item) {
    std::unique_lock lock(out_->mutex);
    out_->queue.push_flow(std::move(item));
    post_drain(lock);
}

void GtkShell::post_drain(std::unique_lock<std::mutex>&) {
    // While the page has enough on its way, completions drain instead.
    if (out_->drain_posted || !out_->queue.ready()) return;
    out_->drain_posted = true;
    Runtime::post_main([out = out_] {
        std::unique_lock lock(out->mutex);
        out->drain_posted = false;
        if (GtkShell* shell = out->shell) {
            lock.unlock();
            shell->drain_out();
        }
    });
}

void GtkShell::forget_page() {
    std::lock_guard lock(out_->mutex);
    out_->queue.forget_page();
}

std::uint64_t GtkShell::channel_backlog(std::string_view window, std::uint32_t channel) const {
    if (window != main_window_label) return 0;
    std::lock_guard lock(out_->mutex);
    return out_->queue.backlog(channel);
}

struct GtkShell::Delivery {
    std::shared_ptr<Out> out;
    PageQueue::Batch batch;
    std::vector<std::size_t> ring_pieces; // where its output lies in the ring
};

void GtkShell::delivered(std::unique_ptr<Delivery> done) {
    Out& out = *done->out;
    std::unique_lock lock(out.mutex);
    for (auto offset : done->ring_pieces) out.ring->release(offset);
    out.queue.delivered(done->batch);
    if (out.shell) out.shell->post_drain(lock);
}

void GtkShell::drain_out() {
    // Batch after batch while the budget lasts; each one's completion (taken,
    // failed or dropped with the page) takes it off what is in flight.
    for (;;) {
        auto delivery = std::make_unique<Delivery>();
        delivery->out = out_;
        bool extension = false;
        bool ring = false;
        {
            std::lock_guard lock(out_->mutex);
            extension = out_->extension;
            ring = out_->ring_shared;
            delivery->batch = out_->queue.take();
            if (delivery->batch.items.empty()) return;
            if (!view_) {
                // No page to take it: what it carried is gone.
                out_->queue.delivered(delivery->batch);
                return;
            }
        }
        if (extension)
            send_batch(std::move(delivery), ring);
        else
            run_batch(std::move(delivery));
    }
}

void GtkShell::share_ring() {
    std::uint64_t generation = 0;
    UniqueFd fd;
    {
        std::lock_guard lock(out_->mutex);
        generation = out_->page_generation;
        try {
            if (!out_->ring) out_->ring = std::make_unique<PageRing>(page_ring_size);
            fd = out_->ring->read_only_fd();
        } catch (const Error& e) {
            // Output then travels inside the messages, as it would without the ring.
            g_warning("%s", e.full_chain().c_str());
            return;
        }
    }
    GUnixFDList* fds = g_unix_fd_list_new();
    bool added = g_unix_fd_list_append(fds, fd.get(), nullptr) >= 0; // the list holds its own copy
    if (!added) {
        g_object_unref(fds);
        return;
    }
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(page_ring_message, nullptr, fds);
    g_object_unref(fds);
    struct Asked {
        std::shared_ptr<Out> out;
        std::uint64_t generation;
    };
    webkit_web_view_send_message_to_page(
        view_, message, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
            WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            GVariant* mapped = reply ? webkit_user_message_get_parameters(reply) : nullptr;
            bool ok = mapped && g_variant_is_of_type(mapped, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(mapped);
            if (reply) g_object_unref(reply);
            std::lock_guard lock(asked->out->mutex);
            if (ok && asked->out->page_generation == asked->generation) asked->out->ring_shared = true;
        },
        new Asked{out_, generation});
}

void GtkShell::send_batch(std::unique_ptr<Delivery> delivery, bool ring) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
    for (auto& item : delivery->batch.items) {
        GVariant* value = nullptr;
        std::optional<std::size_t> placed;
        if (item.data && ring) placed = out_->ring->place(as_bytes(item.payload));
        if (placed) {
            delivery->ring_pieces.push_back(*placed);
            value = g_variant_new("(utt)", item.channel, static_cast<guint64>(*placed),
                                  static_cast<guint64>(item.payload.size()));
        } else if (item.data) {
            // The message shares the bytes; they are freed with it.
            auto* held = new std::string(std::move(item.payload));
            GVariant* bytes = g_variant_new_from_data(
                G_VARIANT_TYPE_BYTESTRING, held->data(), held->size(), TRUE,
                +[](gpointer p) { delete static_cast<std::string*>(p); }, held);
            value = g_variant_new("(u@ay)", item.channel, bytes);
        } else if (g_utf8_validate(item.payload.data(), static_cast<gssize>(item.payload.size()), nullptr)) {
            value = g_variant_new_string(item.payload.c_str());
        } else {
            gchar* valid = g_utf8_make_valid(item.payload.data(), static_cast<gssize>(item.payload.size()));
            value = g_variant_new_take_string(valid);
        }
        g_variant_builder_add(&builder, "v", value);
    }
    WebKitUserMessage* message = webkit_user_message_new(page_deliver_message, g_variant_builder_end(&builder));
    webkit_web_view_send_message_to_page(
        view_, message, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Delivery> done(static_cast<Delivery*>(data));
            if (WebKitUserMessage* reply =
                    webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
                g_object_unref(reply);
            delivered(std::move(done));
        },
        delivery.release());
}

void GtkShell::run_batch(std::unique_ptr<Delivery> delivery) {
    // Without the extension: one script per batch, each message a string literal.
    std::string script = "__brackwenDeliver([";
    bool first = true;
    for (const auto& item : delivery->batch.items) {
        if (!first) script += ',';
        first = false;
        script += page_literal(item.data ? page_data_message(item.channel, as_bytes(item.payload)) : item.payload);
    }
    script += "])";
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), bridge_world, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Delivery> done(static_cast<Delivery*>(data));
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
                g_object_unref(value);
            delivered(std::move(done));
        },
        delivery.release());
}

void GtkShell::answer(std::uint64_t id, bool ok, std::string value_json) {
    queue_urgent(R"({"kind":"answer","id":)" + std::to_string(id) + R"(,"ok":)" + (ok ? "true" : "false") +
                 R"(,"value":)" + value_json + "}");
}

void GtkShell::emit(std::string_view event, std::string payload_json, std::string_view window) {
    if (window != main_window_label) return;
    queue_urgent(R"({"kind":"event","event":)" + json_text(std::string(event)) + R"(,"payload":)" + payload_json +
                 "}");
}

void GtkShell::send_channel(std::string_view window, std::uint32_t channel, std::string message_json) {
    if (window != main_window_label) return;
    queue_flow({page_channel_message(channel, message_json), channel, false});
}

void GtkShell::send_channel_data(std::string_view window, std::uint32_t channel, std::span<const std::uint8_t> bytes) {
    if (window != main_window_label) return;
    queue_flow({std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), channel, true});
}

// ---- in: calls from the page ----

void GtkShell::on_page_message(const std::string& text) {
    // No record nests deeper than this; deeper arguments would overflow the
    // stack when copied, so they are cut off while parsing and the call refused.
    constexpr int max_depth = 256;
    auto parsed = parse_call_json(text, max_depth);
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
        std::lock_guard lock(out_->mutex);
        out_->queue.set_page_backlog(channel->get<std::uint32_t>(), bytes->get<std::uint64_t>());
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
#if defined(BRACKWEN_TEST_PROBE) || defined(BRACKWEN_AUTOMATION)
        // Test builds answer with the listed paths (one a line) instead of asking.
        if (const char* listed = std::getenv("BRACKWEN_TEST_OPEN_PATHS")) {
            std::vector<std::string> paths;
            std::istringstream lines(listed);
            for (std::string line; std::getline(lines, line);)
                if (!line.empty()) paths.push_back(line);
            return answer(id, true, dialog_path_json(paths, multiple));
        }
#endif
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
        reveal();
        done();
    } else if (op == "set_focus") {
        reveal();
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
        return revealed();
    });
}

bool GtkShell::show(std::string_view window) {
    return window == main_window_label && on_main([this] {
               if (!window_) return false;
               reveal();
               return true;
           });
}

bool GtkShell::focus(std::string_view window) {
    return window == main_window_label && on_main([this] {
               if (!window_) return false;
               reveal();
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
    if (req.keep_uris) {
        gtk_file_chooser_set_local_only(chooser, FALSE);
        auto* boxed = new DialogDone(std::move(done));
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                             std::unique_ptr<DialogDone> done(static_cast<DialogDone*>(data));
                             std::vector<std::string> choices;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* uris = gtk_file_chooser_get_uris(GTK_FILE_CHOOSER(d));
                                 for (GSList* l = uris; l; l = l->next) {
                                     auto* uri = static_cast<char*>(l->data);
                                     if (char* path = g_filename_from_uri(uri, nullptr, nullptr)) {
                                         choices.emplace_back(path);
                                         g_free(path);
                                     } else {
                                         choices.emplace_back(uri);
                                     }
                                     g_free(uri);
                                 }
                                 g_slist_free(uris);
                             }
                             (*done)(std::move(choices));
                             g_object_unref(d);
                         }),
                         boxed);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        return;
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
    FileDialog single = dialog;
    single.multiple = false;
    auto choices = file_dialog_multiple(single);
    if (!choices) return std::nullopt;
    return std::move(choices->front());
}

std::optional<std::vector<std::string>> GtkShell::file_dialog_multiple(const FileDialog& dialog) {
    DialogRequest req;
    req.title = dialog.title;
    req.save = dialog.save;
    req.multiple = dialog.multiple;
    req.keep_uris = true;
    req.default_name = dialog.default_name;
    req.filters = dialog.filters;
#if defined(BRACKWEN_TEST_PROBE) || defined(BRACKWEN_AUTOMATION)
    if (auto queued = queued_dialog_answer()) return std::move(*queued);
    // Test builds answer the commands' own dialogs the way they answer the page's.
    if (dialog.save) {
        if (const char* folder = std::getenv("BRACKWEN_TEST_SAVE_DIR"))
            return std::vector<std::string>{
                (std::filesystem::path(folder) / std::filesystem::path(dialog.default_name.value_or("saved")).filename()).string()};
    } else if (const char* listed = std::getenv("BRACKWEN_TEST_OPEN_PATHS")) {
        std::vector<std::string> paths;
        std::istringstream lines(listed);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) paths.push_back(line);
        if (paths.empty()) return std::nullopt;
        if (!dialog.multiple) paths.resize(1);
        return paths;
    }
#endif
    if (std::this_thread::get_id() == main_thread_) {
        // On the event loop a blocking dialog would freeze it; commands call this from the pool.
        return std::nullopt;
    }
    auto promise = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
    auto result = promise->get_future();
    Runtime::post_main([this, req, promise] {
        if (!window_) {
            promise->set_value(std::nullopt);
            return;
        }
        open_dialog(req, [promise](std::vector<std::string> choices) {
            promise->set_value(choices.empty() ? std::nullopt
                                               : std::optional<std::vector<std::string>>(std::move(choices)));
        });
    });
    return result.get();
}

} // namespace brackwen::shell
