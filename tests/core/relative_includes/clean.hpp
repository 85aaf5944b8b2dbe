// Nothing here climbs: a name holding dots is not a folder above.
#include "storage/sqlite.hpp"
#include "core/..hidden.hpp"
#include <x...hpp>
// #include "../in/a/comment.hpp" is text, not an include.
