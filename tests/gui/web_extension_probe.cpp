// Compiled with the include folders of the web process's extension
// (brackwen-web): what it includes compiles, the rooms above platform do not.
#if CASE == 0
#include "bridge_output.hpp"
#include "core/unique_fd.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#elif CASE == 1
#include "storage/host_store.hpp" // the web process carries bytes, never the host library
#elif CASE == 2
#include "commands/router.hpp"
#endif

int main() { return 0; }
