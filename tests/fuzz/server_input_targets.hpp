#pragma once

// Fuzz target bodies for everything a server sends us: FTP listings and
// replies, the SFTP stream, HTTP heads and bodies, the update manifest and
// its redirects, the AI reply, the metrics script's output, the tmux listing
// and host certificates. Same rules as fuzz_targets.hpp: any bytes in, no
// crash, no exception but our Error, and each reader keeps its word.

#include "core/error.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "net/stream.hpp"
#include "online/ai_relay.hpp"
#include "online/update_check.hpp"
#include "online/update_client.hpp"
#include "session/server_metrics.hpp"
#include "session/tmux.hpp"
#include "ssh/host_certificate.hpp"
#include "transfer/ftp_control.hpp"
#include "transfer/ftp_driver.hpp"
#include "transfer/ftp_listing.hpp"
#include "transfer/remote_path.hpp"
#include "transfer/sftp_driver.hpp"
#include "transfer/sftp_session.hpp"

#include <asio.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::fuzz {

inline void must(bool ok) {
    if (!ok) std::abort();
}

// Splits at "\n" (kept out of the pieces).
inline std::vector<std::string_view> lines_of(std::string_view bytes) {
    std::vector<std::string_view> out;
    while (!bytes.empty()) {
        auto lf = bytes.find('\n');
        out.push_back(bytes.substr(0, lf));
        if (lf == std::string_view::npos) break;
        bytes.remove_prefix(lf + 1);
    }
    return out;
}

// A fixed "now" (2026-12-16), so an input means the same on every run.
inline std::chrono::system_clock::time_point fuzz_now() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1797400800));
}

// ---- FTP --------------------------------------------------------------------

// LIST and MLSD lines, one per input line.
inline void ftp_listing(std::string_view bytes) {
    for (auto line : lines_of(bytes)) {
        // A line any form reads has a listing's shape: only lines without
        // one may be taken into a name cut at a line break.
        bool shaped = transfer::ftp_line_has_listing_shape(line);
        if (transfer::parse_ftp_list_line(line, fuzz_now()) || transfer::parse_ftp_unix_typed_line(line, fuzz_now()))
            must(shaped);
        if (auto facts = transfer::parse_ftp_fact_line(line)) must(!facts->name.empty());
        if (auto entry = transfer::ftp_file_entry(line, "/srv/ftp", fuzz_now())) {
            // A listed name is one entry of this folder, never a path of its own.
            must(!entry->name.empty() && entry->name != "." && entry->name != "..");
            must(entry->name.find_first_of(std::string_view("/\0", 2)) == std::string::npos);
            // The path carries the server's bytes, the name is their readable form.
            const std::string folder = "/srv/ftp/";
            must(entry->path.substr(0, folder.size()) == folder);
            auto carried = entry->path.substr(folder.size());
            auto bytes = transfer::remote_bytes(carried);
            must(!bytes.empty() && bytes.find_first_of(std::string_view("/\0", 2)) == std::string::npos);
            must(transfer::remote_text(bytes) == carried && lossy_utf8(bytes) == entry->name);
            must(is_valid_utf8(entry->modified.value_or("")) && is_valid_utf8(entry->permissions.value_or("")));
        }
    }
}

// One listing entry's promises under `folder` (without its last "/"): a
// name of this folder, never a path of its own, whose bytes the path carries.
inline void check_listed_entry(const FileEntry& entry, std::string_view folder, std::string_view listing) {
    must(!entry.name.empty() && entry.name != "." && entry.name != "..");
    must(entry.name.find_first_of(std::string_view("/\0", 2)) == std::string::npos);
    const std::string prefix = std::string(folder) + "/";
    must(entry.path.substr(0, prefix.size()) == prefix);
    auto carried = entry.path.substr(prefix.size());
    auto bytes = transfer::remote_bytes(carried);
    must(!bytes.empty() && bytes.find_first_of(std::string_view("/\0", 2)) == std::string::npos);
    must(transfer::remote_text(bytes) == carried && lossy_utf8(bytes) == entry.name);
    must(listing.find(bytes) != std::string_view::npos); // the server's own bytes, nothing made up
    must(is_valid_utf8(entry.modified.value_or("")) && is_valid_utf8(entry.permissions.value_or("")));
}

