#include "transfer/ftp_driver.hpp"

#include "transfer/ftp_driver_common.hpp"
#include "transfer/ftp_listing.hpp"
#include "transfer/remote_path.hpp"

#include <map>
#include <set>

namespace brackwen::transfer {

using ftp::choose_listing_form;
using ftp::flat;
using ftp::last_name;
using ftp::line_break_text;
using ftp::shown;
using ftp::wire_path;

namespace {

constexpr std::string_view hidden_entries_text =
    "this server lists without hidden files, so the folder may hold more than is shown; delete its contents first";

// Where a tree delete stopped, and why; it passes up through every level
// unchanged and becomes one message at the top.
struct TreeStop {
    std::string at; // the server's bytes
    Error cause;
};

asio::awaitable<void> stop_at(std::string at, asio::awaitable<void> op) {
    std::optional<Error> failure;
    try {
        co_await std::move(op);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) throw TreeStop{std::move(at), std::move(*failure)};
}

// How a Unix listing shows each name; a name shown twice tells nothing.
std::map<std::string, std::optional<FtpEntryKind>> unix_kinds(std::string_view bytes) {
    auto now = std::chrono::system_clock::now();
    std::map<std::string, std::optional<FtpEntryKind>> kinds;
    for (auto line : ftp_listing_lines(bytes))
        if (auto parsed = parse_ftp_unix_line(ftp_line_body(line), now)) {
            auto [it, fresh] = kinds.try_emplace(parsed->name, parsed->kind);
            if (!fresh) it->second.reset();
        }
    return kinds;
}

bool listable_name(std::string_view name) {
    return name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

constexpr std::string_view folder_or_link_text =
    "the server's listing does not show whether this is a folder or a link to one; nothing in it was deleted";

} // namespace

// CWD, then PWD must name the folder asked for: a link listed with its
// target's type, or a server that reads the path its own way, puts us
// elsewhere, and deleting there would empty another folder. A failure
// names `at`, the entry being deleted.
asio::awaitable<void> FtpDriver::enter_confirmed(const std::string& directory, const std::string& at) {
    auto entering = stop_at(at, control_->command_void("CWD " + directory, {200, 250}));
    co_await std::move(entering);
    std::optional<std::string> here;
    try {
        auto asking = control_->command("PWD", {257});
        auto reply = co_await std::move(asking);
        here = parse_pwd_reply(reply.lines.front());
    } catch (const Error& e) {
        throw TreeStop{at, e.wrap("the server did not say which folder it entered")};
    }
    if (!here) throw TreeStop{at, Error("the server did not say which folder it entered")};
    if (*here != directory)
        throw TreeStop{at, Error("the server entered " + shown(*here) + " instead; nothing there was deleted")};
}

// The tree delete walks what a listing shows (dot-files and odd names
// included) in the server's order, and works on the server's bytes. It
// deletes only where it knows what it is deleting: the server must confirm
// each folder it entered, the listing must be whole and readable, and a link
// goes as a link (DELE), never walked into. MLSD names a link by its
// target's type on some servers, so there a Unix LIST of the same folder
// must show each folder as one.
asio::awaitable<void> FtpDriver::delete_tree(std::string directory) {
    auto entering = enter_confirmed(directory, directory);
    co_await std::move(entering);
    std::vector<FileEntry> entries;
    std::size_t unread = 0;
    bool whole = false;
    auto listing = [&]() -> asio::awaitable<void> {
        auto reading = list_current(directory, &unread, &whole);
        entries = co_await std::move(reading);
    };
    auto listed = stop_at(directory, listing());
    co_await std::move(listed);
    if (!whole) throw TreeStop{directory, Error(std::string(hidden_entries_text))};
    if (unread > 0)
        throw TreeStop{directory, Error("listing lines or entries not read for sure: " + std::to_string(unread) +
                                        "; nothing in this folder was deleted")};
    std::optional<std::map<std::string, std::optional<FtpEntryKind>>> kinds;
    if (form_ == ListingForm::mlsd) {
        ListLines lines;
        auto shown_lines = [&]() -> asio::awaitable<void> {
            auto reading = list_lines(directory);
            lines = co_await std::move(reading);
        };
        auto reading = stop_at(directory, shown_lines());
        co_await std::move(reading);
        kinds = unix_kinds(lines.bytes);
    }
    // A name FTP cannot carry stops the delete before anything in the folder goes.
    for (const auto& e : entries)
        if (auto path = remote_bytes(e.path); has_line_break(path))
            throw TreeStop{path, Error(std::string(line_break_text))};
    std::set<std::string> seen;
    auto delete_file = [&](const std::string& path) -> asio::awaitable<void> {
        if (has_line_break(path)) throw TreeStop{path, Error(std::string(line_break_text))};
        auto deleting = stop_at(path, control_->command_void("DELE " + path, {250, 200}));
        co_await std::move(deleting);
    };
    for (const auto& e : entries) {
        auto path = remote_bytes(e.path);
        if (has_line_break(path)) throw TreeStop{path, Error(std::string(line_break_text))};
        bool folder = e.is_dir;
        if (kinds) {
            auto name = last_name(path);
            seen.insert(name);
            auto it = kinds->find(name);
            auto kind = it == kinds->end() ? std::nullopt : it->second;
            if (e.is_dir && kind != FtpEntryKind::dir && kind != FtpEntryKind::link)
                throw TreeStop{path, Error(std::string(folder_or_link_text))};
            folder = e.is_dir && kind == FtpEntryKind::dir;
        }
        if (folder) {
            auto descending = delete_tree(path);
            co_await std::move(descending);
        } else {
            auto deleting = delete_file(path);
            co_await std::move(deleting);
        }
    }
    // A link whose target is gone has no type for MLSD to give: LIST alone shows it.
    if (kinds)
        for (const auto& [name, kind] : *kinds)
            if (kind == FtpEntryKind::link && !seen.contains(name) && listable_name(name)) {
                auto path = join_remote_path(directory, name);
                auto deleting = delete_file(path);
                co_await std::move(deleting);
            }
    auto leaving = stop_at(directory, control_->command_void("CDUP", {200, 250}));
    co_await std::move(leaving);
    auto removing = stop_at(directory, control_->command_void("RMD " + directory, {250, 200}));
    co_await std::move(removing);
}

asio::awaitable<void> FtpDriver::delete_folder_or_link(const std::string& directory) {
    if (form_ == ListingForm::unknown) form_ = co_await choose_listing_form(*control_);
    if (form_ == ListingForm::mlsd) {
        // The folder itself may be a link that MLSD showed as a folder: its
        // parent's LIST says which.
        auto slash = directory.rfind('/');
        if (slash == std::string::npos) throw TreeStop{directory, Error(std::string(folder_or_link_text))};
        auto parent = slash == 0 ? std::string("/") : directory.substr(0, slash);
        auto entering = enter_confirmed(parent, directory);
        co_await std::move(entering);
        ListLines lines;
        auto shown_lines = [&]() -> asio::awaitable<void> {
            auto reading = list_lines(parent);
            lines = co_await std::move(reading);
        };
        auto reading = stop_at(directory, shown_lines());
        co_await std::move(reading);
        auto kinds = unix_kinds(lines.bytes);
        auto it = kinds.find(directory.substr(slash + 1));
        auto kind = it == kinds.end() ? std::nullopt : it->second;
        if (kind == FtpEntryKind::link) {
            auto deleting = stop_at(directory, control_->command_void("DELE " + directory, {250, 200}));
            co_await std::move(deleting);
            co_return;
        }
        if (kind != FtpEntryKind::dir) throw TreeStop{directory, Error(std::string(folder_or_link_text))};
    }
    auto deleting = delete_tree(directory);
    co_await std::move(deleting);
}

asio::awaitable<void> FtpDriver::remove_now(std::string path, bool is_dir) {
    auto holding = hold();
    auto guard = co_await std::move(holding);
    if (!is_dir) {
        auto deleting = [](FtpControl& c, std::string text) -> asio::awaitable<void> {
            auto deleted = c.command("DELE " + wire_path(text), {250, 200});
            co_await std::move(deleted);
        };
        auto deleted = in_context("FTP DELE failed", deleting(*control_, path), &flat);
        co_await std::move(deleted);
        co_return;
    }
    std::string wire;
    try {
        wire = wire_path(path);
    } catch (const Error& e) {
        throw Error("FTP recursive RMD failed: " + e.full_chain());
    }
    std::optional<TreeStop> stopped;
    try {
        auto deleting = delete_folder_or_link(wire);
        co_await std::move(deleting);
    } catch (TreeStop& stop) {
        stopped = std::move(stop);
    }
    if (stopped)
        throw Error("FTP recursive RMD failed at " + shown(stopped->at) + ": " + stopped->cause.full_chain(),
                    stopped->cause.kind());
}

} // namespace brackwen::transfer
