#include "transfer/ftp_driver.hpp"

#include "core/race.hpp"
#include "core/text.hpp"
#include "net/stream.hpp"
#include "net/tls_context.hpp"
#include "transfer/ftp_listing.hpp"
#include "transfer/local_file.hpp"
#include "transfer/op_context.hpp"
#include "transfer/remote_path.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace brackwen::transfer {

namespace {

constexpr std::size_t receive_chunk = 256 * 1024;

std::string strip_brackets(const std::string& host) {
    auto first = host.find_first_not_of("[]");
    if (first == std::string::npos) return {};
    auto last = host.find_last_not_of("[]");
    return host.substr(first, last - first + 1);
}

asio::awaitable<void> receive_listing(net::Stream& data, std::string& bytes) {
    std::vector<char> chunk(chunk_size);
    while (true) {
        auto reading = data.read_some(chunk);
        auto n = co_await std::move(reading);
        if (n == 0) break;
        if (bytes.size() + n > max_listing_bytes) throw Error("FTP listing exceeds 64 MiB");
        bytes.append(chunk.data(), n);
    }
}

// A listing's bytes (LIST or MLSD), bounded, then the final reply.
asio::awaitable<std::string> read_listing(FtpControl& control, std::string command) {
    auto opened = control.open_data(std::move(command));
    auto data = co_await std::move(opened);
    std::string bytes;
    std::optional<Error> failure;
    try {
        auto receiving = control.watched_void(receive_listing(data, bytes));
        co_await std::move(receiving);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        // Back in step with the server before the next command.
        co_await control.abort_data(data);
        throw *failure;
    }
    data.close();
    co_await control.finish_data();
    co_return bytes;
}

// The copy loops run while the control connection is watched, so they touch
// only the data connection, the local file and the progress reporter.
asio::awaitable<void> send_file(net::Stream& data, int fd, const CancelSignal& cancel, TransferProgressReporter& reporter,
                                std::uint64_t& sent, bool& copied) {
    std::vector<char> buffer(chunk_size);
    while (true) {
        if (cancelled(cancel)) throw Error(std::string(cancelled_text));
        auto n = read_some(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        auto writing = data.write_all(std::string_view(buffer.data(), n));
        co_await std::move(writing);
        sent += n;
        reporter.report(sent);
    }
    copied = true;
    auto closing = data.finish_writing();
    co_await std::move(closing);
}

asio::awaitable<void> receive_file(net::Stream& data, StagedLocalFile& staged, const CancelSignal& cancel,
                                   TransferProgressReporter& reporter, std::uint64_t& received) {
    // A plain data connection hands over all the kernel holds: larger reads
    // mean fewer reads and writes.
    std::vector<char> buffer(receive_chunk);
    while (true) {
        if (cancelled(cancel)) throw Error(std::string(cancelled_text));
        auto reading = data.read_some(buffer);
        auto n = co_await std::move(reading);
        if (n == 0) break;
        staged.append(buffer.data(), n);
        received += n;
        reporter.report(received);
    }
}

constexpr std::string_view line_break_text = "FTP cannot carry a line break in a name";
constexpr std::string_view hidden_entries_text =
    "this server lists without hidden files, so the folder may hold more than is shown; delete its contents first";

// The bytes a path handed in by the page names, refused before anything is
// sent when FTP cannot carry them: its commands are lines.
std::string wire_path(const std::string& text) {
    auto bytes = remote_bytes(text);
    if (has_line_break(bytes)) throw Error(std::string(line_break_text));
    return bytes;
}

// A path as the user reads it in a message.
std::string shown(const std::string& bytes) { return lossy_utf8(bytes); }

std::string shown_text(const std::string& text) {
    try {
        return shown(remote_bytes(text));
    } catch (const Error&) {
        return lossy_utf8(text);
    }
}

// An operation's failure names the operation first and then what the server
// (or the connection) said: "FTP RETR failed: 550 No such file."
Error ftp_failure(const std::string& context, const std::exception_ptr& failure) {
    auto cause = as_error(failure);
    return Error(context + ": " + cause.full_chain(), cause.kind());
}

// The FTP texts carry the cause in the one message a command answers.
struct FlatAnswer final : FailureAnswer {
    Error operator()(const std::exception_ptr& cause, const std::string& context) const override {
        return ftp_failure(context, cause);
    }
};
const FlatAnswer flat{};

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

// Asked once per connection; a server without FEAT may still take LIST -a.
asio::awaitable<FtpDriver::ListingForm> choose_listing_form(FtpControl& control) {
    std::optional<FtpReply> feat;
    try {
        auto asking = control.command("FEAT", {211});
        feat = co_await std::move(asking);
    } catch (const Error&) {
    }
    auto choice = listing_form_offered(feat ? feat->lines : std::vector<std::string>{});
    if (choice.opts) {
        try {
            auto choosing = control.command(*choice.opts, {200});
            co_await std::move(choosing);
        } catch (const Error&) {
            // Without it the entries show full permissions, as a fact line without a mode does.
        }
    }
    co_return choice.form;
}

std::set<std::string> listed_names(std::string_view bytes) {
    auto now = std::chrono::system_clock::now();
    std::set<std::string> names;
    for (auto line : ftp_listing_lines(bytes))
        if (auto parsed = parse_ftp_list_line(ftp_line_body(line), now)) names.insert(std::move(parsed->name));
    return names;
}

bool shows_all_of(std::string_view all, std::string_view plain) {
    auto names = listed_names(all);
    return std::ranges::all_of(listed_names(plain), [&](const std::string& n) { return names.contains(n); });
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

std::string last_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool listable_name(std::string_view name) {
    return name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

constexpr std::string_view folder_or_link_text =
    "the server's listing does not show whether this is a folder or a link to one; nothing in it was deleted";

// The server's current directory after CWD. When PWD gives no answer we
// can read, the path CWD took stands in, if it is absolute: entry paths are
// built on it, and a guess would name other files.
asio::awaitable<std::string> resolved_dir(FtpControl& control, const std::string& given) {
    std::optional<std::string> dir;
    try {
        auto asking = control.command("PWD", {257});
        auto reply = co_await std::move(asking);
        dir = parse_pwd_reply(reply.lines.front());
    } catch (const FtpReplyError& refused) {
        if (refused.code() == 421) throw;
    }
    if (dir) co_return *dir;
    if (!given.empty() && given.front() == '/') co_return given;
    throw Error("FTP PWD gave no absolute folder for " + shown(given));
}

// Completes once `latch` has fired, and keeps it alive until then.
asio::awaitable<void> fired(std::shared_ptr<Latch> latch) {
    auto waiting = latch->wait();
    co_await std::move(waiting);
}

// A transfer, ended at once (and cancelled where it waits) when the
// connection is closed from outside.
asio::awaitable<void> until_closed(std::shared_ptr<Latch> closing, asio::awaitable<void> op) {
    if (closing->fired()) throw Error(std::string(closing_text));
    auto running = capture_void(std::move(op));
    auto closed = fired(std::move(closing));
    auto racing = first_of(std::move(running), std::move(closed));
    auto outcome = co_await std::move(racing);
    if (!outcome) throw Error(std::string(closing_text));
    outcome->take();
}

} // namespace

ListingChoice listing_form_offered(const std::vector<std::string>& feat_lines) {
    std::optional<std::string> mlst;
    for (std::size_t i = 1; i + 1 < feat_lines.size(); ++i) {
        auto line = trim_unicode(feat_lines[i]);
        if (line.size() >= 4 && equals_ascii_nocase(line.substr(0, 4), "MLST") && (line.size() == 4 || line[4] == ' '))
            mlst = std::string(line.substr(std::min<std::size_t>(5, line.size())));
    }
    if (!mlst) return {FtpDriver::ListingForm::list, std::nullopt};
    // unix.mode is often offered but not on: ask for it beside what we read.
    std::string wanted;
    bool has_mode = false;
    std::size_t start = 0;
    while (start < mlst->size()) {
        auto semi = mlst->find(';', start);
        auto fact = mlst->substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        start = semi == std::string::npos ? mlst->size() : semi + 1;
        if (!fact.empty() && fact.back() == '*') fact.pop_back();
        for (auto known : {"type", "size", "modify", "unix.mode"})
            if (equals_ascii_nocase(fact, known)) {
                wanted += std::string(known) + ";";
                has_mode = has_mode || std::string_view(known) == "unix.mode";
            }
    }
    if (!has_mode) return {FtpDriver::ListingForm::mlsd, std::nullopt};
    return {FtpDriver::ListingForm::mlsd, "OPTS MLST " + wanted};
}

FtpDriver::FtpDriver(std::unique_ptr<FtpControl> control, asio::any_io_executor files)
    : control_(std::move(control)), files_(std::move(files)) {}

asio::awaitable<std::string> FtpDriver::home_dir() {
    auto running = end_.race(home_dir_now());
    co_return co_await std::move(running);
}

asio::awaitable<std::string> FtpDriver::home_dir_now() {
    auto holding = hold();
    auto guard = co_await std::move(holding);
    auto pwd = [](FtpControl& c) -> asio::awaitable<std::string> {
        auto asking = c.command("PWD", {257});
        auto reply = co_await std::move(asking);
        auto dir = parse_pwd_reply(reply.lines.front());
        if (!dir) throw Error(describe_reply(reply));
        co_return remote_text(*dir);
    };
    auto asking = in_context("FTP PWD failed", pwd(*control_), &flat);
    co_return co_await std::move(asking);
}

asio::awaitable<FtpDriver::ListLines> FtpDriver::list_lines(const std::string& dir) {
    if (list_all_ == ListAll::refused) {
        auto reading = read_listing(*control_, "LIST");
        auto plain = co_await std::move(reading);
        co_return ListLines{std::move(plain), false};
    }
    // Plain LIST hides dot-files. "-a" is an ls option, not part of FTP: a
    // server that lists "." with it took it as one. A server may read it as
    // a name first, though, and list an entry "-a" of this folder instead:
    // only a folder without one tells what the server does with the option.
    auto probe = [this](std::string command) -> asio::awaitable<std::optional<std::string>> {
        std::optional<std::string> bytes;
        try {
            auto reading = read_listing(*control_, std::move(command));
            bytes = co_await std::move(reading);
        } catch (const FtpReplyError& refused) {
            // Refused at once: not an option it knows, or no such name.
            if (refused.code() == 421) throw;
        }
        co_return bytes;
    };
    auto trying_all = probe("LIST -a");
    auto all = co_await std::move(trying_all);
    if (all && listed_names(*all).contains(".")) {
        bool enterable = false;
        try {
            auto entering = control_->command_void("CWD -a", {200, 250});
            co_await std::move(entering);
            enterable = true;
        } catch (const FtpReplyError& refused) {
            if (refused.code() == 421) throw;
        }
        if (!enterable) {
            list_all_ = ListAll::taken;
            co_return ListLines{std::move(*all), true};
        }
        if (has_line_break(dir)) throw Error(std::string(line_break_text));
        auto returning = control_->command_void("CWD " + dir, {200, 250});
        co_await std::move(returning);
    }
    auto reading = read_listing(*control_, "LIST");
    auto plain = co_await std::move(reading);
    if (!listed_names(plain).contains("-a")) {
        // Nothing here could mislead the option: what it did is what the server does.
        if (list_all_ == ListAll::untried) list_all_ = ListAll::refused;
        co_return ListLines{std::move(plain), false};
    }
    // An entry "-a" here: "-a ." names no entry, so it is read as the option
    // and the folder, or refused.
    auto trying_dot = probe("LIST -a .");
    auto dotted = co_await std::move(trying_dot);
    if (dotted && listed_names(*dotted).contains(".") && shows_all_of(*dotted, plain)) {
        list_all_ = ListAll::taken;
        co_return ListLines{std::move(*dotted), true};
    }
    co_return ListLines{std::move(plain), false};
}

asio::awaitable<std::vector<FileEntry>> FtpDriver::list_current(std::string dir, std::size_t* unread, bool* whole) {
    if (form_ == ListingForm::unknown) form_ = co_await choose_listing_form(*control_);
    auto now = std::chrono::system_clock::now();
    std::optional<FtpListing> read;
    if (form_ == ListingForm::mlsd) {
        auto reading = read_listing(*control_, "MLSD");
        auto bytes = co_await std::move(reading);
        read = read_ftp_listing(bytes, dir, true, now);
        if (whole) *whole = true;
    } else {
        auto reading = list_lines(dir);
        auto lines = co_await std::move(reading);
        read = read_ftp_listing(lines.bytes, dir, false, now);
        if (whole) *whole = lines.whole;
    }
    if (unread) *unread = read->unread;
    co_return std::move(read->entries);
}

asio::awaitable<std::vector<FileEntry>> FtpDriver::list_dir(std::string path) {
    auto running = end_.race(list_dir_now(std::move(path)));
    co_return co_await std::move(running);
}

asio::awaitable<std::vector<FileEntry>> FtpDriver::list_dir_now(std::string path) {
    auto holding = hold();
    auto guard = co_await std::move(holding);
    auto entering = [](FtpControl& c, std::string text) -> asio::awaitable<std::string> {
        auto wire = wire_path(text);
        auto changing = c.command("CWD " + wire, {200, 250});
        co_await std::move(changing);
        co_return wire;
    };
    auto changing = in_context("FTP CWD to " + shown_text(path) + " failed", entering(*control_, path), &flat);
    auto wire = co_await std::move(changing);
    auto dir = co_await resolved_dir(*control_, wire);
    auto listing = in_context("FTP LIST failed", list_current(dir), &flat);
    auto entries = co_await std::move(listing);
    guard.release();
    sort_file_entries(entries);
    co_return entries;
}

asio::awaitable<void> FtpDriver::mkdir(std::string path) {
    auto running = end_.race(mkdir_now(std::move(path)));
    co_await std::move(running);
}

asio::awaitable<void> FtpDriver::mkdir_now(std::string path) {
    auto holding = hold();
    auto guard = co_await std::move(holding);
    auto making = [](FtpControl& c, std::string text) -> asio::awaitable<void> {
        auto made = c.command("MKD " + wire_path(text), {257, 200});
        co_await std::move(made);
    };
    auto made = in_context("FTP MKD failed", making(*control_, path), &flat);
    co_await std::move(made);
}

asio::awaitable<void> FtpDriver::rename(std::string old_path, std::string new_path) {
    auto running = end_.race(rename_now(std::move(old_path), std::move(new_path)));
    co_await std::move(running);
}

asio::awaitable<void> FtpDriver::rename_now(std::string old_path, std::string new_path) {
    auto holding = hold();
    auto guard = co_await std::move(holding);
    auto both = [](FtpControl& c, std::string from, std::string to) -> asio::awaitable<void> {
        auto from_wire = wire_path(from), to_wire = wire_path(to);
        auto naming = c.command("RNFR " + from_wire, {350});
        co_await std::move(naming);
        auto renaming = c.command("RNTO " + to_wire, {250, 200});
        co_await std::move(renaming);
    };
    auto renamed = in_context("FTP RENAME failed", both(*control_, old_path, new_path), &flat);
    co_await std::move(renamed);
}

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

asio::awaitable<void> FtpDriver::remove(std::string path, bool is_dir) {
    auto running = end_.race(remove_now(std::move(path), is_dir));
    co_await std::move(running);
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

asio::awaitable<void> FtpDriver::delete_quietly(const std::string& path) {
    try {
        auto deleting = control_->command("DELE " + path, {250, 200});
        co_await std::move(deleting);
    } catch (const Error&) {
        // Best effort: the transfer's own error is the one reported.
    }
}

asio::awaitable<bool> FtpDriver::is_existing_file(const std::string& path) {
    std::optional<FtpReply> mlst;
    try {
        auto looking = control_->command("MLST " + path, {250});
        mlst = co_await std::move(looking);
    } catch (const Error&) {
    }
    if (mlst && mlst->lines.size() >= 2) {
        auto fact = parse_ftp_fact_line(trim_unicode(mlst->lines[1]));
        co_return fact && fact->kind == FtpEntryKind::file;
    }
    try {
        auto sizing = control_->command("SIZE " + path, {213});
        co_await std::move(sizing);
        co_return true;
    } catch (const Error&) {
        co_return false;
    }
}

// MLST's type fact where the server offers MLST: RFC 3659 names the Unix
// types as "OS.unix=...". A link, or a type we do not know, is left to
// a listing of the path itself.
asio::awaitable<std::optional<std::string_view>> FtpDriver::special_kind(const std::string& path) {
    if (form_ == ListingForm::unknown) form_ = co_await choose_listing_form(*control_);
    std::optional<std::string> type;
    if (form_ == ListingForm::mlsd) {
        std::optional<FtpReply> mlst;
        try {
            auto looking = control_->command("MLST " + path, {250});
            mlst = co_await std::move(looking);
        } catch (const Error&) {
            // Only a lost connection ends the transfer here; its own command says the rest.
            if (control_->closed()) throw;
        }
        // Absent, or not ours to see: the transfer's own command answers.
        if (!mlst) co_return std::nullopt;
        if (mlst->lines.size() >= 2) type = ftp_fact_type(trim_unicode(mlst->lines[1]));
    }
    if (type) {
        if (*type == "file" || *type == "dir" || *type == "cdir" || *type == "pdir") co_return std::nullopt;
        auto unix_type = type->starts_with("os.unix=") ? std::string_view(*type).substr(8) : std::string_view();
        if (unix_type.starts_with("chr")) co_return special_file_kind_of_letter('c');
        if (unix_type.starts_with("blk")) co_return special_file_kind_of_letter('b');
        if (unix_type.starts_with("fifo") || unix_type.starts_with("pipe")) co_return special_file_kind_of_letter('p');
        if (unix_type.starts_with("sock")) co_return special_file_kind_of_letter('s');
    }
    auto listing = special_kind_listed(path);
    co_return co_await std::move(listing);
}

// LIST of the path alone shows its type letter where the server lists in
// the Unix form; a link is followed to what it names, a few steps at most.
// A path that does not begin with "/" could be read as ls options.
asio::awaitable<std::optional<std::string_view>> FtpDriver::special_kind_listed(std::string path) {
    for (int step = 0; step < 8; ++step) {
        if (path.empty() || path.front() != '/' || has_line_break(path)) co_return std::nullopt;
        std::optional<std::string> bytes;
        try {
            auto reading = read_listing(*control_, "LIST " + path);
            bytes = co_await std::move(reading);
        } catch (const Error&) {
            if (control_->closed()) throw;
        }
        if (!bytes) co_return std::nullopt;
        auto now = std::chrono::system_clock::now();
        auto name = last_name(path);
        std::optional<FtpTypedEntry> found;
        int matches = 0;
        for (auto line : ftp_listing_lines(*bytes))
            if (auto typed = parse_ftp_unix_typed_line(ftp_line_body(line), now))
                if (typed->entry.name == name || typed->entry.name == path) {
                    found = std::move(typed);
                    ++matches;
                }
        if (matches != 1) co_return std::nullopt;
        if (found->letter != 'l') co_return special_file_kind_of_letter(found->letter);
        const auto& target = found->entry.link_target;
        if (target.empty()) co_return std::nullopt;
        auto parent = path.substr(0, path.rfind('/'));
        path = target.front() == '/' ? target : (parent.empty() ? "" : parent) + "/" + target;
    }
    co_return std::nullopt;
}

asio::awaitable<void> FtpDriver::move_into_place(const std::string& staged, const std::string& remote_path) {
    auto rename_to = [this](std::string from, std::string to) -> asio::awaitable<void> {
        auto naming = control_->command("RNFR " + from, {350});
        co_await std::move(naming);
        auto renaming = control_->command("RNTO " + to, {250, 200});
        co_await std::move(renaming);
    };
    std::optional<Error> first;
    try {
        auto moving = rename_to(staged, remote_path);
        co_await std::move(moving);
        co_return;
    } catch (const Error& e) {
        first = e;
    }
    // A server whose RNTO will not overwrite: move the old file aside first.
    if (!co_await is_existing_file(remote_path)) {
        co_await delete_quietly(staged);
        throw ftp_failure("Failed to finalize FTP upload", std::make_exception_ptr(*first));
    }
    auto backup = staged_sibling_path(remote_path, "backup");
    std::optional<Error> failure;
    try {
        auto backing_up = rename_to(remote_path, backup);
        co_await std::move(backing_up);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        co_await delete_quietly(staged);
        throw ftp_failure("Failed to back up existing FTP file", std::make_exception_ptr(*failure));
    }
    try {
        auto replacing = rename_to(staged, remote_path);
        co_await std::move(replacing);
    } catch (const Error& e) {
        failure = e;
    }
    if (!failure) {
        co_await delete_quietly(backup);
        co_return;
    }
    bool restored = true;
    try {
        auto restoring = rename_to(backup, remote_path);
        co_await std::move(restoring);
    } catch (const Error&) {
        restored = false;
    }
    co_await delete_quietly(staged);
    if (restored) throw ftp_failure("Failed to finalize FTP upload", std::make_exception_ptr(*failure));
    throw ftp_failure("Original FTP file remains at " + shown(backup), std::make_exception_ptr(*failure));
}

void FtpDriver::close() { closing_->fire(); }

FtpDriver::Hold::~Hold() { release(); }

void FtpDriver::Hold::release() {
    auto* driver = std::exchange(driver_, nullptr);
    if (driver && driver->end_.ended()) driver->control_->close();
    guard_.release();
}

asio::awaitable<FtpDriver::Hold> FtpDriver::hold() {
    auto acquiring = lock_.acquire();
    auto guard = co_await std::move(acquiring);
    co_return Hold(this, std::move(guard));
}

// After a cancel: ABOR, and for an upload the staged file's DELE, while the
// connection is still ours. The server may be what stalled: the cancel is
// answered after a short wait, and the clean-up goes on by itself, holding
// the connection until it is done or the connection is closed.
asio::awaitable<void> FtpDriver::clean_up_cancelled(AsyncMutex::Guard& guard, net::Stream& data, bool writing,
                                                    std::string staged) {
    auto done = std::make_shared<Latch>();
    auto finishing = finish_cancelled(shared_from_this(), end_.clean_up(), std::move(guard), std::move(data), writing,
                                      std::move(staged), done);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, std::move(finishing), asio::detached);
    auto finished = fired(std::move(done));
    auto waiting = within(capture_void(std::move(finished)), cancel_clean_up_wait);
    co_await std::move(waiting);
}

asio::awaitable<void> FtpDriver::finish_cancelled(std::shared_ptr<FtpDriver> self, OperationEnd::CleanUp clean_up,
                                                  AsyncMutex::Guard guard, net::Stream data, bool writing,
                                                  std::string staged, std::shared_ptr<Latch> done) {
    // `clean_up` is held to the end: the end of the program waits for it.
    auto cleaning = [](FtpDriver& d, net::Stream& data, bool writing, const std::string& staged) -> asio::awaitable<void> {
        co_await d.control_->abort_data(data, writing);
        if (!staged.empty()) co_await d.delete_quietly(staged);
    };
    auto running = capture_void(cleaning(*self, data, writing, staged));
    auto closed = fired(self->closing_);
    auto racing = first_of(std::move(running), std::move(closed));
    co_await std::move(racing); // best effort: the transfer's own error is the one reported
    // Cut by close(): out of step with the server, and of no more use.
    if (self->closing_->fired()) self->control_->close();
    guard.release();
    done->fire();
}

asio::awaitable<void> FtpDriver::upload(std::string local_path, std::string remote_text_path, CancelSignal cancel,
                                        std::string task_id, ProgressSink progress) {
    if (cancelled(cancel)) throw Error(std::string(cancelled_text));
    std::string remote_path;
    try {
        remote_path = wire_path(remote_text_path);
    } catch (const Error& e) {
        throw Error("FTP STOR failed: " + e.full_chain());
    }
    auto source = std::make_shared<UploadSource>();
    auto opening = on_files(files_, [source, local_path] { *source = open_upload_source(local_path); });
    co_await std::move(opening);
    auto uploading = until_closed(closing_, upload_now(*source, remote_path, cancel, task_id, progress));
    co_await std::move(uploading);
}

asio::awaitable<void> FtpDriver::upload_now(const UploadSource& source, const std::string& remote_path,
                                            const CancelSignal& cancel, const std::string& task_id,
                                            const ProgressSink& progress) {
    // Waiting for the connection is not yet a transfer: a disconnect ends it.
    auto acquiring = end_.race(lock_.acquire());
    auto guard = co_await std::move(acquiring);
    if (cancelled(cancel)) throw Error(std::string(cancelled_text));
    auto looking = special_kind(remote_path);
    if (auto special = co_await std::move(looking)) throw Error(special_target_text(*special));
    auto staged = staged_sibling_path(remote_path, "part");
    auto opening = in_context("FTP STOR failed", control_->open_data("STOR " + staged), &flat);
    auto data = co_await std::move(opening);
    auto reporter = TransferProgressReporter::start(task_id, source.size, progress);
    std::uint64_t sent = 0;
    bool copied = false;
    std::optional<Error> failure;   // during the copy: abort, then delete the staged file
    std::optional<Error> finishing; // once all was sent: delete the staged file
    try {
        auto sending = control_->watched_void(
            until_cancelled(send_file(data, source.fd.get(), cancel, reporter, sent, copied), cancel));
        co_await std::move(sending);
    } catch (const Error& e) {
        if (copied && !cancelled(cancel))
            finishing = ftp_failure("FTP STOR finish failed", std::make_exception_ptr(e));
        else
            failure = e;
    }
    if (failure && cancelled(cancel)) {
        auto cleaning = clean_up_cancelled(guard, data, true, staged);
        co_await std::move(cleaning);
        throw *failure;
    }
    if (failure) {
        co_await control_->abort_data(data, true);
        co_await delete_quietly(staged);
        throw *failure;
    }
    data.close();
    // Read even after a failed close: the next command must get its own reply.
    try {
        co_await control_->finish_data();
    } catch (const Error& e) {
        if (!finishing) finishing = ftp_failure("FTP STOR finish failed", std::make_exception_ptr(e));
    }
    if (!finishing && sent != source.size)
        finishing = Error("Incomplete FTP upload: " + std::to_string(sent) + "/" + std::to_string(source.size) +
                          " bytes");
    if (!finishing && cancelled(cancel)) finishing = Error(std::string(cancelled_text));
    if (finishing) {
        co_await delete_quietly(staged);
        throw *finishing;
    }
    co_await move_into_place(staged, remote_path);
    reporter.finish(sent);
}

asio::awaitable<void> FtpDriver::download(std::string remote_text_path, std::string local_path, CancelSignal cancel,
                                          std::string task_id, ProgressSink progress) {
    if (cancelled(cancel)) throw Error(std::string(cancelled_text));
    std::string remote_path;
    try {
        remote_path = wire_path(remote_text_path);
    } catch (const Error& e) {
        throw Error("FTP RETR failed: " + e.full_chain());
    }
    auto downloading = until_closed(closing_, download_now(remote_path, local_path, cancel, task_id, progress));
    co_await std::move(downloading);
}

asio::awaitable<void> FtpDriver::download_now(const std::string& remote_path, const std::string& local_path,
                                              const CancelSignal& cancel, const std::string& task_id,
                                              const ProgressSink& progress) {
    // Waiting for the connection is not yet a transfer: a disconnect ends it.
    auto acquiring = end_.race(lock_.acquire());
    auto guard = co_await std::move(acquiring);
    if (cancelled(cancel)) throw Error(std::string(cancelled_text));
    // RETR of a FIFO holds the connection until a writer comes, for good.
    auto looking = special_kind(remote_path);
    if (auto special = co_await std::move(looking)) throw Error(special_source_text(*special));
    std::optional<std::uint64_t> expected;
    try {
        auto sizing = control_->command("SIZE " + remote_path, {213});
        auto reply = co_await std::move(sizing);
        auto text = reply.lines.front().substr(std::min<std::size_t>(4, reply.lines.front().size()));
        auto value = trim_unicode(text);
        if (!value.empty() && value.size() <= 19 &&
            value.find_first_not_of("0123456789") == std::string_view::npos)
            expected = std::stoull(std::string(value));
    } catch (const Error&) {
        // No SIZE: the copy runs without a total and without a size check.
    }
    auto opening = in_context("FTP RETR failed", control_->open_data("RETR " + remote_path), &flat);
    auto data = co_await std::move(opening);
    auto staged = std::make_shared<StagedLocalFile>();
    std::optional<Error> failure;
    try {
        auto staging = on_files(files_, [staged, local_path] { *staged = StagedLocalFile::create(local_path); });
        co_await std::move(staging);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        co_await control_->abort_data(data);
        throw *failure;
    }
    auto reporter = TransferProgressReporter::start(task_id, expected.value_or(0), progress);
    std::uint64_t received = 0;
    try {
        auto receiving =
            control_->watched_void(until_cancelled(receive_file(data, *staged, cancel, reporter, received), cancel));
        co_await std::move(receiving);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        staged->discard();
        if (cancelled(cancel)) {
            auto cleaning = clean_up_cancelled(guard, data, false, {});
            co_await std::move(cleaning);
        } else {
            co_await control_->abort_data(data);
        }
        throw *failure;
    }
    data.close();
    try {
        co_await control_->finish_data();
    } catch (const Error& e) {
        failure = ftp_failure("FTP RETR finish failed", std::make_exception_ptr(e));
    }
    if (!failure && expected && *expected != received)
        failure = Error("Incomplete FTP download: " + std::to_string(received) + "/" + std::to_string(*expected) +
                        " bytes");
    if (!failure) {
        try {
            auto syncing = on_files(files_, [staged] { staged->sync_and_close(); });
            co_await std::move(syncing);
        } catch (const Error& e) {
            failure = e;
        }
    }
    if (!failure && cancelled(cancel)) failure = Error(std::string(cancelled_text));
    if (failure) {
        staged->discard();
        throw *failure;
    }
    std::exception_ptr unplaced;
    try {
        auto moving = on_files(files_, [staged, local_path] { staged->put_in_place(local_path); });
        co_await std::move(moving);
    } catch (...) {
        unplaced = std::current_exception();
    }
    if (unplaced) {
        staged->discard();
        throw ftp_failure("Failed to finalize FTP download", unplaced);
    }
    reporter.finish(received);
}

std::shared_ptr<asio::ssl::context> ftps_tls_config(const std::optional<std::string>& anchors_pem) {
    return net::make_client_context(anchors_pem ? std::string_view(*anchors_pem) : net::builtin_anchors_pem());
}

namespace {

struct Texts {
    const char* timed_out;
    const char* connect_failed;
    const char* login_failed;
    const char* type_failed;
};

// TCP (and for implicit FTPS the handshake) and the greeting: the one stage with a limit.
asio::awaitable<std::unique_ptr<FtpControl>> open_control(std::string host, std::uint16_t port,
                                                          std::shared_ptr<asio::ssl::context> tls, bool implicit) {
    auto connecting = net::connect_tcp(host, port);
    auto socket = co_await std::move(connecting);
    auto control = std::make_unique<FtpControl>(net::Stream(std::move(socket)), tls, host);
    if (implicit) co_await control->start_tls_now();
    co_await control->greeting();
    co_return control;
}

asio::awaitable<void> login(FtpControl& control, std::string user, std::string password) {
    auto sending_user = control.command("USER " + user, {230, 331});
    auto reply = co_await std::move(sending_user);
    if (reply.code == 331) {
        auto pass = control.command("PASS " + password, {230});
        co_await std::move(pass);
    }
}

} // namespace

asio::awaitable<std::shared_ptr<TransferDriver>> connect_ftp(storage::ConnectionProfile profile,
                                                             FtpConnectOptions options) {
    if (profile.protocol == HostProtocol::ssh) throw Error("SSH protocol should use SftpDriver");
    bool ftps = profile.protocol == HostProtocol::ftps;
    bool implicit = ftps && profile.ftps_implicit;
    auto host = strip_brackets(profile.host);
    auto password = profile.password.value_or("");
    Texts texts = !ftps    ? Texts{"FTP connection timed out", "Failed to connect to FTP server", "FTP login failed",
                            "Failed to set FTP binary transfer mode"}
                  : implicit ? Texts{"FTPS implicit connection timed out", "Failed to connect implicit FTPS server",
                                     "FTPS login failed", "Failed to set FTPS binary transfer mode"}
                             : Texts{"FTPS connection timed out", "Failed to connect to FTPS server",
                                     "FTPS login failed", "Failed to set FTPS binary transfer mode"};
    std::shared_ptr<asio::ssl::context> tls;
    if (ftps) tls = ftps_tls_config(options.anchors_pem);

    auto opening_in_time = within(capture(open_control(host, profile.port, tls, implicit)), options.connect_limit);
    auto opened = co_await std::move(opening_in_time);
    if (!opened) throw Error(texts.timed_out);
    std::unique_ptr<FtpControl> control;
    try {
        control = opened->take();
    } catch (const std::exception&) {
        throw ftp_failure(texts.connect_failed, std::current_exception());
    }
    if (ftps && !implicit) {
        auto upgrading = in_context("Failed to upgrade FTPS TLS connection", control->upgrade_tls(), &flat);
        co_await std::move(upgrading);
    }
    if (implicit) {
        auto protecting = in_context(texts.connect_failed, control->protect_data(), &flat);
        co_await std::move(protecting);
    }
    auto logging_in = in_context(texts.login_failed, login(*control, profile.username, password), &flat);
    co_await std::move(logging_in);
    auto typing = in_context(texts.type_failed, control->command("TYPE I", {200}), &flat);
    co_await std::move(typing);
    co_return std::make_shared<FtpDriver>(std::move(control), options.files);
}

} // namespace brackwen::transfer
