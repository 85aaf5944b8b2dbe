#pragma once

#include "platform/runtime.hpp"
#include "platform/shell.hpp"

namespace brackwen {

inline constexpr std::string_view app_version = "1.0.0";
inline constexpr std::string_view app_identifier = "com.tarnfield.client";
inline constexpr std::string_view main_window_label = "main";

// The application handle that commands receive: the shell around us and the runtime's threads.
class App {
public:
    App(shell::Shell& shell, Runtime& runtime) : shell_(shell), runtime_(runtime) {}

    shell::Shell& shell() { return shell_; }
    Runtime& runtime() { return runtime_; }
    shell::StateRegistry& states() { return shell_.states(); }

private:
    shell::Shell& shell_;
    Runtime& runtime_;
};

} // namespace brackwen
