#include "lib.hpp"

#include "desktop_launch.hpp"
#include "profile_import.hpp"
#include "session_tools.hpp"
#include "startup.hpp"

namespace brackwen {

void manage_initial_states(shell::StateRegistry& states) {
    states.manage(std::make_shared<DesktopLaunchQueue>());
    states.manage(std::make_shared<ProfileImportState>());
    states.manage(std::make_shared<SessionToolsState>());
    states.manage(std::make_shared<StartupState>());
}

void setup(App& app, const std::vector<std::string>& /*args*/) {
    // Before the window shows, so the interface's first question finds a status.
    init_startup_state(app);
    if (!app.shell().window_exists(main_window_label)) return;
    // The interface draws its own title bar and window buttons.
    app.shell().set_decorations(main_window_label, false);
}

} // namespace brackwen