// A whole listing as the server sends it, read in the form FEAT chose:
// the bytes up to the first NUL are FEAT's reply lines (none without a
// NUL: a server without FEAT), the rest the listing.
inline void ftp_whole_listing(std::string_view bytes) {
    std::vector<std::string> feat;
    std::string_view listing = bytes;
    if (auto nul = bytes.find('\0'); nul != std::string_view::npos) {
        for (auto line : lines_of(bytes.substr(0, nul))) feat.emplace_back(line);
        listing = bytes.substr(nul + 1);
    }
    auto choice = transfer::listing_form_offered(feat);
    const bool facts = choice.form == transfer::FtpDriver::ListingForm::mlsd;
    must(facts || choice.form == transfer::FtpDriver::ListingForm::list);
    if (facts) {
        // Only a line between FEAT's first and last offers MLST.
        bool offered = false;
        for (std::size_t i = 1; i + 1 < feat.size(); ++i) offered = offered || ascii_lower(feat[i]).find("mlst") != std::string::npos;
        must(offered);
    }
    if (choice.opts) {
        // A command line of its own: the facts we read, nothing the server wrote.
        must(facts && choice.opts->starts_with("OPTS MLST ") && choice.opts->find("unix.mode;") != std::string::npos);
        std::string_view facts_asked = std::string_view(*choice.opts).substr(10);
        while (!facts_asked.empty()) {
            auto semi = facts_asked.find(';');
            must(semi != std::string_view::npos);
            auto fact = facts_asked.substr(0, semi);
            must(fact == "type" || fact == "size" || fact == "modify" || fact == "unix.mode");
            facts_asked.remove_prefix(semi + 1);
        }
    }

    const std::string folder = "/srv/ftp";
    auto read = transfer::read_ftp_listing(listing, folder, facts, fuzz_now());
    std::set<std::string> paths;
    // Where records end: a name's pieces after its first are whole records
    // (a link's last one maybe cut at its arrow), and none has a listing's
    // shape, or the name would be made up of another line.
    const std::string_view record_end = transfer::ftp_records_end_in_crlf(listing) ? "\r\n" : "\n";
    for (const auto& e : read.entries) {
        check_listed_entry(e, folder, listing);
        must(paths.insert(e.path).second); // one path, one entry
        std::string name = transfer::remote_bytes(std::string_view(e.path).substr(folder.size() + 1));
        std::string_view rest = name;
        for (auto cut = rest.find(record_end); cut != std::string_view::npos; cut = rest.find(record_end)) {
            rest.remove_prefix(cut + record_end.size());
            auto piece = rest.substr(0, rest.find(record_end));
            must(!transfer::ftp_line_has_listing_shape(transfer::ftp_line_body(std::string(piece) + "\n")));
        }
    }
    // A line gives one entry or one unread count at most; each piece of a
    // name cut by a line break counts as unread.
    must(read.entries.size() + read.unread <= static_cast<std::size_t>(std::ranges::count(listing, '\n')) + 1);

    // The listing twice over names every entry twice: none survives that
    // was not in the listing once (a path seen twice tells nothing sure),
    // but for the last entry taking the first lines as the rest of its name.
    if (!listing.empty() && listing.back() == '\n') {
        std::string twice = std::string(listing) + std::string(listing);
        for (const auto& e : transfer::read_ftp_listing(twice, folder, facts, fuzz_now()).entries)
            must(paths.contains(e.path) || transfer::has_line_break(transfer::remote_bytes(e.path)));
    }
    (void)transfer::read_ftp_listing(listing, folder, !facts, fuzz_now());
}

// The 227 and 257 reply texts.
inline void ftp_pasv_pwd(std::string_view bytes) {
    (void)transfer::parse_pasv_port(bytes);
    if (auto dir = transfer::parse_pwd_reply(bytes)) must(dir->size() <= bytes.size());
}

