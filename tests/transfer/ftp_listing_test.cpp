// What an FTP server says, line by line: replies, 227, PWD and listings.

#include "core/error.hpp"
#include "transfer/ftp_control.hpp"
#include "transfer/ftp_listing.hpp"

#include <gtest/gtest.h>

namespace brackwen::testing {
namespace {

using namespace transfer;
using namespace std::chrono;

const system_clock::time_point june_2026 = sys_days(year{2026} / 6 / 15) + hours(10);

TEST(FtpReplyReader, SplitsSingleAndMultiLineReplies) {
    struct Case {
        std::string bytes;
        std::vector<int> codes;      // replies taken, in order
        std::size_t last_lines = 0;  // line count of the last reply
    };
    const Case cases[] = {
        {"220 ready\r\n", {220}, 1},
        {"220 ready\n", {220}, 1},
        {"200\r\n", {200}, 1},
        {"230-Welcome\r\n230-more\r\n230 done\r\n", {230}, 3},
        // Inner lines may start with other codes or the same code and a dash.
        {"211-Features:\r\n 211 not the end\r\n500 inner\r\n211-still\r\n211 End\r\n", {211}, 5},
        {"250-Listing\r\n type=file;size=3; a\r\n250 End\r\n226 x\r\n", {250, 226}, 1},
        // A half reply waits for more bytes.
        {"150 ok\r\n226-part", {150}, 1},
    };
    for (const auto& c : cases) {
        FtpReplyReader reader;
        reader.feed(c.bytes);
        std::vector<int> codes;
        std::size_t last = 0;
        while (auto r = reader.next()) {
            codes.push_back(r->code);
            last = r->lines.size();
        }
        EXPECT_EQ(codes, c.codes) << c.bytes;
        EXPECT_EQ(last, c.last_lines) << c.bytes;
    }
}

TEST(FtpReplyReader, ByteByByteGivesTheSameReply) {
    std::string bytes = "257-\"/a b\" is\r\n257 current\r\n";
    FtpReplyReader reader;
    std::optional<FtpReply> got;
    for (char c : bytes) {
        EXPECT_FALSE(got);
        reader.feed(std::string_view(&c, 1));
        got = reader.next();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, 257);
    EXPECT_EQ(got->text(), "257-\"/a b\" is\n257 current");
}

// A long multi-line reply arriving a line per read is looked at once: each
// call resumes where the last stopped.
TEST(FtpReplyReader, ResumesWhereItStopped) {
    constexpr int lines = 65536;
    const std::string line = "211-feature\r\n"; // 65,536 of them stay under the 1 MiB cap
    FtpReplyReader reader;
    std::uint64_t fed = 0;
    for (int i = 0; i < lines; ++i) {
        reader.feed(line);
        fed += line.size();
        ASSERT_FALSE(reader.next());
    }
    reader.feed("211 End\r\n");
    fed += 9;
    auto reply = reader.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 211);
    EXPECT_EQ(reply->lines.size(), static_cast<std::size_t>(lines) + 1);
    EXPECT_EQ(reader.bytes_examined(), fed);
    // Byte by byte, every byte is still looked at once.
    FtpReplyReader slow;
    std::string bytes = "230-Welcome\r\n230-more\r\n230 done\r\n200 next\r\n";
    std::vector<int> codes;
    for (char c : bytes) {
        slow.feed(std::string_view(&c, 1));
        while (auto r = slow.next()) codes.push_back(r->code);
    }
    EXPECT_EQ(codes, (std::vector<int>{230, 200}));
    EXPECT_EQ(slow.bytes_examined(), bytes.size());
}

TEST(FtpReplyReader, RefusesWhatIsNoReply) {
    const std::string bad[] = {"hello\r\n", "22 short\r\n", "600 out of range\r\n", "2x0 letters\r\n",
                               "220x no separator\r\n", "\r\n"};
    for (const auto& b : bad) {
        FtpReplyReader reader;
        reader.feed(b);
        EXPECT_THROW(reader.next(), Error) << b;
    }
    // Bounded: a reply that never ends fails at 1 MiB, with or without line ends.
    FtpReplyReader endless;
    endless.feed("220-");
    for (int i = 0; i < 20; ++i) endless.feed(std::string(64 * 1024, 'x') + "\r\n");
    EXPECT_THROW(endless.next(), Error);
    FtpReplyReader one_line;
    one_line.feed("220 " + std::string(max_reply_bytes + 1, 'x'));
    EXPECT_THROW(one_line.next(), Error);
}

TEST(FtpPasvReply, TakesThePortOnly) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"Entering Passive Mode (127,0,0,1,195,80).", 50000},
        {"Entering Passive Mode (0,0,0,0,4,1)", 1025},
        {"Entering Passive Mode 10,1,2,3,0,21", 21},
        {"=(192,168,1,1,255,255)", 65535},
        {"Entering Passive Mode (127,0,0,1,256,1)", std::nullopt},
        {"Entering Passive Mode (127,0,0,1,1)", std::nullopt},
        {"Entering Passive Mode (127,0,0,1,1,2,3)", std::nullopt},
        {"Entering Passive Mode (127,0,0,1,0,0)", std::nullopt},
        {"Entering Passive Mode", std::nullopt},
        {"(1,2,3,4,5,99999999999999999999999)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pasv_port(c.text), c.port) << c.text;
}

