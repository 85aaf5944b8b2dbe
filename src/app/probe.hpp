#pragma once

// Test builds only: lets the GUI tests drive and observe the page. Never
// compiled into the release program.

#include "platform/gtk/gtk_shell.hpp"
#include "commands/router.hpp"

namespace brackwen::probe {

// `probe_channel` {count, onEvent}: sends 1..count on the channel, then answers count.
void add_commands(CommandTable& table);

// Reads BRACKWEN_PROBE_SCRIPT (run in the page once loaded) and BRACKWEN_PROBE_SCREENSHOT
// (where the page's "screenshot" message writes the window's picture); reports on stdout.
void install(shell::GtkShell& shell);

} // namespace brackwen::probe
