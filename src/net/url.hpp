#pragma once

// The parts of an http(s) URL after its scheme, split the way the online
// clients split them. Each client passes its own failure texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::net {

struct UrlTexts {
    std::string_view bad_characters; // a CR, LF or space anywhere after the scheme
    std::string_view missing_host;   // nothing before the first '/'
    std::string_view userinfo;       // an '@' in the authority
};

struct UrlRest {
    std::string_view authority;
    std::optional<std::string_view> path; // from the first '/' on, query and fragment included
};

// `rest` is the URL after "https://" or "http://".
UrlRest split_url_rest(std::string_view rest, const UrlTexts& texts);

struct HostPort {
    std::string host; // as written
    std::optional<std::uint16_t> port;
};

// A single ':' splits host and port; with two or more (an IPv6 literal)
// the authority is the host. With `brackets`, an authority that starts
// with a bracketed literal keeps the brackets in the host and may carry a
// port after them. A bad port throws Error(bad_port) with the number's
// reason below it.
HostPort split_host_port(std::string_view authority, bool brackets, std::string_view bad_port);

} // namespace brackwen::net
