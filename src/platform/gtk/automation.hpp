#pragma once

// Test build only (brackwen-automation): WebKitWebDriver may drive the main
// window, so end-to-end tests use the same page, bridge and policy a user
// sees. Automation lets any local process drive the interface: a release
// program never links this.

#include <webkit2/webkit2.h>

namespace brackwen::shell {

class GtkShell;

// Lets the driver's sessions in; each one gets the main window's view.
void allow_automation(WebKitWebContext* context, GtkShell& shell);

} // namespace brackwen::shell
