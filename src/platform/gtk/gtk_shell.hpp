#pragma once

// The window shell on GTK 3 and WebKitGTK: the window "main" with the
// interface bundle served under our own secure scheme, and the bridge that
// carries command calls in and answers, channel messages and events out.
// Its parts live beside it, a file each: the window's construction
// (main_window.cpp), calls from the page and what goes back
// (page_calls.cpp), window operations (window_ops.cpp), dialogs
// (dialogs.cpp) and desktop drops (desktop_drop.cpp); the page's output
// queue is a class of its own (PageOutput).

#include "core/call_json.hpp"
#include "platform/gtk/bundle_scheme.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/page_output.hpp"
#include "platform/shell.hpp"

#include <nlohmann/json.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brackwen::shell {

class GtkShell : public Shell {
public:
    GtkShell();
    ~GtkShell() override;

    // After gtk_init: the hidden window "main" with its web view loading index.html.
    void create_main_window();
    // Where the page's command calls go; see CommandHandler.
    void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }
    // Told of every new window the page asks for (no window ever opens): the
    // address as WebKit reports it. Main thread.
    void set_new_window_handler(std::function<void(std::string uri)> handler) { new_window_ = std::move(handler); }
    void on_new_window_request(std::string uri) {
        if (new_window_) new_window_(std::move(uri));
    }

    void emit(std::string_view event, std::string payload_json, std::string_view window) override;
    void send_channel(std::string_view window, std::uint32_t channel, std::string message_json) override;
    void send_channel_data(std::string_view window, std::uint32_t channel, std::span<const std::uint8_t> bytes) override;
    std::uint64_t channel_backlog(std::string_view window, std::uint32_t channel) const override;

    bool window_exists(std::string_view window) override;
    std::optional<bool> is_visible(std::string_view window) override;
    bool show(std::string_view window) override;
    bool focus(std::string_view window) override;
    bool unminimize(std::string_view window) override;
    bool set_decorations(std::string_view window, bool on) override;
    std::optional<std::string> file_dialog(const FileDialog& dialog) override;
    std::optional<std::vector<std::string>> file_dialog_multiple(const FileDialog& dialog) override;

    GtkWindow* window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }
    WebKitUserContentManager* content_manager() const { return content_manager_; }

    // As the window's own close: the window goes, and gtk_main returns. Main thread.
    void close_main_window();
    // After gtk_main has returned: calls waiting for the main thread are
    // answered, later ones fail at once.
    void main_loop_ended();

    // A page message of the bridge: a call {"id", "cmd", "args"}, or a part of a long one.
    void on_page_value(JSCValue* value);

private:
    struct DialogRequest {
        std::string title;
        bool multiple = false;
        bool directory = false;
        bool save = false;
        bool keep_uris = false; // a non-local choice comes back as its URI
        std::optional<std::string> default_name;
        std::optional<std::string> default_path;
        std::vector<FileFilter> filters;
    };
    using DialogDone = std::function<void(std::vector<std::string>)>;
    struct PendingDialog;

    template <class F>
    auto on_main(F f) -> decltype(f());

    void on_page_call(CallJson parsed);
    void answer(std::uint64_t id, bool ok, std::string value_json);
    // Takes the page's calls from the bridge world.
    void listen_to_page();
    // "plugin:window|..." and "plugin:dialog|..." calls; the window exists.
    void window_operation(std::uint64_t id, const std::string& op, const nlohmann::json& args);
    void dialog_operation(std::uint64_t id, const std::string& op, const nlohmann::json& args);
    // Shown and opaque: the window is mapped early, see-through until revealed.
    void reveal();
    bool revealed() const;
    void open_dialog(const DialogRequest& request, DialogDone done);

    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                             gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer self);
    void forget_drag();

    std::thread::id main_thread_;
    std::mutex main_mutex_;
    bool main_ended_ = false;
    CommandHandler handler_;
    std::function<void(std::string)> new_window_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GObjectPtr<WebKitWebContext> context_;
    WebKitUserContentManager* content_manager_ = nullptr; // the view's
    bool fullscreen_ = false;

    // The button held on the page now, for moving the frameless window (none once released).
    struct {
        int button = 0;
        int x_root = 0, y_root = 0;
        guint32 time = 0;
    } press_;

    // The uri-list of the desktop drag now over the view (WebKit asks for it
    // as the drag enters); the context is held, so no later drag reuses its address.
    GObjectPtr<GdkDragContext> drag_context_;
    std::string drag_uris_;

    PageOutput page_out_;
    // The parts of a long call read so far.
    std::optional<CallJsonPieces> call_pieces_;
};

// Says why the program cannot start in a plain message window, for a
// refusal before the main window exists; returns once it is closed. After
// gtk_init.
void show_refusal(const std::string& title, const std::string& reason);

} // namespace brackwen::shell
