#pragma once

// The program's icon, drawn rather than loaded so it needs no file beside
// the program: a rounded dark square with a prompt, in the interface's accent.

#include <gtk/gtk.h>

namespace brackwen::shell {

// The icon in every size a desktop asks for, on `window` and as the default.
void set_window_icons(GtkWindow* window);

} // namespace brackwen::shell
