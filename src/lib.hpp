#pragma once

#include "app.hpp"

#include <string>
#include <vector>

namespace brackwen {

// Registers the four states every command may ask for, in start-up order.
void manage_initial_states(shell::StateRegistry& states);

// What runs once the event loop is ready and the windows exist.
void setup(App& app, const std::vector<std::string>& args);

} // namespace brackwen
