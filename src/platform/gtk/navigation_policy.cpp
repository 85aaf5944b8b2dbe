/*
 * Hooks the view's "decide-policy" and "create" signals with the shell as user data. Any request
 * for a new window is passed to the shell as a URI and then refused. A navigation to a URI that is
 * not in the bundle is ignored. Everything else is left to WebKit.
 */
#include "platform/gtk/navigation_policy.hpp"

#include "platform/gtk/bundle_scheme.hpp"
#include "platform/gtk/gtk_shell.hpp"

namespace brackwen::shell {

namespace {

// Maps a missing URI to "" so that building the shell's std::string never reads a null pointer.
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
        // A request with no URI is refused the same way as one outside the bundle.
        if (!uri || !is_bundle_uri(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // FALSE lets WebKit's default handler decide responses and navigations within the bundle.
    return FALSE;
}

// window.open() may ask for a view without a policy decision first; it gets none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    static_cast<GtkShell*>(self)->on_new_window_request(uri_of(action));
    // Returning null means WebKit creates no view.
    return nullptr;
}

} // namespace

void keep_view_on_bundle(WebKitWebView* view, GtkShell& shell) {
    // The shell's address is kept with no disconnect, so the shell must outlive these signals.
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &shell);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &shell);
}

} // namespace brackwen::shell