// The folder is the quoted text with "" read as one quote, ended by the
// first lone quote: "/a""b" and "/a""""b" are two folders side by side.
TEST(FtpPwdReply, QuotedFolderWithDoubledQuotes) {
    struct Case {
        std::string text;
        std::optional<std::string> dir;
    };
    const Case cases[] = {
        {"257 \"/home/u\" is the current directory", "/home/u"},
        {"257 \"/a \"\"q\"\" b\" created", "/a \"q\" b"},
        {"257 \"/a\"\"b\"", "/a\"b"},
        {"257 \"/a\"\"\"\"b\"", "/a\"\"b"},
        {"257 \"/a\"\"b\" is \"current\"", "/a\"b"},
        {"257 \"/ends\"\"\"", "/ends\""},
        {"257 \"/\"", "/"},
        {"257 \"/ lead \" here", "/ lead "},
        // Unterminated, not absolute, or no quote at all.
        {"257 \"/home", std::nullopt},
        {"257 \"/a\"\"", std::nullopt},
        {"257 \"\"", std::nullopt},
        {"257 \"home/u\"", std::nullopt},
        {"257 \"C:/x\"", std::nullopt},
        {"257 /home/u", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pwd_reply(c.text), c.dir) << c.text;
}

TEST(FtpListing, EachFormToAnEntry) {
    struct Case {
        std::string line;
        std::string name, path, modified, permissions;
        bool is_dir;
        std::uint64_t size;
    };
    const Case cases[] = {
        // Unix: year, time (current year), every marker.
        {"-rw-r--r--    1 0        0            1234 Mar 05  2021 notes.txt", "notes.txt", "/srv/notes.txt",
         "2021-03-05 00:00", "-rw-r--r--", false, 1234},
        {"drwxr-xr-x    2 0        0            4096 Dec 14 04:38 pub", "pub", "/srv/pub", "2026-12-14 04:38",
         "drwxr-xr-x", true, 4096},
        {"lrwxrwxrwx 1 u g 9 Jan 1 9:05 docs -> /srv/docs", "docs", "/srv/docs", "2026-01-01 09:05", "-rwxrwxrwx",
         false, 9},
        {"-rwsr-xr-x 1 u g 1 Jan 02 2020 suid", "suid", "/srv/suid", "2020-01-02 00:00", "-rwxr-xr-x", false, 1},
        {"-rwSr--r-- 1 u g 1 Jan 02 2020 suid2", "suid2", "/srv/suid2", "2020-01-02 00:00", "-rw-r--r--", false, 1},
        {"drwxrwxrwt 1 u g 1 Jan 02 2020 tmp", "tmp", "/srv/tmp", "2020-01-02 00:00", "drwxrwxrwx", true, 1},
        {"drwxrwsrwT 1 u g 1 Jan 02 2020 st", "st", "/srv/st", "2020-01-02 00:00", "drwxrwxrw-", true, 1},
        // The name keeps inner and trailing spaces; leading blanks of the line go.
        {"  -rw-r--r-- 1 u g 5 Feb 28 2024 two  words ", "two  words ", "/srv/two  words ", "2024-02-28 00:00",
         "-rw-r--r--", false, 5},
        {"-rw-r--r-- 1 u g 5 feb 29 2024 leap\r\n", "leap", "/srv/leap", "2024-02-29 00:00", "-rw-r--r--", false, 5},
        // ls's eleventh mode character: an ACL, a security context, extended attributes.
        {"-rw-r--r--+ 1 u g 5 Feb 28 2024 acl", "acl", "/srv/acl", "2024-02-28 00:00", "-rw-r--r--", false, 5},
        {"drwxr-xr-x. 2 u g 6 Feb 28 2024 ctx", "ctx", "/srv/ctx", "2024-02-28 00:00", "drwxr-xr-x", true, 6},
        {"-rw-r--r--@ 1 u g 5 Feb 28 2024 xattr", "xattr", "/srv/xattr", "2024-02-28 00:00", "-rw-r--r--", false, 5},
        // Month words in German, in UTF-8 and Latin-1; a line without the group.
        {"-rw-r--r--    1 0 0 3 Dez 16 03:30 b", "b", "/srv/b", "2026-12-16 03:30", "-rw-r--r--", false, 3},
        {"-rw-r--r-- 1 u g 3 M\xc3\xa4r 05 2021 m", "m", "/srv/m", "2021-03-05 00:00", "-rw-r--r--", false, 3},
        {"-rw-r--r-- 1 u g 3 m\xe4r 05 2021 m", "m", "/srv/m", "2021-03-05 00:00", "-rw-r--r--", false, 3},
        {"-rw-r--r-- 1 u g 3 Mrz 05 2021 m", "m", "/srv/m", "2021-03-05 00:00", "-rw-r--r--", false, 3},
        {"drwxr-xr-x 2 u g 6 MAI 01 2021 d", "d", "/srv/d", "2021-05-01 00:00", "drwxr-xr-x", true, 6},
        {"-rw-r--r-- 1 u g 3 Okt 05 2021 o", "o", "/srv/o", "2021-10-05 00:00", "-rw-r--r--", false, 3},
        {"-rw-r--r--    1 ftp           12 Nov 16 03:30 x", "x", "/srv/x", "2026-11-16 03:30", "-rw-r--r--", false,
         12},
        {"lrwxrwxrwx 1 u 9 Jan 1 9:05 ln -> 1 2", "ln", "/srv/ln", "2026-01-01 09:05", "-rwxrwxrwx", false, 9},
        // MS-DOS, both AM/PM spellings, the %y split at 69.
        {"01-02-23  03:04PM       <DIR>          Folder", "Folder", "/srv/Folder", "2023-01-02 15:04", "drwxrwxrwx",
         true, 0},
        {"12-31-69  12:00AM              1,234,567 old file.bin", "old file.bin", "/srv/old file.bin",
         "1969-12-31 00:00", "-rwxrwxrwx", false, 1234567},
        {"07-04-68 12:30 PM 10 a", "a", "/srv/a", "2068-07-04 12:30", "-rwxrwxrwx", false, 10},
        // Fact lines.
        {"type=file;size=42;modify=20240102030405.123;unix.mode=0640;unix.uid=1;unix.gid=2; f.txt", "f.txt",
         "/srv/f.txt", "2024-01-02 03:04", "-rw-r-----", false, 42},
        {"Type=DIR;Modify=20240102030405; sub", "sub", "/srv/sub", "2024-01-02 03:04", "drwxrwxrwx", true, 0},
        {"type=link;size=3; ln", "ln", "/srv/ln", "1970-01-01 00:00", "-rwxrwxrwx", false, 3},
        {"type=file; a b ", "a b ", "/srv/a b ", "1970-01-01 00:00", "-rwxrwxrwx", false, 0},
    };
    for (const auto& c : cases) {
        auto e = ftp_file_entry(c.line, "/srv", june_2026);
        ASSERT_TRUE(e) << c.line;
        EXPECT_EQ(e->name, c.name) << c.line;
        EXPECT_EQ(e->path, c.path) << c.line;
        EXPECT_EQ(e->modified, c.modified) << c.line;
        EXPECT_EQ(e->permissions, c.permissions) << c.line;
        EXPECT_EQ(e->is_dir, c.is_dir) << c.line;
        EXPECT_EQ(e->size, c.size) << c.line;
    }
}

TEST(FtpListing, LinesThatYieldNothing) {
    const std::string lines[] = {
        "",
        "   ",
        "total 0",
        "total 12",
        "drwxr-xr-x 2 u g 4096 Dec 14 04:38 .",
        "drwxr-xr-x 2 u g 4096 Dec 14 04:38 ..",
        "type=cdir; .",
        "crw-r--r-- 1 u g 1 Jan 02 2020 device",      // no such type here
        "-rw-r--r-- 1 u g 1 Foo 02 2020 badmonth",
        "-rw-r--r-- 1 u g 1 Feb 30 2020 badday",
        "-rw-r--r-- 1 u g 1 Feb 28 25:00 badtime",
        "-rwxqwxrwx 1 u g 1 Jan 02 2020 badperm",
        "-rw-r--r--x 1 u g 1 Jan 02 2020 elevenx",
        "-rw-r--r--++ 1 u g 1 Jan 02 2020 twelve",
        "-rw-r--r-- 1 u g 1 Jan 02 2020",             // no name
        "13-01-23  03:04PM 1 badmonth",
        "01-02-23  13:04PM 1 badhour",
        "01-02-23  03:04XM 1 noampm",
        "01-02-23  03:04PM 1",
        "01-02-23  03:04PM       <DIR>   three",
        "lrwxrwxrwx 1 u g 9 Jan 1 9:05 a -> b -> c",
        "type=file;size=1;",                           // no name
        "nofacts name",
        // Names that must never become a path of ours.
        "-rw-r--r-- 1 u g 1 Jan 02 2020 a/b",
        "type=file; ../up",
        std::string("type=file; nul\0x", 16),
    };
    for (const auto& l : lines) EXPECT_FALSE(ftp_file_entry(l, "/srv", june_2026)) << l;
}

// A tree delete stops at lines it cannot read; these are the lines that
// carry no entry by design.
TEST(FtpListing, LinesThatSayNothingAndLinesWeCannotRead) {
    struct Case {
        std::string line;
        bool says_nothing;
    };
    const Case cases[] = {
        {"total 0", true},
        {"total 12\r\n", true},
        {"drwxr-xr-x 2 u g 4096 Dec 14 04:38 .", true},
        {"drwxr-xr-x. 2 u g 4096 Dec 14 04:38 ..", true},
        {"type=cdir;modify=20200101000000; /srv/x", true},
        {"type=pdir; x", true},
        {"type=file; .", true},
        {"total", false},
        {"total 1x", false},
        {"crw-r--r-- 1 u g 1 Jan 02 2020 device", false},
        {"prw-r--r-- 1 u g 1 Jan 02 2020 fifo", false},
        {"garbage line", false},
        {"second half of a name", false},
        {"-rw-r--r-- 1 u g 1 Jan 02 2020 a/b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ftp_line_says_nothing(c.line, june_2026), c.says_nothing) << c.line;
}

// A whole listing keeps only entries it is sure of: two of one path are
// both left out. An entry followed by lines no form takes, and of no
// listing line's shape, lost the rest of its name at a line break: it
// keeps the name put back together, which FTP cannot reach, and only ever
// as the bytes the server sent. Where records end in CR LF, as FTP asks, a
// bare LF is a byte of the name.
TEST(FtpListing, WholeListingsLeaveOutWhatIsUnsure) {
    const std::string f = "-rw-r--r-- 1 u g 1 Jan 02 2020 ";
    const std::string l = "lrwxrwxrwx    1 0 0 3 Dec 16 03:30 ";
    const std::string a = "-rw-r--r--    1 0 0 3 Nov 16 03:30 a\r\n";
    const std::string d = "drwxr-xr-x    2 0 0 4096 Nov 16 03:30 dir\r\n";
    struct Case {
        std::string bytes;
        bool facts_only;
        std::vector<std::string> paths;
        std::size_t unread;
    };
    const Case cases[] = {
        {"total 2\r\n" + f + "a\r\n" + f + "b\r\n", false, {"/s/a", "/s/b"}, 0},
        {f + "a\r\n" + f + "a\r\n" + f + "b\r\n", false, {"/s/b"}, 2},
        {f + "a\r\n" + f + "a\n" + f + "b\n", false, {"/s/b"}, 2},
        // A kept entry between the two of one path: still neither is sure.
        {f + "a\r\n" + f + "b\r\n" + f + "a\r\n", false, {"/s/b"}, 2},
        {f + "a\r\n" + f + "a\r\r\n", false, {"/s/a", "/s/a\r"}, 0},
        {f + "a\nb\r\n" + f + "c\r\n", false, {"/s/a\nb", "/s/c"}, 0},
        {f + "a\nb\n" + f + "c\n", false, {"/s/a\nb", "/s/c"}, 1},
        {"total 1\r\nstray\r\n" + f + "c\r\n", false, {"/s/c"}, 1},
        {f + "a\r\n" + f + "b/c\r\n", false, {"/s/a"}, 1},
        {"type=file; a\r\ntype=file; b/c\r\n", true, {"/s/a"}, 1},
        {f + "x\r\n\r\n\r\n" + f + "y", false, {"/s/x", "/s/y"}, 0},
        {"type=file; a\r\ntype=dir; a\r\ntype=file; b\r\n", true, {"/s/b"}, 2},
        {"type=cdir; /s\r\ntype=file; a\nb\r\n", true, {"/s/a\nb"}, 0},
        {"type=cdir; /s\ntype=file; a\nb\n", true, {"/s/a\nb"}, 1},
        {"type=file; z\r\n" + f + "unix\r\n", true, {"/s/z"}, 1},
        {"type=file; z\n" + f + "unix\n", true, {"/s/z"}, 1},
        {"12-16-26  03:30PM                  123 file.txt\r\ngarbage\r\n", false, {"/s/file.txt\r\ngarbage"}, 1},
        {"12-16-26  03:30PM                  123 file.txt\ngarbage\n", false, {"/s/file.txt\ngarbage"}, 1},
        // A name cut at CR LF ("crlf\r\nname") beside a real "crlf", either
        // first: the cut one keeps its whole name, the real one its own path.
        {f + "crlf\r\nname\r\n" + f + "crlf\r\n", false, {"/s/crlf\r\nname", "/s/crlf"}, 1},
        {f + "crlf\r\n" + f + "crlf\r\nname\r\n", false, {"/s/crlf", "/s/crlf\r\nname"}, 1},
        {"type=file;size=3; crlf\r\nname\r\ntype=file;size=4; crlf\r\n", true, {"/s/crlf\r\nname", "/s/crlf"}, 1},
        {"type=file;size=4; crlf\r\ntype=file;size=3; crlf\r\nname\r\n", true, {"/s/crlf", "/s/crlf\r\nname"}, 1},
        // Cut twice; and a piece holding "/", which no name holds.
        {"type=file; a\r\nb\r\nc\r\n" + std::string("type=file; d\r\n"), true, {"/s/a\r\nb\r\nc", "/s/d"}, 2},
        // A piece that leaves no name we could list ("/" in it, a second
        // arrow) is none: the entry stands as its own line reads.
        {f + "a\r\nb/c\r\n" + f + "d\r\n", false, {"/s/a", "/s/d"}, 1},
        {"type=file; a\r\nb\r\nc/d\r\n", true, {"/s/a\r\nb"}, 2},
        {l + "link -> a\r\nb -> c\r\n", false, {"/s/link"}, 1},
        // A blank line parts records; it is never taken into a name, nor
        // what follows it (ls -R's next folder).
        {"-rw-r--r--    1 0 0 3 Dec 16 03:30 a\r\n\r\nb\r\n", false, {"/s/a"}, 1},
        {"-rw-r--r--    1 0 0 3 Dec 16 03:30 a\r\n\r\n./sub:\r\ntotal 0\r\n", false, {"/s/a"}, 1},
        {f + "a\n\nb\n", false, {"/s/a"}, 1},
        {f + "a\n\r\nb\n", false, {"/s/a"}, 1},
        {"type=file; a\r\n\r\nb\r\n", true, {"/s/a"}, 1},
        {"type=file; a\r\nb\r\n\r\nc\r\n", true, {"/s/a\r\nb"}, 2},
        // A link's line is its name, " -> " and its target: a piece after
        // the arrow is the target's, one before it the name's.
        {l + "link -> a\r\nstray\r\n", false, {"/s/link"}, 1},
        {l + "link -> a\nstray\n", false, {"/s/link"}, 1},
        {l + "li\r\nnk -> a\r\n", false, {"/s/li\r\nnk"}, 1},
        {l + "li\r\nnk\r\n", false, {"/s/li\r\nnk"}, 1},
        // A name ending in LF, and one LF at the start of a name.
        {"type=file; x\n\r\ntype=file; \ny\r\n", true, {"/s/x\n", "/s/\ny"}, 0},
        // A socket, FIFO or device is of a known form, though not listed:
        // it ends the entry before it instead of becoming part of its name.
        {f + "a\r\nsrwx------ 1 u g 0 Jan 02 2020 S.agent\r\n" + f + "b\r\n", false, {"/s/a", "/s/b"}, 1},
        {f + "a\nprw-r--r-- 1 u g 0 Jan 02 2020 fifo\n", false, {"/s/a"}, 1},
        {f + "a\r\ncrw-rw-rw- 1 root root 1, 3 Jan 02 2020 null\r\n", false, {"/s/a"}, 1},
        // A line with the shape of a listing line, in a form or with a
        // field we do not read, is a line of its own, never the rest of a
        // name: the entry before it stands as its own line reads.
        {a + "-rw-r--r--    1 0 0 3 d\xc3\xa9" "c. 16 03:30 b\r\n", false, {"/s/a"}, 1},
        {d + "lrwxrwxrwx    1 0 0 3 Dec 16 03:30 x -> y -> z\r\n", false, {"/s/dir"}, 1},
        {a + "Dr--r--r--    1 0 0 0 Dec 16 03:30 door\r\n", false, {"/s/a"}, 1},
        {a + "-rw-r-lr--    1 0 0 3 Dec 16 03:30 locked\r\n", false, {"/s/a"}, 1},
        {a + "-rw-r--r--    1 0 0 3 Feb 29 2025 leap\r\n", false, {"/s/a"}, 1},
        {a + "-rw-r--r--    1 0 0 12345678901234567890 Dec 16 03:30 big\r\n", false, {"/s/a"}, 1},
        {a + "d?????????  ? ? ? ?            ? gone\r\n", false, {"/s/a"}, 1},
        {a + "12-16-2026  15:30  <DIR>  sub\r\n", false, {"/s/a"}, 1},
        {"-rw-r--r--    1 0 0 3 Nov 16 03:30 a\n-rw-r--r--    1 0 0 3 Feb 29 2025 leap\n", false, {"/s/a"}, 1},
        {"type=file;size=3; a\r\ntype=file;UNIX.ownername=J Doe;size=3; b\r\n", true, {"/s/a"}, 1},
        {"type=file;size=3; a\r\n b\r\n", true, {"/s/a"}, 1},
        {"type=file;size=3; a\n b\n", true, {"/s/a"}, 1},
        {a + "size=3;x=J Doe; b\r\n", false, {"/s/a"}, 1},
        // Taken as they are: month words in German, a line without the group.
        {a + "-rw-r--r--    1 0 0 3 Dez 16 03:30 b\r\n", false, {"/s/a", "/s/b"}, 0},
        {a + "-rw-r--r--    1 0 3 Dec 16 03:30 b\r\n", false, {"/s/a", "/s/b"}, 0},
        // Pieces short of that shape are still the rest of a name.
        {a + "-rw-r--r--\r\n", false, {"/s/a\r\n-rw-r--r--"}, 1},
        {a + "drwx it\r\n12-16-26 notes\r\nk=v;\r\nk=v;x\r\n", false,
         {"/s/a\r\ndrwx it\r\n12-16-26 notes\r\nk=v;\r\nk=v;x"}, 4},
        // Mostly bare LFs: LF records, whatever the last line ends with.
        {f + "a\n" + f + "b\n" + f + "c\r\n", false, {"/s/a", "/s/b", "/s/c"}, 0},
    };
    for (const auto& c : cases) {
        auto read = read_ftp_listing(c.bytes, "/s", c.facts_only, june_2026);
        std::vector<std::string> paths;
        for (const auto& e : read.entries) paths.push_back(e.path);
        EXPECT_EQ(paths, c.paths) << c.bytes;
        EXPECT_EQ(read.unread, c.unread) << c.bytes;
    }
}

// Before a transfer a listing of the path alone says what it is: the type
// letters listings leave out are read here too, a device with its numbers
// where ls shows them.
TEST(FtpListing, TypeLettersOfOnePath) {
    struct Case {
        std::string line;
        std::optional<char> letter;
        std::string name;
        std::string target = {};
    };
    const Case cases[] = {
        {"prw-r--r-- 1 u g 0 Jan 02 2020 fifo", 'p', "fifo"},
        {"crw-rw-rw-    1 0        0          1,   5 Dec 16 03:30 zero", 'c', "zero"},
        {"brw-rw---- 1 0 6 8,0 Jan 02 2020 sda", 'b', "sda"},
        {"crw-rw-rw- 1 0 0 0 Dec 16 03:30 null", 'c', "null"},
        {"srwxr-xr-x 1 u g 0 Jan 02 2020 sock", 's', "sock"},
        {"lrwxrwxrwx 1 u g 9 Jan 02 2020 zero -> /dev/zero", 'l', "zero", "/dev/zero"},
        {"-rw-r--r-- 1 u g 1 Jan 02 2020 a b", '-', "a b"},
        {"drwxr-xr-x 2 u g 4096 Jan 02 2020 d", 'd', "d"},
        {"prw-r--r-- 1 u g 1, 5 Jan 02 2020 fifo", std::nullopt, ""},
        {"xrw-r--r-- 1 u g 0 Jan 02 2020 odd", std::nullopt, ""},
        {"12-16-26  03:30PM                  123 file.txt", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto typed = parse_ftp_unix_typed_line(c.line, june_2026);
        ASSERT_EQ(typed.has_value(), c.letter.has_value()) << c.line;
        if (!typed) continue;
        EXPECT_EQ(typed->letter, *c.letter) << c.line;
        EXPECT_EQ(typed->entry.name, c.name) << c.line;
        EXPECT_EQ(typed->entry.link_target, c.target) << c.line;
    }
    // A listing still leaves such lines out.
    EXPECT_FALSE(parse_ftp_list_line("prw-r--r-- 1 u g 0 Jan 02 2020 fifo", june_2026));

    EXPECT_EQ(ftp_fact_type("Type=OS.unix=chr-1/5;size=0; zero"), "os.unix=chr-1/5");
    EXPECT_EQ(ftp_fact_type("type=file;size=3; a"), "file");
    EXPECT_EQ(ftp_fact_type("size=3; a"), std::nullopt);
    EXPECT_EQ(ftp_fact_type("not a fact line"), std::nullopt);
}

// A name that is not UTF-8 reads with U+FFFD but keeps its bytes in its
// path, so it never shares a path with a name that holds U+FFFD itself.
TEST(FtpListing, NamesThatAreNotUtf8KeepTheirBytesInThePath) {
    auto escaped = ftp_file_entry("-rw-r--r-- 1 u g 1 Jan 02 2020 caf\xe9", "/d\xff", june_2026);
    auto literal = ftp_fact_entry("type=file; caf\xef\xbf\xbd", "/d\xff");
    ASSERT_TRUE(escaped);
    ASSERT_TRUE(literal);
    EXPECT_EQ(escaped->name, "caf\xef\xbf\xbd");
    EXPECT_EQ(literal->name, "caf\xef\xbf\xbd");
    EXPECT_EQ(escaped->path, std::string("/d\0FF/caf\0E9", 12));
    EXPECT_EQ(literal->path, std::string("/d\0FF/caf\xef\xbf\xbd", 12));
}

TEST(FtpListing, MlsdLinesLeaveOutTheFolderItselfAndItsParent) {
    EXPECT_FALSE(ftp_fact_entry("type=cdir;modify=20200101000000; /srv/x", "/srv/x"));
    EXPECT_FALSE(ftp_fact_entry("type=pdir;modify=20200101000000; x", "/srv/x"));
    EXPECT_FALSE(ftp_fact_entry("type=file; .", "/srv"));
    EXPECT_FALSE(ftp_fact_entry("-rw-r--r-- 1 u g 1 Jan 02 2020 unix", "/srv"));
    auto sub = ftp_fact_entry("type=dir;size=4096;modify=20200101000000;unix.mode=0750; sub\r\n", "/srv");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->path, "/srv/sub");
    EXPECT_EQ(sub->permissions, "drwxr-x---");
    EXPECT_TRUE(sub->is_dir);
}

// A Unix line has exactly one blank between the time (or year) and the name:
// what follows is the name, with its leading and trailing blanks. A fact
// line has one space between the facts and the name.
TEST(FtpListing, NamesAreEveryByteAfterTheirSeparator) {
    struct Case {
        std::string line;
        std::string name;
    };
    const Case cases[] = {
        {"-rw-r--r--    1 0        0               3 Dec 16 03:30  lead", " lead"},
        {"-rw-r--r--    1 0        0               3 Dec 16 03:30 lead", "lead"},
        {"-rw-r--r--    1 0        0               3 Dec 16 03:30   two", "  two"},
        {"-rw-r--r--    1 0        0               3 Mar 05  2021 x ", "x "},
        {"-rw-r--r--    1 0        0               3 Mar 05  2021 x", "x"},
        {"-rw-r--r--    1 0        0               3 Mar 05  2021 .hidden", ".hidden"},
        {"-rw-r--r--    1 0        0               3 Mar 05  2021 -rf", "-rf"},
        {"-rw-r--r--    1 0        0               3 Mar 05  2021 *?[]", "*?[]"},
        {"-rw-r--r--    1 0        0               3 Mar 05  2021 \t tab", "\t tab"},
        {"-rw-r--r-- 1 u g 3 Mar 05 2021\t lead", " lead"},
        {"lrwxrwxrwx 1 u g 9 Jan 1 9:05  ln -> /srv/docs", " ln"},
        {"type=file;size=3;  lead", " lead"},
        {"type=file;size=3; lead", "lead"},
        {"type=file;size=3; x ", "x "},
        {"type=file;size=3; .hidden", ".hidden"},
        {"-rw-r--r-- 1 u g 3 Mar 05 2021 " + std::string(255, 'n'), std::string(255, 'n')},
        // A CR inside or at the end of a name is kept: FTP cannot reach it,
        // and the error says so, but it never lists as another name.
        {"type=file; cr\rx", "cr\rx"},
        {"-rw-r--r-- 1 u g 3 Mar 05 2021 ends\r", "ends\r"},
        {"type=file; x\r", "x\r"},
        // MS-DOS: one blank after the size, nine more after "<DIR>".
        {"01-02-23  03:04PM              1,234  lead", " lead"},
        {"01-02-23  03:04PM       <DIR>           sub", " sub"},
        {"01-02-23  03:04PM <DIR> d", "d"},
    };
    for (const auto& c : cases) {
        auto e = ftp_file_entry(c.line + "\r\n", "/srv", june_2026);
        ASSERT_TRUE(e) << c.line;
        EXPECT_EQ(e->name, c.name) << c.line;
        EXPECT_EQ(e->path, "/srv/" + c.name) << c.line;
    }
}

// Years the clock cannot hold give the epoch, as a fact line without a time
// does; the entry itself is kept.
TEST(FtpListing, TimesOutsideTheClocksRangeFallBackToTheEpoch) {
    struct Case {
        std::string line;
        std::string modified;
    };
    const Case cases[] = {
        {"modify=10120307051116; p", "1970-01-01 00:00"},
        {"modify=00000101000000; p", "1970-01-01 00:00"},
        {"modify=99991231235959; p", "1970-01-01 00:00"},
        {"modify=16770921001243; p", "1970-01-01 00:00"},
        {"modify=16770921001244; p", "1677-09-21 00:12"},
        {"modify=22620411234716; p", "2262-04-11 23:47"},
        {"modify=22620411234717; p", "1970-01-01 00:00"},
        {"modify=22620411234716.999999999; p", "1970-01-01 00:00"},
        {"-rw-r--r-- 1 u g 1 Jan 02 2300 future", "1970-01-01 00:00"},
        {"-rw-r--r-- 1 u g 1 Jan 02 0000 past", "1970-01-01 00:00"},
        {"-rw-r--r-- 1 u g 1 Jan 02 2262 edge", "2262-01-02 00:00"},
    };
    for (const auto& c : cases) {
        auto e = ftp_file_entry(c.line, "/srv", june_2026);
        ASSERT_TRUE(e) << c.line;
        EXPECT_EQ(e->modified, c.modified) << c.line;
    }
    // A Unix date that shows no year takes the current one, even at the clock's edge.
    auto late = sys_days(year{2262} / 4 / 1);
    auto e = ftp_file_entry("-rw-r--r-- 1 u g 1 Dec 31 23:59 f", "/", late);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->modified, "1970-01-01 00:00");
}

TEST(FtpListing, PermissionTriplets) {
    FtpListEntry e;
    e.permissions = {true, true, false, true, false, true, false, false, true};
    EXPECT_EQ(ftp_permission_triplet(e, PermissionClass::user), "rw-");
    EXPECT_EQ(ftp_permission_triplet(e, PermissionClass::group), "r-x");
    EXPECT_EQ(ftp_permission_triplet(e, PermissionClass::others), "--x");
}

TEST(FtpListing, FactLineOfMlst) {
    auto dir = parse_ftp_fact_line("type=dir;modify=20200101000000; /srv/x");
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->kind, FtpEntryKind::dir);
    EXPECT_EQ(dir->name, "/srv/x");
    EXPECT_FALSE(parse_ftp_fact_line("-rw-r--r-- 1 u g 1 Jan 02 2020 f"));
}

} // namespace
} // namespace brackwen::testing
