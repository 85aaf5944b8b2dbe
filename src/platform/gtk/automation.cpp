/*
 * Lets WebDriver sessions drive the shell's existing window. allow_automation turns automation on
 * for the context. For each session that starts, it names the application for the driver's browser
 * match and answers the session's view request with the main window's view instead of a new one.
 */
#include "platform/gtk/automation.hpp"

#include "platform/gtk/gtk_shell.hpp"

namespace brackwen::shell {

namespace {

// The driver matches its "browserName" capability to this name.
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

} // namespace

void allow_automation(WebKitWebContext* context, GtkShell& shell) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    // The shell is kept as a raw pointer in both handlers, so it must outlive the context.
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
}

} // namespace brackwen::shell
