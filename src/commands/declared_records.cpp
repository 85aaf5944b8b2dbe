#include "commands/declared_records.hpp"

namespace brackwen {
namespace {

template <class... R>
constexpr bool all_checked(std::tuple<R...>*) {
    return (check_record<R>() && ...);
}
// Records only the interface reads are held to their declaration here too.
static_assert(all_checked(static_cast<DeclaredRecords*>(nullptr)));
static_assert(all_checked(static_cast<std::tuple<StatusEvent, DataEvent, RouteEvent>*>(nullptr)));

} // namespace
} // namespace brackwen
