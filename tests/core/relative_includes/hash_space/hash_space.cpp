// A blank may follow #.
# include "../storage/sqlite.hpp"
