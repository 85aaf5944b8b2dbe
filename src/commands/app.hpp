#pragma once

#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "platform/state_registry.hpp"

namespace brackwen {

inline constexpr std::string_view app_version = "1.0.0";

// The application handle that commands receive: the shell around us, the
// runtime's threads and the managed states.
class App {
public:
    App(shell::Shell& shell, Runtime& runtime) : shell_(shell), runtime_(runtime) {}

    shell::Shell& shell() { return shell_; }
    Runtime& runtime() { return runtime_; }
    shell::StateRegistry& states() { return states_; }

private:
    shell::Shell& shell_;
    Runtime& runtime_;
    shell::StateRegistry states_;
};

} // namespace brackwen
