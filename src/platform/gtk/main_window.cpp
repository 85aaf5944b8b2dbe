// The window "main": the web context (data folders, memory limits, our
// extension, the bundle scheme), the view with the bridge script in its own
// world, and the window around it, dark and see-through until the page paints.

#include "platform/gtk/gtk_shell.hpp"

#include "bridge_world.hpp"

#include "platform/gtk/bundle_scheme.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/navigation_policy.hpp"
#include "platform/gtk/page_bridge.hpp"
#include "platform/gtk/window_icon.hpp"
#include "platform/paths.hpp"

#ifdef BRACKWEN_AUTOMATION
#include "platform/gtk/automation.hpp"
#endif

#include <glib/gstdio.h>

#include <filesystem>

namespace brackwen::shell {

namespace {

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

// The interface's background (its dark theme's --qorv-bg-app): what the window
// and the view show until the page paints, so the first frame is never light.
constexpr GdkRGBA first_frame_background{11 / 255.0, 13 / 255.0, 18 / 255.0, 1.0};
constexpr const char* window_css = "window { background-color: #0b0d12; }";

void paint_dark_until_the_page_paints(GtkWindow* window, WebKitWebView* view) {
    GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), window_css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    webkit_web_view_set_background_color(view, &first_frame_background);
    // The X server fills a newly mapped window before GTK draws it: with this colour, not black.
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                         G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                         gdk_window_set_background_rgba(gtk_widget_get_window(widget), &first_frame_background);
                         G_GNUC_END_IGNORE_DEPRECATIONS
                     }),
                     nullptr);
}

} // namespace

GtkShell::GtkShell() : main_thread_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() { forget_drag(); }

void GtkShell::create_main_window() {
    GObjectPtr<WebKitWebsiteDataManager> data_manager;
    if (auto dir = paths::data_dir()) {
        auto data = *dir / "webview";
        auto cache = *dir / "webview-cache";
        g_mkdir_with_parents(dir->c_str(), 0700);
        g_mkdir_with_parents(data.c_str(), 0700);
        g_mkdir_with_parents(cache.c_str(), 0700);
        data_manager.reset(webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                           cache.c_str(), nullptr));
    } else {
        data_manager.reset(webkit_website_data_manager_new_ephemeral());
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
    context_.reset(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager.get(),
                                                   "memory-pressure-settings", pressure, nullptr)));
    webkit_memory_pressure_settings_free(pressure);
    WebKitWebContext* context = context_.get();

    // Our web-process extension is built beside the program; without it the
    // page still gets everything, as scripts.
    std::error_code ec;
    auto extensions = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "web-extensions";
    if (!ec && std::filesystem::is_regular_file(extensions / "libbrackwen-web.so", ec))
        webkit_web_context_set_web_extensions_directory(context, extensions.c_str());

    register_bundle_scheme(context);

#ifdef BRACKWEN_AUTOMATION
    allow_automation(context, *this);
    constexpr gboolean automated = TRUE;
#else
    constexpr gboolean automated = FALSE;
#endif

    GObjectPtr<WebKitUserContentManager> content_manager(webkit_user_content_manager_new());
    content_manager_ = content_manager.get();
    listen_to_page();
    std::string allow = std::string(bundle_origin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new_for_world(
        bridge_world_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world,
        allow_list, nullptr);
    webkit_user_content_manager_add_script(content_manager_, script);
    webkit_user_script_unref(script);

    // The view holds the content manager from here on.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content_manager_, "is-controlled-by-automation", automated, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (!has_gpu_render_node()) {
        webkit_settings_set_enable_webgl(settings, FALSE);
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    keep_view_on_bundle(view_, *this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
    // Ahead of WebKit's own handlers, which still run: the page keeps its drag events.
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    page_out_.watch(view_);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, "Olvam");
    set_window_icons(window_);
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

} // namespace brackwen::shell
