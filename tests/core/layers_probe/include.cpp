// Compiled with one room's view of src/ (build/layers/ROOM): a room sees
// itself and the rooms below it, so case 0 compiles and the others must not.
#if CASE == 0
#include "storage/proxy_jump.hpp" // session builds on storage
#elif CASE == 1
#include "transfer/remote_path.hpp" // session must not reach up into transfer
#elif CASE == 2
#include "platform/paths.hpp" // core is the bottom
#elif CASE == 3
#include "commands/router.hpp" // no subsystem knows the router
#elif CASE == 4
#include "storage/host_store.hpp" // the window shell (platform/gtk) carries text, not the host library
#elif CASE == 5
#include "storage/connection_profile.hpp" // ssh takes its own endpoints; its callers convert saved hosts
#endif

int main() { return 0; }
