/*
 * Hands out the host store, throwing Error while AppState holds none.
 */
#include "commands/app_state.hpp"

#include "core/error.hpp"

namespace brackwen {

std::shared_ptr<storage::HostStore> AppState::require_store() const {
    if (!store) throw Error("Host library is not available");
    return store;
}

} // namespace brackwen
