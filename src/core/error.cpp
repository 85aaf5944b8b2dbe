/*
 * Keeps an Error's context as a chain of messages, outermost first: wrap copies a chain behind a
 * new outer message and keeps its kind, and as_error, os_error and errno_error build one from a
 * caught exception or an errno value.
 */
#include "core/error.hpp"

#include <cstring>

namespace brackwen {

Error::Error(std::string message, ErrorKind kind) : chain_{std::move(message)}, kind_(kind) {}

Error Error::wrap(std::string outer) const {
    Error e(std::move(outer), kind_);
    // The cause's messages follow the new one, so "read" wrapping "denied" gives full_chain "read:
    // denied".
    e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
    return e;
}

std::string Error::full_chain() const {
    std::string out;
    for (const auto& m : chain_) {
        if (!out.empty()) out += ": ";
        out += m;
    }
    return out;
}

Error as_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e;
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("Unknown error");
    }
}

Error os_error(int code) { return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"); }

Error errno_error(std::string_view outer, int err) { return Error(std::strerror(err)).wrap(std::string(outer)); }

} // namespace brackwen
