#pragma once

#include "router.hpp"

namespace brackwen {

// Registration of each group's commands into the table.
void register_app_commands(CommandTable& table);
void register_host_commands(CommandTable& table); // host_commands.cpp

} // namespace brackwen
