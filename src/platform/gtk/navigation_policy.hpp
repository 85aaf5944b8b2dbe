#pragma once

// The view stays on our own bundle: navigation elsewhere is refused, and a
// new window is never opened but reported to the shell, which decides what
// (a release page, say) the desktop opens instead.

#include <webkit2/webkit2.h>

namespace brackwen::shell {

class GtkShell;

void keep_view_on_bundle(WebKitWebView* view, GtkShell& shell);

} // namespace brackwen::shell
