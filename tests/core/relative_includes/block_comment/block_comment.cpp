// A comment before the directive, or inside it, leaves it a directive.
/* c */ #include "../storage/sqlite.hpp"
/* a comment
   over two lines */ #include "../storage/vault.hpp"
#/* c */include "../storage/host_store.hpp"
