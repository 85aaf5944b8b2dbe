/*
 * Splits the URL text after its scheme into authority and path, then the authority into host and
 * optional port, throwing Error with the caller's texts for each kind of bad input.
 */
#include "net/url.hpp"

#include "core/error.hpp"
#include "net/http.hpp"

namespace brackwen::net {

UrlRest split_url_rest(std::string_view rest, const UrlTexts& texts) {
    // A CR, LF or space anywhere could break the request line, so the text is refused before
    // splitting.
    if (rest.find_first_of("\r\n ") != std::string_view::npos) throw Error(std::string(texts.bad_characters));
    auto slash = rest.find('/');
    UrlRest out;
    out.authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) out.path = rest.substr(slash);
    if (out.authority.empty()) throw Error(std::string(texts.missing_host));
    if (out.authority.find('@') != std::string_view::npos) throw Error(std::string(texts.userinfo));
    return out;
}

HostPort split_host_port(std::string_view authority, bool brackets, std::string_view bad_port) {
    auto port = [&](std::string_view text) {
        try {
            return static_cast<std::uint16_t>(parse_unsigned(text, 10, 65535));
        } catch (const Error& e) {
            throw e.wrap(std::string(bad_port));
        }
    };
    // Holds the first ']' only when brackets apply and the text starts with '['; "[::1]:80" gives
    // host "[::1]" and port 80.
    auto bracket = brackets && authority.starts_with('[') ? authority.find(']') : std::string_view::npos;
    if (bracket != std::string_view::npos && (bracket + 1 == authority.size() || authority[bracket + 1] == ':')) {
        HostPort out{std::string(authority.substr(0, bracket + 1)), std::nullopt};
        if (bracket + 1 < authority.size()) out.port = port(authority.substr(bracket + 2));
        return out;
    }
    auto last = authority.rfind(':');
    // Two or more colons mean an unbracketed IPv6 literal with no port, so "::1" stays whole.
    if (last == std::string_view::npos || authority.substr(0, last).find(':') != std::string_view::npos)
        return {std::string(authority), std::nullopt};
    return {std::string(authority.substr(0, last)), port(authority.substr(last + 1))};
}

} // namespace brackwen::net
