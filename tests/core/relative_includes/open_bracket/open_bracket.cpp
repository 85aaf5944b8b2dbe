// A bracket that a CMake list would open hides nothing after it.
const char open_bracket = '[';
#include "../storage/sqlite.hpp"
