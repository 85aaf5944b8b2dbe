// Semicolons and backslashes neither hide a line nor shift the count.
const char* pair = "a;b"; int n;
#include "../storage/sqlite.hpp"
const char* ends_in_backslash = "\\";
#include "../storage/vault.hpp"
const char* escaped = "\\;\\\\;";
#include "../storage/host_store.hpp"
