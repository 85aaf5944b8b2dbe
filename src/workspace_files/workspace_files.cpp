/*
 * Guards workspace documents where they meet the file system. It checks a document's size cap,
 * JSON and envelope, turns a user's workspace name into a file name, and reads and writes the file
 * itself. check_workspace_document and read_workspace_file both use workspace_max_bytes, and every
 * failure reaches the caller as an Error carrying text meant for the user.
 */
#include "workspace_files/workspace_files.hpp"

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/local_file.hpp"
#include "core/text.hpp"

#include <cstring>

namespace brackwen::workspace_files {

namespace {

// Turns an errno value left by a failed look, open or read into an Error with the system's text
// for it.
[[noreturn]] void fail_with(int error) { throw Error(std::strerror(error)); }

} // namespace

void check_workspace_document(std::string_view document) {
    if (document.size() > workspace_max_bytes) throw Error(std::string(too_large_message));
    json::Value root;
    try {
        root = json::parse_bounded(document);
        if (root.is_discarded()) root = json::Value::parse(document); // for the reader's own message
    } catch (const json::ReadError& e) {
        throw Error(e.what());
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
    auto format = root.is_object() ? root.find("format") : root.end();
    auto version = root.is_object() ? root.find("version") : root.end();
    // The version must be stored as a JSON integer equal to 1, so a float 1.0 fails the type test
    // before the comparison is reached.
    bool ok = root.is_object() && format != root.end() && *format == "brackwen.workspace" && version != root.end() &&
              (version->is_number_unsigned() || version->is_number_integer()) && *version == 1;
    if (!ok) throw Error("Unsupported Brackwen workspace format or version");
}

std::string sanitize_workspace_name(std::string_view name) {
    std::string slug;
    for (char c : name) {
        // The cap counts output bytes, and bytes outside the accepted sets are dropped without
        // counting. An 80-letter name stops at 60 characters, and trimming may shorten it further.
        if (slug.size() == 60) break;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') slug += c;
        else if (c >= 'A' && c <= 'Z') slug += static_cast<char>(c - 'A' + 'a');
        else if (c == ' ') slug += '-';
    }
    // Example: "  My Work! " builds "--my-work-", with spaces turned to '-' and '!' dropped, and
    // the edge trim leaves "my-work".
    auto edge = [](char c) { return c == '-' || c == '_'; };
    std::size_t begin = 0, end = slug.size();
    while (begin < end && edge(slug[begin])) ++begin;
    while (end > begin && edge(slug[end - 1])) --end;
    return slug.substr(begin, end - begin);
}

std::string workspace_file_name(std::string_view name) {
    auto slug = sanitize_workspace_name(name);
    if (slug.empty()) return std::string(default_file_name);
    return "brackwen-" + slug + ".json";
}

void write_workspace_file(const std::filesystem::path& path, std::string_view text) {
    write_staged_file(path.string(), text, 0644);
}

std::string read_workspace_file(const std::filesystem::path& path) {
    // Looked at first: a FIFO or device could block the read for good.
    std::string bytes;
    auto read = read_capped(path, bytes, {.cap = workspace_max_bytes, .look_first = true});
    // The look, open and read stops carry an errno in read.error, while the size and file-kind
    // stops get fixed text for the user.
    switch (read.stop) {
    case ReadStop::done: break;
    case ReadStop::not_regular:
    case ReadStop::too_large: throw Error("Choose a regular workspace JSON file under 256 KiB");
    case ReadStop::read_past_cap: throw Error(std::string(too_large_message));
    case ReadStop::look:
    case ReadStop::open:
    case ReadStop::read: fail_with(read.error);
    }
    // Only text that is valid UTF-8 is handed back to the caller.
    if (!is_valid_utf8(bytes)) throw Error("Workspace file must be UTF-8");
    return bytes;
}

} // namespace brackwen::workspace_files
