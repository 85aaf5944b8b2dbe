#pragma once

#include "core/record_decl.hpp"

#include <string>

namespace brackwen::testing {

// The reader's failure text for `text` read as T, or "<read>" when it reads.
template <class T>
std::string read_error(const std::string& text) {
    try {
        json::read<T>(json::Value::parse(text));
    } catch (const json::ReadError& e) {
        return e.what();
    }
    return "<read>";
}

} // namespace brackwen::testing
