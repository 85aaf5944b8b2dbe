// The file dialogs: the page's open and save (an export the shell writes),
// and the back end's own, asked from the pool and answered on the main
// thread; and the message window of a refused start.

#include "platform/gtk/gtk_shell.hpp"

#include "core/error.hpp"
#include "core/local_file.hpp"
#include "platform/gtk/dialog_presets.hpp"
#include "platform/gtk/page_bridge.hpp"
#include "platform/local_names.hpp"
#include "platform/runtime.hpp"

#include <filesystem>
#include <future>
#include <memory>

namespace brackwen::shell {

namespace {

// Builds the page's answer value: "null" for no choice, the first path as one JSON string for a
// single dialog, or an array of all paths. For example, /a and /b give "/a" when single and
// ["/a","/b"] when multiple.
std::string dialog_path_json(const std::vector<std::string>& paths, bool multiple) {
    if (paths.empty()) return "null";
    if (!multiple) return json_text(paths.front());
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : paths) list.push_back(p);
    return json_text(list);
}

// Staged beside the target and renamed over it, so a failed write never
// leaves a half-written file where the user asked for one.
void write_file_replacing(const std::string& path, const std::string& text) {
    // The rethrown message names the path before the staging error's own text, e.g. "Cannot write
    // /tmp/x.txt: …", so the page's failed answer shows which file it was.
    try {
        write_staged_file(path, text, 0644);
    } catch (const Error& e) {
        throw Error("Cannot write " + path + ": " + e.message());
    }
}

// Only local paths: a chosen non-local location is treated as no choice.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    // GTK leaves out choices it cannot give as local filenames, so a pick of only non-local
    // locations comes back empty and callers read it as cancelled.
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* l = files; l; l = l->next) {
        paths.emplace_back(static_cast<char*>(l->data));
        // Each name is a GLib string owned by the list: it is copied into the vector and then
        // freed, and the list cells are freed after the loop.
        g_free(l->data);
    }
    g_slist_free(files);
    return paths;
}

// Local choices as paths, others as their URIs.
std::vector<std::string> chosen_paths_or_uris(GtkFileChooser* chooser) {
    std::vector<std::string> choices;
    GSList* uris = gtk_file_chooser_get_uris(chooser);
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
    return choices;
}

} // namespace

// Heap state of one shown dialog: the callback to answer and whether choices come back as
// paths-or-URIs. The response handler reads it and frees it.
struct GtkShell::PendingDialog {
    DialogDone done;
    bool keep_uris;
};

