#pragma once

// The interface bundle under our own secure scheme, with the content
// security policy as a response header.

#include <webkit2/webkit2.h>

#include <string_view>

namespace brackwen::shell {

inline constexpr std::string_view bundle_scheme = "brackwen-ui";
inline constexpr std::string_view bundle_origin = "brackwen-ui://localhost";

// A page of our own bundle: the origin and then a path.
bool is_bundle_uri(std::string_view uri);

// Serves `bundle_scheme` in `context`, marked secure.
void register_bundle_scheme(WebKitWebContext* context);

} // namespace brackwen::shell
