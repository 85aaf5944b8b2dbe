// Each include below climbs out of its folder and must be refused.
#include "../../storage/sqlite.hpp"
  #  include <platform/../storage/host_store.hpp>
#include_next "../commands/router.hpp"
