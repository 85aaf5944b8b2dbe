// A bracket that a CMake list would close hides nothing after it.
const char close_bracket = ']';
#include "../storage/sqlite.hpp"
