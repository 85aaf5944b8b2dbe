// Blanks may follow #.
#  include "../storage/sqlite.hpp"
