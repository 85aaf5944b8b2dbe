#pragma once

#include "core/error.hpp"

#include <string>

namespace brackwen::testing {

// The whole chain of the Error that `f` throws, or "no failure".
std::string failure(auto&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.full_chain();
    }
    return "no failure";
}

} // namespace brackwen::testing
