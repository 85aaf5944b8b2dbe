// Blanks may follow the digraph of #.
%:  include "../storage/sqlite.hpp"
