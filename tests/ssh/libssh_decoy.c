/* A library whose name begins like libssh's, preloaded by the tests ahead of
   the real one: it reads nothing, and says when it is loaded. */
#include <unistd.h>

__attribute__((constructor)) static void announce(void) {
    static const char text[] = "libssh decoy loaded\n";
    (void)!write(2, text, sizeof text - 1);
}

int libssh_decoy_version(void) { return 0; }