void GtkShell::dialog_operation(std::uint64_t id, const std::string& cmd, const nlohmann::json& args) {
    // Answers the call as failed, with the text as a JSON string.
    auto fail = [&](const std::string& text) { answer(id, false, json_text(text)); };

    if (cmd == "plugin:dialog|open") {
        DialogRequest req;
        auto text = [&](const char* key) -> std::optional<std::string> {
            auto it = args.find(key);
            if (it == args.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        req.title = text("title").value_or("Open");
        req.default_path = text("defaultPath");
        // value() gives the default when the key is absent but throws when it holds a non-boolean,
        // which leaves this method before any dialog opens.
        req.multiple = args.value("multiple", false);
        req.directory = args.value("directory", false);
        if (auto it = args.find("filters"); it != args.end() && it->is_array())
            for (const auto& f : *it) {
                if (!f.is_object()) continue;
                // A filter without a name gets an empty one. Non-string extensions are skipped,
                // and an object with no extension list still adds a filter with no patterns.
                FileFilter filter{f.value("name", std::string()), {}};
                if (auto e = f.find("extensions"); e != f.end() && e->is_array())
                    for (const auto& x : *e)
                        if (x.is_string()) filter.extensions.push_back(x.get<std::string>());
                req.filters.push_back(std::move(filter));
            }
        // Copied out of req, which is local, so the callback still has it when the dialog answers.
        bool multiple = req.multiple;
        // The pick goes to the page as text: one it cannot name exactly is refused whole.
        auto hand_over = [this, id, multiple](const std::vector<std::string>& paths) {
            // When refused_pick yields a message, the whole call fails with that text and no path
            // reaches the page.
            if (auto refused = refused_pick(paths)) return answer(id, false, json_text(*refused));
            answer(id, true, dialog_path_json(paths, multiple));
        };
        // A preset pick skips the chooser but still passes the same refusal check.
        if (auto paths = preset_open_paths()) return hand_over(*paths);
        open_dialog(req, hand_over);
        return;
    }

    if (cmd == "plugin:dialog|save") {
        // A page export (buffer log, recording): the user picks the place, we write the text.
        auto name_it = args.find("defaultName");
        auto text_it = args.find("text");
        if (name_it == args.end() || !name_it->is_string() || text_it == args.end() || !text_it->is_string())
            return fail("Invalid arguments for " + cmd);
        // Only the last component is kept, so "../logs/out.txt" gives "out.txt". "logs/" gives ""
        // and ".." gives "..", and both are replaced on the next line.
        std::string name = std::filesystem::path(name_it->get<std::string>()).filename().string();
        if (name.empty() || name == "." || name == "..") name = "export.txt";
        // Shared, so copying the callback into the dialog's handler does not copy the export text.
        auto text = std::make_shared<std::string>(text_it->get<std::string>());
        auto write = [this, id, text](const std::vector<std::string>& paths) {
            // No paths means cancelled: the call succeeds with null and nothing is written.
            if (paths.empty()) return answer(id, true, "null");
            try {
                write_file_replacing(paths.front(), *text);
                answer(id, true, json_text(paths.front()));
            } catch (const std::exception& e) {
                answer(id, false, json_text(std::string(e.what())));
            }
        };
        // With a preset folder the text is written straight to folder/name without asking.
        if (auto folder = preset_save_folder()) return write({(*folder / name).string()});
        DialogRequest req;
        req.title = "Save";
        req.save = true;
        req.default_name = name;
        open_dialog(req, write);
        return;
    }

    // Any other dialog command is answered as not found.
    fail(command_not_found_text(cmd));
}

void GtkShell::open_dialog(const DialogRequest& req, DialogDone done) {
    // Save outranks directory, so a request with both opens a save chooser.
    GtkFileChooserAction action = req.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : req.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(req.title.c_str(), window_, action, req.save ? "_Save" : "_Open", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // Multiple selection applies only to opening; a save picks one target.
    gtk_file_chooser_set_select_multiple(chooser, req.multiple && !req.save);
    if (req.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (req.default_name) gtk_file_chooser_set_current_name(chooser, req.default_name->c_str());
    if (req.default_path) gtk_file_chooser_set_current_folder(chooser, req.default_path->c_str());
    for (const auto& f : req.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Each extension becomes a glob, e.g. "txt" gives "*.txt"; a filter with several
        // extensions matches any of them.
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter); // takes the floating reference
    }
    // Lets the chooser offer non-local locations, whose choices come back as URIs.
    if (req.keep_uris) gtk_file_chooser_set_local_only(chooser, FALSE);
    // The dialog holds itself until its answer, which drops it.
    auto* pending = new PendingDialog{std::move(done), req.keep_uris};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         GObjectPtr<GtkNativeDialog> held(d);
                         std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
                         std::vector<std::string> choices;
                         // Only an accepted response yields choices. Cancelling or closing the
                         // dialog hands done an empty list, which each caller reads as no choice.
                         if (response == GTK_RESPONSE_ACCEPT)
                             choices = pending->keep_uris ? chosen_paths_or_uris(GTK_FILE_CHOOSER(d))
                                                          : chosen_paths(GTK_FILE_CHOOSER(d));
                         // done runs on the main thread inside the response signal; pending and
                         // the dialog's reference are released when this handler returns.
                         pending->done(std::move(choices));
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::optional<std::string> GtkShell::file_dialog(const FileDialog& dialog) {
    // Asks for a single-choice copy of the request and answers with the first of the returned
    // choices.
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
    // The back end gets non-local choices too, as URIs, unlike the page's open dialog.
    req.keep_uris = true;
    req.default_name = dialog.default_name;
    req.filters = dialog.filters;
    // A queued answer comes before the presets and may itself be a cancel, shown as an inner
    // nullopt.
    if (auto queued = queued_dialog_answer()) return std::move(*queued);
    if (dialog.save) {
        if (auto folder = preset_save_folder())
            return std::vector<std::string>{
                (*folder / std::filesystem::path(dialog.default_name.value_or("saved")).filename()).string()};
    } else if (auto paths = preset_open_paths()) {
        // An empty preset list means cancelled; a single dialog keeps just the first path.
        if (paths->empty()) return std::nullopt;
        if (!dialog.multiple) paths->resize(1);
        return paths;
    }
    if (std::this_thread::get_id() == main_thread_) {
        // On the event loop a blocking dialog would freeze it; commands call this from the pool.
        return std::nullopt;
    }
    // Shared by the posted task and the dialog callback, which may set it after this frame has
    // moved on to waiting.
    auto promise = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
    auto result = promise->get_future();
    Runtime::post_main([this, req, promise] {
        // With the window gone no dialog can open, so the task answers cancelled and the waiting
        // thread does not block forever.
        if (!window_) {
            promise->set_value(std::nullopt);
            return;
        }
        open_dialog(req, [promise](std::vector<std::string> choices) {
            // An empty choice list becomes nullopt, the same as a cancel.
            promise->set_value(choices.empty() ? std::nullopt
                                               : std::optional<std::vector<std::string>>(std::move(choices)));
        });
    });
    // Blocks the calling pool thread until the main loop runs the task and the user answers.
    return result.get();
}

// The dialog has no parent window; gtk_dialog_run blocks in its own loop until the user closes it,
// and the widget is destroyed afterwards.
void show_refusal(const std::string& title, const std::string& reason) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Brackwen");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

} // namespace brackwen::shell
