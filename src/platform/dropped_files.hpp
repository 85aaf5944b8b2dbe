#pragma once

// Files dropped on the window from the desktop arrive as a text/uri-list
// (RFC 2483). What the page may act on is a local path it can name exactly:
// a file:// URI of this machine whose decoded bytes are UTF-8. Anything else
// is refused by its readable form, never guessed at, so an upload never
// touches another file than the one dropped.

#include <string>
#include <string_view>
#include <vector>

namespace brackwen::shell {

struct DroppedFiles {
    std::vector<std::string> paths;   // absolute local paths, in the order dropped
    std::vector<std::string> refused; // readable forms of the URIs left out
};

DroppedFiles dropped_files(std::string_view uri_list);

// The page's event payload: {"paths":[...],"refused":[...],"x":X,"y":Y},
// the point in the view's own pixels.
std::string drop_event_payload(const DroppedFiles& files, int x, int y);

} // namespace brackwen::shell