struct ReaderRun {
    std::vector<std::vector<std::string>> replies;
    bool failed = false;
};

inline void drain(transfer::FtpReplyReader& reader, ReaderRun& run) {
    while (!run.failed) {
        try {
            auto reply = reader.next();
            if (!reply) return;
            must(!reply->lines.empty() && reply->code >= 0 && reply->code <= 999);
            run.replies.push_back(std::move(reply->lines));
        } catch (const Error&) {
            run.failed = true;
        }
    }
}

// The control stream arrives in pieces of any size: the reader must split it
// into the same replies as when it comes in one piece. The first byte sets
// the piece sizes.
inline void ftp_reply_reader(std::string_view bytes) {
    if (bytes.empty()) return;
    std::size_t piece = static_cast<unsigned char>(bytes[0]) % 16 + 1;
    bytes.remove_prefix(1);
    ReaderRun whole, pieces;
    {
        transfer::FtpReplyReader reader;
        reader.feed(bytes);
        drain(reader, whole);
    }
    {
        transfer::FtpReplyReader reader;
        for (std::size_t at = 0; at < bytes.size() && !pieces.failed; at += piece) {
            reader.feed(bytes.substr(at, piece));
            drain(reader, pieces);
        }
    }
    must(whole.replies == pieces.replies && whole.failed == pieces.failed);
}

// ---- SFTP -------------------------------------------------------------------

// The bytes are the server's whole stream, then its end. A real session and
// driver talk to it: start (VERSION, limits), the home folder, a listing and
// a text read, which between them decode every reply type.
inline asio::awaitable<void> sftp_conversation(asio::any_io_executor ex, int fd) {
    std::shared_ptr<transfer::sftp::Session> session;
    try {
        auto starting = transfer::sftp::Session::start(transfer::sftp::socket_transport(ex, fd));
        session = co_await std::move(starting);
    } catch (const Error&) {
        co_return;
    }
    transfer::SftpDriver driver(nullptr, session, {});
    try {
        auto home = driver.home_dir();
        co_await std::move(home);
    } catch (const Error&) {
    }
    try {
        auto listing = driver.list_dir("/srv");
        auto entries = co_await std::move(listing);
        std::set<std::string> paths;
        for (const auto& e : entries) {
            must(!e.name.empty() && e.name != "." && e.name != "..");
            must(e.name.find('/') == std::string::npos);
            must(paths.insert(e.path).second); // one path, one entry
        }
    } catch (const Error&) {
    }
    try {
        auto reading = driver.read_text("/srv/notes.txt");
        co_await std::move(reading);
    } catch (const Error&) {
    }
}

inline void sftp_stream(std::string_view bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // The whole stream waits in the socket; the session's requests wait
    // unread in the other direction (a few hundred bytes).
    for (std::size_t at = 0; at < bytes.size();) {
        auto n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
        if (n <= 0) std::abort();
        at += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    asio::io_context io;
    asio::co_spawn(io, sftp_conversation(io.get_executor(), fds[0]), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e); // only our Error is an answer
    });
    io.run();
    ::close(fds[1]);
}

// ---- HTTP -------------------------------------------------------------------

// A response as received: the head up to its blank line, then the body.
inline void http_response(std::string_view bytes) {
    auto end = bytes.find("\r\n\r\n");
    auto head = bytes.substr(0, end);
    auto body = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 4);
    if (is_valid_utf8(head)) {
        try {
            auto parsed = net::parse_response_head(head);
            (void)net::is_chunked(parsed.headers);
            (void)net::content_length(parsed.headers);
            for (const auto& [name, value] : parsed.headers) {
                must(name == trim_unicode(name));
                for (char c : name) must(!(c >= 'A' && c <= 'Z'));
            }
        } catch (const Error&) {
        }
    }
    try {
        must(online::decode_chunked_body(body).size() <= body.size());
    } catch (const Error&) {
    }
}

// ---- updater ----------------------------------------------------------------

