// Files dropped from another program. Our own page's drags have a source
// widget here and stay the page's; a desktop drag carries its files as a
// uri-list, which WebKit keeps from the page, so the shell reads it and
// hands the files over with the drop point.

#include "platform/gtk/gtk_shell.hpp"

#include "platform/dropped_files.hpp"

namespace brackwen::shell {

void GtkShell::on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                            gpointer self) {
    if (gtk_drag_get_source_widget(context) != nullptr || data == nullptr) return;
    gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
    bool uris = g_strcmp0(target, "text/uri-list") == 0;
    g_free(target);
    if (!uris || gtk_selection_data_get_length(data) < 0) return;
    auto* s = static_cast<GtkShell*>(self);
    if (s->drag_context_.get() != context) {
        s->forget_drag();
        s->drag_context_.reset(GDK_DRAG_CONTEXT(g_object_ref(context)));
    }
    s->drag_uris_.assign(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                         static_cast<std::size_t>(gtk_selection_data_get_length(data)));
}

gboolean GtkShell::on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    if (context == s->drag_context_.get() && !s->drag_uris_.empty()) {
        auto files = dropped_files(s->drag_uris_);
        if (!files.paths.empty() || !files.refused.empty())
            s->emit("brackwen://drag-drop", drop_event_payload(files, x, y), main_window_label);
    }
    s->forget_drag();
    return FALSE; // WebKit finishes the drop; the page refuses its default action
}

void GtkShell::forget_drag() {
    drag_context_.reset();
    drag_uris_.clear();
}

} // namespace brackwen::shell
