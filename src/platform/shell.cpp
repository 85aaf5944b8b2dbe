/*
 * Builds the error text for a call naming no command.
 */
#include "platform/shell.hpp"

namespace brackwen::shell {

std::string command_not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

} // namespace brackwen::shell
