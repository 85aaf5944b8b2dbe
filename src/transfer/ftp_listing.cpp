#include "transfer/ftp_listing.hpp"

#include "core/text.hpp"
#include "transfer/driver.hpp"
#include "transfer/remote_path.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

namespace brackwen::transfer {

namespace {

using namespace std::chrono;

bool is_space(char c) { return c == ' ' || c == '\t'; }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::uint64_t> to_u64(std::string_view s) {
    if (!all_digits(s) || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

// The next run of non-blank bytes; `pos` moves past it.
std::string_view next_token(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && is_space(line[pos])) ++pos;
    std::size_t start = pos;
    while (pos < line.size() && !is_space(line[pos])) ++pos;
    return line.substr(start, pos - start);
}

// A Unix line's mode, without the eleventh character ls marks an ACL
// ("+"), a security context (".") or extended attributes ("@") with.
std::string_view mode_token(std::string_view line, std::size_t& pos) {
    auto mode = next_token(line, pos);
    if (mode.size() == 11 && std::string_view(".+@").find(mode[10]) != std::string_view::npos)
        mode.remove_suffix(1);
    return mode;
}

std::optional<unsigned> month_of(std::string_view word) {
    static constexpr std::string_view names[] = {"january", "february", "march",     "april",   "may",      "june",
                                                 "july",    "august",   "september", "october", "november", "december"};
    // A server in German lists these where the English ones differ; "Mär"
    // comes in UTF-8 or Latin-1.
    static constexpr std::pair<std::string_view, unsigned> german[] = {
        {"m\xc3\xa4r", 3}, {"m\xe4r", 3}, {"mrz", 3}, {"mai", 5}, {"okt", 10}, {"dez", 12}};
    if (word.size() < 3) return std::nullopt;
    std::string lower;
    for (char c : word) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (unsigned i = 0; i < 12; ++i)
        if (lower == names[i].substr(0, 3) || lower == names[i]) return i + 1;
    for (auto [name, month] : german)
        if (lower == name) return month;
    return std::nullopt;
}

// A civil date and time, or nothing when it names no real moment. Whole
// seconds count in 64 bits, so any four-digit year fits.
std::optional<sys_seconds> civil_time(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s = 0) {
    year_month_day date{year{y}, month{mo}, day{d}};
    if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    return sys_days(date) + hours(h) + minutes(mi) + seconds(s);
}

// The clock counts nanoseconds in 64 bits: years before 1677 or after 2262
// would overflow it, and then there is no time to give.
std::optional<system_clock::time_point> on_clock(sys_seconds t, nanoseconds fraction = nanoseconds(0)) {
    constexpr auto lowest = ceil<seconds>(system_clock::time_point::min().time_since_epoch());
    constexpr auto highest = floor<seconds>(system_clock::time_point::max().time_since_epoch());
    if (t.time_since_epoch() < lowest || t.time_since_epoch() > highest) return std::nullopt;
    system_clock::time_point whole(duration_cast<system_clock::duration>(t.time_since_epoch()));
    auto extra = duration_cast<system_clock::duration>(fraction);
    // The fraction is under a second and never negative: max() - extra cannot overflow.
    if (whole > system_clock::time_point::max() - extra) return std::nullopt;
    return whole + extra;
}

// "H:MM" with one or two digits each side.
std::optional<std::pair<unsigned, unsigned>> clock_time(std::string_view t) {
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto h = t.substr(0, colon), m = t.substr(colon + 1);
    if (h.empty() || h.size() > 2 || m.empty() || m.size() > 2 || !all_digits(h) || !all_digits(m))
        return std::nullopt;
    return std::pair{static_cast<unsigned>(*to_u64(h)), static_cast<unsigned>(*to_u64(m))};
}

// The fields of a Unix line from its owner to its date: the size and the
// time. `device`: the size column holds "major, minor" as ls shows a device's.
std::optional<std::pair<std::uint64_t, sys_seconds>> size_and_date(std::string_view line, std::size_t& pos,
                                                                   system_clock::time_point now, bool device,
                                                                   bool group) {
    if (next_token(line, pos).empty() || (group && next_token(line, pos).empty())) return std::nullopt;
    auto size_text = next_token(line, pos);
    if (device && size_text.size() > 1 && size_text.back() == ',') {
        // "1,   5": the minor number is a token of its own.
        size_text.remove_suffix(1);
        if (!all_digits(next_token(line, pos))) return std::nullopt;
    } else if (device && size_text.find(',') != std::string_view::npos) {
        auto comma = size_text.find(',');
        if (!all_digits(size_text.substr(comma + 1))) return std::nullopt;
        size_text = size_text.substr(0, comma);
    }
    auto size = to_u64(size_text);
    if (!size) return std::nullopt;
    auto mon = month_of(next_token(line, pos));
    auto day_text = next_token(line, pos);
    auto when = next_token(line, pos);
    if (!mon || day_text.empty() || day_text.size() > 2 || !all_digits(day_text)) return std::nullopt;
    auto d = static_cast<unsigned>(*to_u64(day_text));
    std::optional<sys_seconds> t;
    if (when.size() == 4 && all_digits(when)) {
        t = civil_time(static_cast<int>(*to_u64(when)), *mon, d, 0, 0);
    } else if (auto hm = clock_time(when)) {
        // No year shown: the current one, as the listing's own convention has it.
        int y = static_cast<int>(year_month_day(floor<days>(now)).year());
        t = civil_time(y, *mon, d, hm->first, hm->second);
    }
    if (!t) return std::nullopt;
    return std::pair{device ? 0 : *size, *t};
}

std::optional<FtpListEntry> parse_unix(std::string_view line, system_clock::time_point now, bool device = false) {
    std::size_t pos = 0;
    auto mode = mode_token(line, pos);
    if (mode.size() != 10) return std::nullopt;
    FtpListEntry e;
    switch (mode[0]) {
    case 'd': e.kind = FtpEntryKind::dir; break;
    case 'l': e.kind = FtpEntryKind::link; break;
    case '-': e.kind = FtpEntryKind::file; break;
    default: return std::nullopt;
    }
    for (int i = 0; i < 9; ++i) {
        char c = mode[static_cast<std::size_t>(i) + 1];
        if (std::string_view("-rwxsStT").find(c) == std::string_view::npos) return std::nullopt;
        e.permissions[static_cast<std::size_t>(i)] = c != '-' && c != 'S' && c != 'T';
    }
    if (!all_digits(next_token(line, pos))) return std::nullopt; // links
    auto after_links = pos;
    auto fields = size_and_date(line, pos, now, device, true);
    // Some servers leave the group out: the size is then where the group
    // was, and the month word where the size was, so only one reading fits.
    if (!fields) {
        pos = after_links;
        fields = size_and_date(line, pos, now, device, false);
    }
    if (!fields) return std::nullopt;
    e.size = fields->first;
    // A real date the clock cannot hold keeps its entry, with the epoch.
    e.modified = on_clock(fields->second).value_or(system_clock::time_point{});
    // ls puts exactly one blank before the name: the name is every byte after
    // it, so " lead" and "lead" stay two names.
    if (pos >= line.size() || !is_space(line[pos])) return std::nullopt;
    std::string_view name = line.substr(pos + 1);
    if (e.kind == FtpEntryKind::link) {
        auto arrow = name.find(" -> ");
        // Two arrows: either could part the name from the target.
        if (arrow != std::string_view::npos && name.find(" -> ", arrow + 1) != std::string_view::npos)
            return std::nullopt;
        if (arrow != std::string_view::npos) {
            e.link_target = std::string(name.substr(arrow + 4));
            name = name.substr(0, arrow);
        }
    }
    if (name.empty()) return std::nullopt;
    e.name = std::string(name);
    return e;
}

std::optional<FtpListEntry> parse_msdos(std::string_view line) {
    std::size_t pos = 0;
    auto date = next_token(line, pos);
    if (date.size() != 8 || date[2] != '-' || date[5] != '-') return std::nullopt;
    auto mo = date.substr(0, 2), d = date.substr(3, 2), y = date.substr(6, 2);
    if (!all_digits(mo) || !all_digits(d) || !all_digits(y)) return std::nullopt;
    auto time_text = next_token(line, pos);
    // "03:04PM", or "03:04" and "PM" apart.
    std::string_view ampm;
    if (time_text.size() == 7) {
        ampm = time_text.substr(5);
        time_text = time_text.substr(0, 5);
    } else if (time_text.size() == 5) {
        ampm = next_token(line, pos);
    } else {
        return std::nullopt;
    }
    if (time_text[2] != ':' || !all_digits(time_text.substr(0, 2)) || !all_digits(time_text.substr(3, 2)))
        return std::nullopt;
    bool pm;
    if (ampm == "PM" || ampm == "pm")
        pm = true;
    else if (ampm == "AM" || ampm == "am")
        pm = false;
    else
        return std::nullopt;
    auto h12 = static_cast<unsigned>(*to_u64(time_text.substr(0, 2)));
    if (h12 < 1 || h12 > 12) return std::nullopt;
    unsigned h = h12 % 12 + (pm ? 12 : 0);
    // POSIX %y: 69-99 are 1969-1999, 00-68 are 2000-2068.
    int yy = static_cast<int>(*to_u64(y));
    int full_year = yy >= 69 ? 1900 + yy : 2000 + yy;
    auto t = civil_time(full_year, static_cast<unsigned>(*to_u64(mo)), static_cast<unsigned>(*to_u64(d)), h,
                        static_cast<unsigned>(*to_u64(time_text.substr(3, 2))));
    if (!t) return std::nullopt;
    FtpListEntry e;
    e.modified = on_clock(*t).value_or(system_clock::time_point{});
    e.permissions.fill(true);
    auto what = next_token(line, pos);
    if (what == "<DIR>") {
        e.kind = FtpEntryKind::dir;
    } else {
        std::string digits;
        for (char c : what)
            if (c != ',') digits.push_back(c);
        auto size = to_u64(digits);
        if (!size || what.front() == ',') return std::nullopt;
        e.size = *size;
    }
    // One blank parts the size from the name; "<DIR>" stands in a size
    // column it pads with nine more. Blanks past those belong to the name.
    std::size_t blanks = 0;
    while (pos + blanks < line.size() && line[pos + blanks] == ' ') ++blanks;
    std::size_t skip = 1;
    if (e.kind == FtpEntryKind::dir && blanks >= 10)
        skip = 10;
    else if (e.kind == FtpEntryKind::dir && blanks != 1)
        return std::nullopt; // neither form: no telling where the name starts
    if (blanks < skip || pos + skip >= line.size()) return std::nullopt;
    e.name = std::string(line.substr(pos + skip));
    return e;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "%Y%m%d%H%M%S" with an optional fraction.
std::optional<system_clock::time_point> fact_time(std::string_view v) {
    auto dot = v.find('.');
    auto whole = v.substr(0, dot);
    if (whole.size() != 14 || !all_digits(whole)) return std::nullopt;
    auto num = [&](std::size_t at, std::size_t n) { return static_cast<unsigned>(*to_u64(whole.substr(at, n))); };
    auto t = civil_time(static_cast<int>(num(0, 4)), num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2));
    if (!t) return std::nullopt;
    std::uint64_t ns = 0;
    if (dot != std::string_view::npos) {
        auto frac = v.substr(dot + 1);
        if (frac.empty() || frac.size() > 9 || !all_digits(frac)) return std::nullopt;
        ns = *to_u64(frac);
        for (auto i = frac.size(); i < 9; ++i) ns *= 10;
    }
    return on_clock(*t, nanoseconds(static_cast<std::int64_t>(ns)));
}

// "/" would make a path of two names and NUL cuts a name short: no server
// file has either, so an entry with one names nothing we could reach.
bool listable(std::string_view name) {
    return name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

} // namespace

std::optional<FtpListEntry> parse_ftp_fact_line(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    auto facts = line.substr(0, space);
    auto name = line.substr(space + 1);
    if (name.empty() || facts.back() != ';') return std::nullopt;
    FtpListEntry e;
    e.permissions.fill(true);
    std::size_t start = 0;
    while (start < facts.size()) {
        auto semi = facts.find(';', start);
        auto fact = facts.substr(start, semi - start);
        start = semi + 1;
        auto eq = fact.find('=');
        if (eq == std::string_view::npos || eq == 0) return std::nullopt;
        auto key = lower_ascii(fact.substr(0, eq));
        auto value = fact.substr(eq + 1);
        if (key == "type") {
            auto type = lower_ascii(value);
            e.type_fact = type;
            e.self_or_parent = type == "cdir" || type == "pdir";
            if (type == "dir" || e.self_or_parent)
                e.kind = FtpEntryKind::dir;
            else if (type == "link")
                e.kind = FtpEntryKind::link;
            else
                e.kind = FtpEntryKind::file;
        } else if (key == "size") {
            e.size = to_u64(value).value_or(0);
        } else if (key == "modify") {
            e.modified = fact_time(value).value_or(system_clock::time_point{});
        } else if (key == "unix.mode") {
            unsigned mode = 0;
            bool ok = !value.empty() && value.size() <= 6;
            for (char c : value) {
                if (c < '0' || c > '7') ok = false;
                mode = mode * 8 + static_cast<unsigned>(c - '0');
            }
            if (ok)
                for (int i = 0; i < 9; ++i) e.permissions[static_cast<std::size_t>(i)] = (mode & (0400u >> i)) != 0;
        }
        // unix.uid and unix.gid are read past: nothing here shows an owner.
    }
    e.name = std::string(name);
    return e;
}

std::optional<FtpListEntry> parse_ftp_unix_line(std::string_view line, system_clock::time_point now) {
    return parse_unix(line, now);
}

std::optional<FtpTypedEntry> parse_ftp_unix_typed_line(std::string_view line, system_clock::time_point now) {
    auto at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos) return std::nullopt;
    char letter = line[at];
    std::optional<FtpListEntry> parsed;
    if (std::string_view("pcbs").find(letter) != std::string_view::npos) {
        std::string as_file(line);
        as_file[at] = '-';
        parsed = parse_unix(as_file, now, letter == 'c' || letter == 'b');
        // Some servers show a device's size instead of its numbers.
        if (!parsed && (letter == 'c' || letter == 'b')) parsed = parse_unix(as_file, now);
    } else {
        parsed = parse_unix(line, now);
    }
    if (!parsed) return std::nullopt;
    return FtpTypedEntry{letter, std::move(*parsed)};
}

std::optional<std::string> ftp_fact_type(std::string_view line) {
    auto parsed = parse_ftp_fact_line(line);
    if (!parsed || parsed->type_fact.empty()) return std::nullopt;
    return std::move(parsed->type_fact);
}

namespace {

// A mode as ls prints it: a type letter ls uses (a door "D", a port "P",
// a whiteout "w", "?" for what it could not stat among them), nine
// permission characters ("l" and "L" for mandatory locking), maybe a mark
// for an ACL; then at least one more field.
bool has_unix_shape(std::string_view line) {
    std::size_t pos = 0;
    auto mode = mode_token(line, pos);
    if (mode.size() != 10 || std::string_view("-bcCdDlMnpPsw?").find(mode[0]) == std::string_view::npos)
        return false;
    if (mode.substr(1).find_first_not_of("-rwxsStTlL?") != std::string_view::npos) return false;
    return !next_token(line, pos).empty();
}

// An MS-DOS date, with a two- or four-digit year, then a time of day.
bool has_msdos_shape(std::string_view line) {
    std::size_t pos = 0;
    auto date = next_token(line, pos);
    if ((date.size() != 8 && date.size() != 10) || date[2] != '-' || date[5] != '-' ||
        !all_digits(date.substr(0, 2)) || !all_digits(date.substr(3, 2)) || !all_digits(date.substr(6)))
        return false;
    auto time = next_token(line, pos);
    auto colon = time.find(':');
    return (colon == 1 || colon == 2) && all_digits(time.substr(0, colon)) && time.size() >= colon + 3 &&
           all_digits(time.substr(colon + 1, 2));
}

// Facts ("name=value;", a value may hold blanks) then the space before a
// name; a line that starts with that space has no facts.
bool has_fact_shape(std::string_view line) {
    if (line.size() > 1 && line[0] == ' ') return true;
    std::size_t pos = 0;
    while (pos < line.size() && line[pos] != ' ') {
        auto eq = line.find('=', pos);
        if (eq == std::string_view::npos || eq == pos) return false;
        if (line.substr(pos, eq - pos).find_first_of(" ;") != std::string_view::npos) return false;
        auto semi = line.find(';', eq + 1);
        if (semi == std::string_view::npos) return false;
        pos = semi + 1;
    }
    return pos > 0 && pos < line.size();
}

} // namespace

bool ftp_line_has_listing_shape(std::string_view line) {
    return has_unix_shape(line) || has_msdos_shape(line) || has_fact_shape(line);
}

std::optional<FtpListEntry> parse_ftp_list_line(std::string_view line, system_clock::time_point now) {
    if (auto e = parse_unix(line, now)) return e;
    if (auto e = parse_msdos(line)) return e;
    return parse_ftp_fact_line(line);
}

std::string ftp_permission_triplet(const FtpListEntry& entry, PermissionClass cls) {
    auto base = static_cast<std::size_t>(cls) * 3;
    std::string out = "---";
    if (entry.permissions[base]) out[0] = 'r';
    if (entry.permissions[base + 1]) out[1] = 'w';
    if (entry.permissions[base + 2]) out[2] = 'x';
    return out;
}

namespace {

FileEntry to_file_entry(FtpListEntry parsed, const std::string& directory) {
    FileEntry e;
    e.is_dir = parsed.kind == FtpEntryKind::dir;
    e.size = parsed.size;
    e.modified = format_listing_time(parsed.modified);
    e.permissions = std::string(e.is_dir ? "d" : "-") + ftp_permission_triplet(parsed, PermissionClass::user) +
                    ftp_permission_triplet(parsed, PermissionClass::group) +
                    ftp_permission_triplet(parsed, PermissionClass::others);
    e.path = remote_text(join_remote_path(directory, parsed.name));
    e.name = lossy_utf8(parsed.name);
    return e;
}

// The entry of one line in the listing's form, with the names no path of
// ours may hold left out.
std::optional<FtpListEntry> listed_entry(std::string_view line, bool facts_only, system_clock::time_point now) {
    auto body = ftp_line_body(line);
    auto parsed = facts_only ? parse_ftp_fact_line(body) : parse_ftp_list_line(body, now);
    if (!parsed || (facts_only && parsed->self_or_parent) || !listable(parsed->name)) return std::nullopt;
    return parsed;
}

} // namespace

std::optional<FileEntry> ftp_file_entry(std::string_view line, const std::string& directory,
                                        system_clock::time_point now) {
    // Only the line end goes: blanks at either end of a name are part of it,
    // and an operation on " a " must not reach "a".
    auto parsed = parse_ftp_list_line(ftp_line_body(line), now);
    if (!parsed || !listable(parsed->name)) return std::nullopt;
    return to_file_entry(std::move(*parsed), directory);
}

bool ftp_line_says_nothing(std::string_view line, system_clock::time_point now) {
    auto body = ftp_line_body(line);
    if (body.substr(0, 6) == "total " && all_digits(body.substr(6))) return true;
    auto parsed = parse_ftp_list_line(body, now);
    return parsed && (parsed->self_or_parent || parsed->name == "." || parsed->name == "..");
}

std::optional<FileEntry> ftp_fact_entry(std::string_view line, const std::string& directory) {
    auto parsed = parse_ftp_fact_line(ftp_line_body(line));
    if (!parsed || parsed->self_or_parent || !listable(parsed->name)) return std::nullopt;
    return to_file_entry(std::move(*parsed), directory);
}

std::optional<std::uint16_t> parse_pasv_port(std::string_view text) {
    // The six numbers are the first run of digits and commas that holds six.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') continue;
        if (i > 0 && (text[i - 1] >= '0' && text[i - 1] <= '9')) continue;
        std::vector<std::uint64_t> parts;
        std::size_t j = i;
        while (true) {
            std::size_t k = j;
            while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
            auto v = to_u64(text.substr(j, k - j));
            if (!v || *v > 255) break;
            parts.push_back(*v);
            if (parts.size() == 6 || k >= text.size() || text[k] != ',') {
                j = k;
                break;
            }
            j = k + 1;
        }
        if (parts.size() != 6) continue;
        if (j < text.size() && (text[j] == ',' || (text[j] >= '0' && text[j] <= '9'))) return std::nullopt;
        auto port = static_cast<std::uint16_t>(parts[4] * 256 + parts[5]);
        if (port == 0) return std::nullopt;
        return port;
    }
    return std::nullopt;
}

std::optional<std::string> parse_pwd_reply(std::string_view text) {
    // From the first quote on, "" stands for one quote and the first lone
    // quote ends the name: what follows is the server's comment, which may
    // hold quotes of its own.
    auto first = text.find('"');
    if (first == std::string_view::npos) return std::nullopt;
    std::string dir;
    for (auto i = first + 1; i < text.size(); ++i) {
        if (text[i] != '"') {
            dir.push_back(text[i]);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '"') {
            dir.push_back('"');
            ++i;
            continue;
        }
        // Paths are built on this folder: a relative one names nothing sure.
        if (dir.empty() || dir.front() != '/') return std::nullopt;
        return dir;
    }
    return std::nullopt;
}

bool ftp_records_end_in_crlf(std::string_view bytes) {
    auto last = bytes.rfind('\n');
    if (last == std::string_view::npos || last == 0 || bytes[last - 1] != '\r') return false;
    std::size_t crlf = 0, bare = 0;
    for (auto lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n', lf + 1))
        ++(lf > 0 && bytes[lf - 1] == '\r' ? crlf : bare);
    return crlf >= bare;
}

namespace {

// Every record of a listing with its line end, blank ones too.
std::vector<std::string_view> listing_records(std::string_view bytes) {
    // Where records end in CR LF, a bare LF is a byte of a name.
    const std::string_view end = ftp_records_end_in_crlf(bytes) ? "\r\n" : "\n";
    std::vector<std::string_view> records;
    std::size_t start = 0;
    while (start < bytes.size()) {
        auto at = bytes.find(end, start);
        auto stop = at == std::string_view::npos ? bytes.size() : at + end.size();
        records.push_back(bytes.substr(start, stop - start));
        start = stop;
    }
    return records;
}

std::optional<FtpListEntry> parsed_in_form(std::string_view body, bool facts_only, system_clock::time_point now) {
    return facts_only ? parse_ftp_fact_line(body) : parse_ftp_list_line(body, now);
}

} // namespace

std::vector<std::string_view> ftp_listing_lines(std::string_view bytes) {
    auto lines = listing_records(bytes);
    std::erase_if(lines, [](std::string_view line) { return ftp_line_body(line).empty(); });
    return lines;
}

FtpListing read_ftp_listing(std::string_view bytes, const std::string& directory, bool facts_only,
                            system_clock::time_point now) {
    FtpListing out;
    std::vector<FtpListEntry> listed;
    // Where the last entry's text starts, while the lines after it may be
    // the rest of its name: its text is always one run of the listing's bytes.
    const char* open = nullptr;
    for (auto line : listing_records(bytes)) {
        auto body = ftp_line_body(line);
        if (body.empty()) {
            // Records are not blank in the listing forms: a blank one parts
            // them (ls -R puts one before each folder's header). Taking it
            // into a name would take the lines after it too.
            open = nullptr;
            continue;
        }
        if (auto e = listed_entry(line, facts_only, now)) {
            listed.push_back(std::move(*e));
            open = body.data();
            continue;
        }
        if (ftp_line_says_nothing(line, now)) {
            open = nullptr;
            continue;
        }
        ++out.unread;
        // A line no form takes, right after an entry, may be the rest of
        // that entry's text, cut at a line break in its name ("crlf\r\nname"
        // reads as "crlf" and "name"). The entry is read again from its
        // whole text, line breaks and all: FTP cannot reach such a name, so
        // every operation on it is refused, and a real "crlf" beside it
        // keeps its own path. A link's text holds its target too, so a piece
        // after " -> " goes onto the target. A line shaped like a listing
        // line is a line of its own, even in a form or with a field we do
        // not read (a socket, a door, a month word in French); taken into a
        // name, it would make up a name no file has. Nor is a piece one that
        // leaves no name we could list ("/" in it, a second arrow): the entry
        // stands as read.
        if (open && !ftp_line_has_listing_shape(body)) {
            auto whole = std::string_view(open, static_cast<std::size_t>(body.data() + body.size() - open));
            auto joined = parsed_in_form(whole, facts_only, now);
            if (joined && joined->kind == listed.back().kind && listable(joined->name)) {
                listed.back() = std::move(*joined);
                continue;
            }
        }
        open = nullptr;
    }
    for (auto& e : listed) out.entries.push_back(to_file_entry(std::move(e), directory));
    // Two entries of one path: no telling which is the real one. The keys
    // are copies: erasing moves the entries, and a short path moves its bytes.
    std::map<std::string, int> seen;
    for (const auto& e : out.entries) ++seen[e.path];
    auto before = out.entries.size();
    std::erase_if(out.entries, [&](const FileEntry& e) { return seen[e.path] > 1; });
    out.unread += before - out.entries.size();
    return out;
}

std::string_view ftp_line_body(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

} // namespace brackwen::transfer
