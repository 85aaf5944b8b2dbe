// The digraph of # starts a directive too.
%:include "../storage/sqlite.hpp"
