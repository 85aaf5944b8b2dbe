/*
 * Builds the ssh-auth-prompt JSON object by hand: the prompt's id key first, then the request's
 * fields.
 */
#include "ssh/ssh_records.hpp"

namespace brackwen {

std::string write_auth_prompt(const std::string& id, const SshAuthPromptRequest& request) {
    std::string out = "{";
    bool first = true;
    detail::append_key(out, "id", first);
    json::append_string(out, id);
    append_fields(out, request, first);
    out += '}';
    return out;
}

} // namespace brackwen
