// Compiled by the tests, never linked: case 0 must compile and case 1, a
// reader asking for a column the list does not have, must not.

#include "storage/sqlite.hpp"

namespace brackwen::storage::sql {

constexpr Columns columns({{"id"}, {"has_password", "encrypted_password IS NOT NULL"}});
static_assert(columns["id"] == 0 && columns["has_password"] == 1);

#if CASE == 1
constexpr int missing = columns["password"];
#endif

} // namespace brackwen::storage::sql