// latest.json as the server sends it.
inline void update_manifest(std::string_view bytes) {
    try {
        auto manifest = online::parse_update_manifest(bytes);
        (void)online::build_check_result(manifest, "https://updates.example.com/latest.json");
        (void)online::is_newer_version("1.0.0", manifest.version);
    } catch (const Error&) {
    }
    (void)online::parse_version(bytes);
    (void)online::is_newer_version("1.0.0", bytes);
}

// A Location header against the URL it came from: the target is a URL the
// client can fetch, or an Error.
inline void update_redirect(std::string_view bytes) {
    auto split = bytes.find('\n');
    std::string_view current = "https://updates.example.com/v1/latest.json";
    std::string_view location = bytes;
    if (split != std::string_view::npos) {
        current = bytes.substr(0, split);
        location = bytes.substr(split + 1);
    }
    try {
        (void)online::parse_update_url(current);
        auto target = online::resolve_redirect_url(current, location);
        auto url = online::parse_update_url(target);
        must(url.host.find_first_of("\r\n") == std::string::npos && url.path.find_first_of("\r\n") == std::string::npos);
        must(online::update_request_head(url).ends_with("\r\n\r\n"));
    } catch (const Error&) {
    }
}

// ---- AI relay ---------------------------------------------------------------

// The reply's status (first two bytes) and body.
inline void ai_reply(std::string_view bytes) {
    if (bytes.size() < 2) return;
    auto status = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                             static_cast<unsigned char>(bytes[1]));
    std::string body(bytes.substr(2));
    try {
        auto r = online::read_chat_result({status, body}, "m");
        must(is_valid_utf8(r.content) && (!r.reasoning || !r.reasoning->empty()));
    } catch (const Error& e) {
        // "HTTP 65535: " and at most 2,000 characters and the ellipsis.
        must(e.message().size() <= 12 + 2000 * 4 + 3);
    }
    try {
        must(online::decode_chunked_response(body).size() <= body.size());
    } catch (const Error&) {
    }
}

// ---- the AI relay's reply stream --------------------------------------------

struct RelayRead {
    std::optional<std::string> reply;
    std::string error;
    bool operator==(const RelayRead&) const = default;
};

// Sends `bytes` in pieces of `piece` bytes, each taken by the reader before
// the next goes, so every run of one input reads alike; then ends the stream.
inline asio::awaitable<void> send_in_pieces(asio::local::stream_protocol::socket& out, int reader_fd,
                                            std::string_view bytes, std::size_t piece, const bool& done) {
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t at = 0; at < bytes.size() && !done; at += piece) {
        auto part = bytes.substr(at, piece);
        asio::error_code ec;
        co_await asio::async_write(out, asio::buffer(part.data(), part.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break; // the reader gave up and closed
        int waiting = 0;
        while (!done && ::ioctl(reader_fd, FIONREAD, &waiting) == 0 && waiting > 0)
            co_await asio::post(ex, asio::use_awaitable);
    }
    asio::error_code ignored;
    out.shutdown(asio::socket_base::shutdown_send, ignored);
}

inline asio::awaitable<void> read_relay_reply(net::Stream& stream, RelayRead& run, bool& done) {
    try {
        run.reply = co_await online::read_reply(stream);
    } catch (const Error& e) {
        run.error = e.message();
    }
    done = true;
    stream.close();
}

inline RelayRead relay_read(std::string_view bytes, std::size_t piece) {
    asio::io_context io;
    asio::local::stream_protocol::socket ours(io), theirs(io);
    asio::local::connect_pair(ours, theirs);
    // The relay reads a TCP socket; a socket pair reads the same way.
    asio::ip::tcp::socket as_tcp(io);
    as_tcp.assign(asio::ip::tcp::v4(), ours.release());
    const int reader_fd = as_tcp.native_handle();
    net::Stream stream(std::move(as_tcp));
    RelayRead run;
    bool done = false;
    asio::co_spawn(io, read_relay_reply(stream, run, done), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e); // only our Error is an answer
    });
    asio::co_spawn(io, send_in_pieces(theirs, reader_fd, bytes, piece, done), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return run;
}

