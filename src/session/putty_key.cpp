/*
 * Throws Error for every key text and passphrase; no key is ever returned.
 */
#include "session/putty_key.hpp"

#include "error.hpp"

namespace brackwen::session {

ssh_key load_putty_key(const std::string&, const std::optional<std::string>&) {
    throw Error("PuTTY key files are not supported yet");
}

} // namespace brackwen::session
