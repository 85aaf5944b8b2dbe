// The window operations: those the page of "main" may call, and the back
// end's steps, which run on the main thread whatever thread asks.

#include "platform/gtk/gtk_shell.hpp"

#include "core/error.hpp"
#include "platform/gtk/page_bridge.hpp"
#include "platform/runtime.hpp"

#include <algorithm>
#include <future>
#include <memory>

namespace brackwen::shell {

namespace {

// The operations the page of "main" may call besides commands; other windows get none.
constexpr std::string_view window_ops[] = {"close",   "minimize", "toggle_maximize", "start_dragging", "show",
                                           "set_focus", "is_fullscreen", "set_fullscreen", "is_maximized"};

} // namespace

void GtkShell::window_operation(std::uint64_t id, const std::string& cmd, const nlohmann::json& args) {
    auto fail = [&](const std::string& text) { answer(id, false, json_text(text)); };
    auto done = [&](nlohmann::json value = nullptr) { answer(id, true, value.dump()); };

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

// The page asks for a move across the bridge; when it arrives after a quick
// click's release, a move begun then would leave the window following the pointer.
gboolean GtkShell::on_button_release(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    if (static_cast<int>(event->button) == s->press_.button) s->press_.button = 0;
    return FALSE;
}

gboolean GtkShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    static_cast<GtkShell*>(self)->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

// ---- the back end's window steps ----

template <class F>
auto GtkShell::on_main(F f) -> decltype(f()) {
    if (std::this_thread::get_id() == main_thread_) return f();
    // The main thread never waits on other threads, so waiting for it here is safe.
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    {
        // Once the loop has ended nothing would run the task: fail instead of waiting for good.
        std::lock_guard lock(main_mutex_);
        if (main_ended_) throw Error("The window is closed");
        Runtime::post_main([task] { (*task)(); });
    }
    return result.get();
}

void GtkShell::close_main_window() {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    else gtk_main_quit();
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

} // namespace brackwen::shell