// The server's whole reply, then the end of its connection. The first byte
// picks the pieces it arrives in; the second, when its top bit is set,
// pads the reply with "x" to within 128 bytes of the 2 MiB cap, so the cap
// and a Content-Length near it meet (a seed names such a length).
inline void ai_reply_stream(std::string_view bytes) {
    if (bytes.size() < 2) return;
    static constexpr std::size_t pieces[] = {1, 2, 3, 7, 64, 1000, 4093, 8192};
    std::size_t piece = pieces[static_cast<unsigned char>(bytes[0]) % std::size(pieces)];
    const auto pad = static_cast<unsigned char>(bytes[1]);
    std::string reply(bytes.substr(2));
    if (pad & 0x80) {
        std::size_t target = online::ai_reply_cap - 64 + (pad & 0x7f);
        if (reply.size() < target) reply.append(target - reply.size(), 'x');
        piece = std::max<std::size_t>(piece, 4093); // a few hundred reads, not millions
    }
    const std::string_view sent(reply);

    auto run = relay_read(sent, piece);
    if (run.reply) {
        // What the relay keeps is what the server sent, cut only at Content-Length.
        must(run.reply->size() <= online::ai_reply_cap && sent.substr(0, run.reply->size()) == *run.reply);
        auto head_end = sent.find("\r\n\r\n");
        std::optional<std::size_t> end;
        if (head_end != std::string_view::npos) {
            try {
                end = online::reply_length(sent.substr(0, head_end), head_end + 4);
            } catch (const Error&) {
                std::abort(); // a head that fails here fails the read above
            }
        }
        if (end) {
            must(*end >= head_end + 4 && *end - head_end - 4 <= online::ai_reply_cap);
            must(run.reply->size() == std::min(*end, sent.size()));
        } else {
            must(*run.reply == sent);
        }
    } else {
        must(!run.error.empty());
    }
    // How the bytes arrive changes nothing: whole blocks read the same.
    if (piece != 8192) must(relay_read(sent, 8192) == run);
}

// ---- session tools ----------------------------------------------------------

inline void server_metrics(std::string_view bytes) {
    try {
        (void)session::parse_server_metrics(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    } catch (const Error&) {
    }
    (void)session::utf8_error_description(bytes);
}

// The exit status (first byte: 0-254, 255 for none), then standard output and
// standard error split at the first NUL.
inline void tmux_listing(std::string_view bytes) {
    if (bytes.empty()) return;
    std::optional<std::uint32_t> status;
    if (static_cast<unsigned char>(bytes[0]) != 255) status = static_cast<unsigned char>(bytes[0]);
    bytes.remove_prefix(1);
    auto nul = bytes.find('\0');
    auto out_text = bytes.substr(0, nul);
    auto err_text = nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1);
    std::vector<std::uint8_t> out(out_text.begin(), out_text.end()), err(err_text.begin(), err_text.end());
    try {
        auto sessions = session::interpret_tmux_list(status, out, err);
        std::set<std::string> ids;
        for (const auto& s : sessions) {
            // Every listed id attaches by its number, and only once.
            must(session::parse_tmux_session_number(s.id).has_value());
            must(ids.insert(s.id).second);
        }
    } catch (const Error&) {
    }
}

// ---- host certificates ------------------------------------------------------

// A certificate blob; hosts from the principals it lists and a fixed one.
inline void host_certificate(std::string_view bytes) {
    ssh::Blob blob(bytes.begin(), bytes.end());
    (void)ssh::is_certificate_blob(blob);
    try {
        (void)ssh::key_blob_algorithm(blob);
    } catch (const Error&) {
    }
    std::vector<std::string> hosts{"example.org"};
    try {
        auto cert = ssh::parse_certificate(blob);
        must(cert.signed_length <= blob.size());
        if (!cert.principals.empty()) hosts.push_back(cert.principals.front());
    } catch (const Error&) {
    }
    for (const auto& host : hosts) {
        try {
            (void)ssh::verify_host_certificate(blob, host, 1797400800);
        } catch (const Error&) {
        }
    }
}

} // namespace brackwen::fuzz
