#include "transfer/ftp_driver.hpp"

#include "core/text.hpp"
#include "net/stream.hpp"
#include "transfer/ftp_driver_common.hpp"
#include "transfer/ftp_listing.hpp"
#include "transfer/remote_path.hpp"

#include <algorithm>
#include <set>

namespace brackwen::transfer {

namespace {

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

} // namespace

namespace ftp {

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

} // namespace ftp

using ftp::choose_listing_form;
using ftp::line_break_text;
using ftp::read_listing;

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

} // namespace brackwen::transfer
