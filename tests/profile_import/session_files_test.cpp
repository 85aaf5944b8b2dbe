/*
 * Tests the per-file readers behind profile import: byte decoding, file-kind checks, and the
 * parsers for registry exports, .xsh sessions, cloud inventory JSON and OpenSSH configs, plus the
 * host, address and text checks they share. Each reader returns either a refusal reason for the
 * whole file or a SessionFileProfiles holding the format, the kept profiles and a count of skipped
 * entries. outcome flattens both forms into one line, so each table case compares a single string.
 * ScopedUser sets USER because entries without a user name fall back to it, which is why expected
 * lines show the name the test set.
 */
#include "profile_import/session_files.hpp"
#include "profile_import/fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace brackwen::profile_import {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Each session is a direct subkey of this path, and session() appends its name.
const std::string sessions_key = "HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\";

// USER for the length of a test, restored afterwards.
class ScopedUser {
public:
    // Remembers USER as it was, or that it was unset, before overwriting it.
    explicit ScopedUser(const char* user) {
        if (const char* old = std::getenv("USER")) old_ = old;
        ::setenv("USER", user, 1);
    }
    // Puts the old value back, or unsets USER if there was none, so one test's user does not leak
    // into later tests.
    ~ScopedUser() {
        if (old_) ::setenv("USER", old_->c_str(), 1);
        else ::unsetenv("USER");
    }

private:
    // Empty when USER was not set at construction.
    std::optional<std::string> old_;
};

// Reads as "label user@host:port group", with " J=jump" added only when a proxy jump is set.
std::string summary(const SaveHostPayload& p) {
    std::string s = p.label + " " + p.username + "@" + p.host + ":" + std::to_string(p.port) + " " + p.group;
    if (p.proxy_jump) s += " J=" + *p.proxy_jump;
    return s;
}

// "reason" for a refused file, else the profiles and the skipped count.
std::string outcome(const SessionFileResult& r) {
    // The result is a variant: either a refusal reason for the whole file or the parsed profiles.
    if (auto* reason = std::get_if<ProfileImportFileReason>(&r)) return std::string(to_text(*reason));
    const auto& files = std::get<SessionFileProfiles>(r);
    std::string s = std::string(to_text(files.format)) + " skipped=" + std::to_string(files.skipped);
    for (const auto& p : files.profiles) s += " | " + summary(p);
    return s;
}

// Prepends the version-5 header and a blank line to the given keys.
std::string reg_file(const std::string& body) { return "Windows Registry Editor Version 5.00\n\n" + body; }
std::string session(const std::string& name, const std::string& values) {
    return "[" + sessions_key + name + "]\n" + values + "\n";
}

// Each fixture must give exactly this line: its format, how many entries were read and dropped,
// and the profiles kept.
TEST(SessionFilesTest, FixturesReadAsTheirToolsWriteThem) {
    ScopedUser user("tester");
    struct Case {
        const char* file;
        std::string expected;
    } cases[] = {
        {"sessions.reg", "putty skipped=3 | web server deploy@web1.example.net:22 PuTTY | db postgres@10.0.0.7:2122 PuTTY"},
        {"legacy.reg", "putty skipped=1 | [v6] ops@2001:db8::5:22 PuTTY"},
        {"bastion.xsh", "xshell skipped=0 | bastion admin@jump.example.org:2201 Xshell"},
        {"plain.xsh", "xshell skipped=0 | plain admin@plain.example.org:22 Xshell"},
        {"ec2.json",
         "cloudAws skipped=2 | api-1 ec2-user@54.210.3.4:22 AWS | i-0stopped ec2-user@172.31.5.11:22 AWS | "
         "i-0v6 ec2-user@2600:1f18::10:22 AWS"},
        {"azure.json", "cloudAzure skipped=3 | vm-linux azureuser@10.2.0.9:22 Azure"},
        {"droplets.json",
         "cloudDigitalOcean skipped=1 | web-01 root@104.131.186.241:22 DigitalOcean | private-only "
         "root@10.128.0.3:22 DigitalOcean"},
        {"ssh_config",
         "openSsh skipped=0 | app deploy@app.internal:2222 OpenSSH J=gate | gate jump@192.0.2.10:22 OpenSSH"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_session_file_profiles(fixtures / c.file)), c.expected) << c.file;
}

// The picked OpenSSH file reads as OpenSSH itself reads it.
TEST(SessionFilesTest, PickedConfigAgreesWithSsh) {
    auto result = read_session_file_profiles(fixtures / "ssh_config");
    const auto& files = std::get<SessionFileProfiles>(result);
    ASSERT_EQ(files.profiles.size(), 2u);
    for (const auto& p : files.profiles) {
        // ssh -G prints the configuration it resolves for a host and exits without connecting, and
        // -F makes it read only the fixture. The reader's host, user, port and jump are then
        // compared with OpenSSH's own reading. This needs /usr/bin/ssh.
        auto r = testing::run_process({"/usr/bin/ssh", "-G", "-F", (fixtures / "ssh_config").string(), p.label}, {});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Putting a newline on each side matches whole lines only, so "port 22" cannot match
        // inside "port 2222".
        auto has = [&](const std::string& line) { return r.out.find("\n" + line + "\n") != std::string::npos; };
        EXPECT_TRUE(has("hostname " + p.host)) << r.out;
        EXPECT_TRUE(has("user " + p.username)) << r.out;
        EXPECT_TRUE(has("port " + std::to_string(p.port))) << r.out;
        if (p.proxy_jump) {
            EXPECT_TRUE(has("proxyjump " + *p.proxy_jump)) << r.out;
        }
    }
}

// UTF-16 with a byte-order mark in either order becomes UTF-8, surrogate pairs included, and a
// leading UTF-8 mark is dropped. Input that is not well-formed UTF-16 or UTF-8 gives nullopt
// rather than partly decoded text. Empty input decodes to empty text.
TEST(SessionFilesTest, TextDecoding) {
    // Writes each UTF-16 unit low byte first, with the FF FE mark in front when asked.
    auto utf16le = [](std::u16string s, bool bom) {
        std::string out = bom ? "\xFF\xFE" : "";
        for (char16_t c : s) out += static_cast<char>(c & 0xFF), out += static_cast<char>(c >> 8);
        return out;
    };
    // The big-endian form, always with its mark.
    auto utf16be = [](std::u16string s) {
        std::string out = "\xFE\xFF";
        for (char16_t c : s) out += static_cast<char>(c >> 8), out += static_cast<char>(c & 0xFF);
        return out;
    };
    struct Case {
        std::string bytes;
        std::optional<std::string> text;
    } cases[] = {
        {utf16le(u"h\u00e9 \U0001F600", true), "h\u00e9 \U0001F600"},
        {utf16be(u"h\u00e9"), "h\u00e9"},
        {utf16le(u"ab", true).substr(0, 5), std::nullopt},          // odd length
        {utf16le(u"a\xD800", true), std::nullopt},                  // lone high surrogate at the end
        {utf16le(u"\xDC00z", true), std::nullopt},                  // lone low surrogate
        {utf16le(u"\xD800z", true), std::nullopt},                  // high surrogate without its pair
        {"\xEF\xBB\xBFplain", "plain"},                             // UTF-8 mark dropped
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad \xC3", std::nullopt},
        {"\xFF", std::nullopt},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_session_bytes(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
}

// Size, kind and name checks happen before any parsing. Directories, symlinks, FIFOs, missing
// files and files over the size limit all come back as unreadable, and .reg matches in any letter
// case.
TEST(SessionFilesTest, FileReadingLimitsAndKinds) {
    TempDir dir;
    std::string header = "REGEDIT4\n" + session("a", "\"HostName\"=\"a.example\"");
    // Pads the one-session file with spaces to an exact byte size.
    auto padded = [&](std::size_t size) { return header + std::string(size - header.size(), ' '); };
    // A file of exactly session_file_max_bytes is read, and one byte more makes it unreadable.
    write_file(dir / "exact.reg", padded(session_file_max_bytes));
    write_file(dir / "over.reg", padded(session_file_max_bytes + 1));
    // Nine bytes in all, the mark plus seven, is an odd count, so decoding fails and the file is
    // unreadable.
    write_file(dir / "cut.reg", std::string("\xFF\xFE" "R\0E\0G\0" "E", 9));
    fs::create_directory(dir / "folder.reg");
    // The link points at a file that reads fine, yet it is still refused.
    fs::create_symlink(dir / "exact.reg", dir / "link.reg");
    ::mkfifo((dir / "pipe.reg").c_str(), 0600);
    // .xts files are classed by extension alone, in any letter case and even when absent, without
    // being opened.
    write_file(dir / "archive.XTS", "not even opened");
    write_file(dir / "Upper.REG", header);
    write_file(dir / "unreadable.reg", header);
    ::chmod((dir / "unreadable.reg").c_str(), 0);
    // Root can read a file with no permission bits, so the permissions case runs only for other
    // users.
    bool root = ::geteuid() == 0;

    struct Case {
        const char* name;
        std::string expected;
    } cases[] = {
        {"exact.reg", "putty skipped=0 | a me@a.example:22 PuTTY"},
        {"over.reg", "unreadable"},
        {"cut.reg", "unreadable"},
        {"folder.reg", "unreadable"},
        {"link.reg", "unreadable"},
        {"pipe.reg", "unreadable"},
        {"missing.reg", "unreadable"},
        {"archive.XTS", "xshellArchive"},
        {"missing.xts", "xshellArchive"},
        {"Upper.REG", "putty skipped=0 | a me@a.example:22 PuTTY"},
    };
    // Set after the files are written; the fallback user shows up in the expected lines as "me".
    ScopedUser user("me");
    for (const auto& c : cases) EXPECT_EQ(outcome(read_session_file_profiles(dir / c.name)), c.expected) << c.name;
    if (!root) {
        EXPECT_EQ(outcome(read_session_file_profiles(dir / "unreadable.reg")), "unreadable");
    }
}

// Any name without a recognised extension is read as an OpenSSH config. An Include pointing at a
// system file makes the file unsafeConfig, while an Include of a missing file is passed over. A
// path that does not exist also gives unsafeConfig, not unreadable as for .reg files.
TEST(SessionFilesTest, FilesWithoutKnownExtensionAreOpenSshConfigs) {
    TempDir dir;
    write_file(dir / "hosts", "Host one\n  HostName one.example\n  User u\n");
    write_file(dir / "include-out", "Include /etc/passwd\nHost one\n  HostName one.example\n");
    write_file(dir / "include-missing", "Include gone.conf\nHost two\n  HostName two.example\n  User u\n");
    EXPECT_EQ(outcome(read_session_file_profiles(dir / "hosts")), "openSsh skipped=0 | one u@one.example:22 OpenSSH");
    EXPECT_EQ(outcome(read_session_file_profiles(dir / "include-out")), "unsafeConfig");
    EXPECT_EQ(outcome(read_session_file_profiles(dir / "include-missing")),
              "openSsh skipped=0 | two u@two.example:22 OpenSSH");
    EXPECT_EQ(outcome(read_session_file_profiles(dir / "absent")), "unsafeConfig");
    // A picked folder holds no text to read, whatever its name.
    fs::create_directory(dir / "picked-folder");
    fs::create_directory(dir / "ssh.d");
    fs::create_directory_symlink(dir / "picked-folder", dir / "folder-link");
    for (const char* name : {"picked-folder", "ssh.d", "folder-link"})
        EXPECT_EQ(outcome(read_session_file_profiles(dir / name)), "unreadable") << name;
}

// The header may carry surrounding spaces but must match case exactly. Only direct subkeys of the
// sessions key are sessions, though the key path itself matches in any case. Names are
// percent-decoded, while a lone %, a non-hex escape or one that would not make UTF-8 is kept as
// written. A later value replaces an earlier one: a bad HostName after a good one leaves no host,
// and a bad port followed by a good one reads as the good one. A ProxyMethod that cannot be read
// still skips the session after a later 0.
TEST(SessionFilesTest, PuttyExportRules) {
    ScopedUser user("fallback");
    auto s = [](const std::string& name, const std::string& values) { return session(name, values); };
    // A HostName of user@host splits at the last @. Its user is kept when UserName is empty or
    // equal, and a different UserName skips the session. Sessions are also skipped for a host with
    // a space, slash, leading dash or leading dot, a label with a tab or over 128 characters, the
    // template session, a port outside 1 to 65535, a protocol other than ssh (compared without
    // case) or no host at all.
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"header with spaces", "  Windows Registry Editor Version 5.00  \n" + s("a", "\"HostName\"=\"h\""),
         "putty skipped=0 | a fallback@h:22 PuTTY"},
        {"lower-case header", "regedit4\n" + s("a", "\"HostName\"=\"h\""), "unsupported"},
        {"no header", s("a", "\"HostName\"=\"h\""), "unsupported"},
        {"empty file", "\n\n", "unsupported"},
        {"no session", reg_file("[HKEY_CURRENT_USER\\Software\\Other]\n\"HostName\"=\"h\"\n"), "unsupported"},
        {"bare key", reg_file("[" + sessions_key + "]\n\"HostName\"=\"h\"\n"), "unsupported"},
        {"sub key", reg_file(s("a\\b", "\"HostName\"=\"h\"")), "unsupported"},
        {"key case", reg_file("[hkey_current_user\\software\\simontatham\\putty\\sessions\\a]\n\"HostName\"=\"h\"\n"),
         "putty skipped=0 | a fallback@h:22 PuTTY"},
        {"percent decoded", reg_file(s("my%20box%2Fx", "\"HostName\"=\"h\"")), "putty skipped=0 | my box/x fallback@h:22 PuTTY"},
        {"lone percent", reg_file(s("box%", "\"HostName\"=\"h\"")), "putty skipped=0 | box% fallback@h:22 PuTTY"},
        {"bad escape kept", reg_file(s("a%zz", "\"HostName\"=\"h\"")), "putty skipped=0 | a%zz fallback@h:22 PuTTY"},
        {"escape not UTF-8 kept", reg_file(s("a%FF", "\"HostName\"=\"h\"")), "putty skipped=0 | a%FF fallback@h:22 PuTTY"},
        {"template skipped", reg_file(s("Default%20Settings", "\"HostName\"=\"h\"")), "putty skipped=1"},
        {"port 0", reg_file(s("a", "\"HostName\"=\"h\"\n\"PortNumber\"=dword:00000000")), "putty skipped=1"},
        {"port 65536", reg_file(s("a", "\"HostName\"=\"h\"\n\"PortNumber\"=dword:00010000")), "putty skipped=1"},
        {"port unparsable", reg_file(s("a", "\"HostName\"=\"h\"\n\"PortNumber\"=\"22\"")), "putty skipped=1"},
        {"port fixed later", reg_file(s("a", "\"HostName\"=\"h\"\n\"PortNumber\"=dword:0\n\"PortNumber\"=dword:+ffff")),
         "putty skipped=0 | a fallback@h:65535 PuTTY"},
        {"proxy 0 kept", reg_file(s("a", "\"HostName\"=\"h\"\n\"ProxyMethod\"=dword:0")),
         "putty skipped=0 | a fallback@h:22 PuTTY"},
        {"proxy 1 skipped", reg_file(s("a", "\"HostName\"=\"h\"\n\"ProxyMethod\"=dword:1")), "putty skipped=1"},
        {"proxy stays set", reg_file(s("a", "\"HostName\"=\"h\"\n\"ProxyMethod\"=x\n\"ProxyMethod\"=dword:0")),
         "putty skipped=1"},
        {"protocol capitals", reg_file(s("a", "\"HostName\"=\"h\"\n\"Protocol\"=\"SSH\"")),
         "putty skipped=0 | a fallback@h:22 PuTTY"},
        {"telnet", reg_file(s("a", "\"HostName\"=\"h\"\n\"Protocol\"=\"telnet\"")), "putty skipped=1"},
        {"no host", reg_file(s("a", "\"Protocol\"=\"ssh\"")), "putty skipped=1"},
        {"malformed host clears", reg_file(s("a", "\"HostName\"=\"h\"\n\"HostName\"=\"x\\y\"")), "putty skipped=1"},
        {"escaped host", reg_file(s("a", "\"HostName\"=\"u\\\\x@h\"")), "putty skipped=0 | a u\\x@h:22 PuTTY"},
        {"user@host, empty user", reg_file(s("a", "\"HostName\"=\"root@h\"\n\"UserName\"=\"\"")),
         "putty skipped=0 | a root@h:22 PuTTY"},
        {"user@host, same user", reg_file(s("a", "\"HostName\"=\"root@h\"\n\"UserName\"=\"root\"")),
         "putty skipped=0 | a root@h:22 PuTTY"},
        {"user@host, other user", reg_file(s("a", "\"HostName\"=\"root@h\"\n\"UserName\"=\"bob\"")), "putty skipped=1"},
        {"@host, no user", reg_file(s("a", "\"HostName\"=\"@h\"")), "putty skipped=1"},
        {"last @ splits", reg_file(s("a", "\"HostName\"=\"a@b@h\"")), "putty skipped=0 | a a@b@h:22 PuTTY"},
        {"host with space", reg_file(s("a", "\"HostName\"=\"h x\"")), "putty skipped=1"},
        {"host with slash", reg_file(s("a", "\"HostName\"=\"h/x\"")), "putty skipped=1"},
        {"host with dash", reg_file(s("a", "\"HostName\"=\"-oProxyCommand=x\"")), "putty skipped=1"},
        {"host with dot", reg_file(s("a", "\"HostName\"=\".h\"")), "putty skipped=1"},
        {"values outside a session", reg_file("\"HostName\"=\"h\"\n" + s("a", "")), "putty skipped=1"},
        {"label with tab", reg_file(s("a%09b", "\"HostName\"=\"h\"")), "putty skipped=1"},
        {"label of 129", reg_file(s(std::string(129, 'l'), "\"HostName\"=\"h\"")), "putty skipped=1"},
        {"label of 128", reg_file(s(std::string(128, 'l'), "\"HostName\"=\"h\"")),
         "putty skipped=0 | " + std::string(128, 'l') + " fallback@h:22 PuTTY"},
    };
    // Values before the first key belong to no session, so in that case session a has no host and
    // counts as skipped.
    for (const auto& c : cases) EXPECT_EQ(outcome(read_putty_export(c.text)), c.expected) << c.what;
}

// 1024 sessions are all read, while 1025 refuse the whole file as unsupported rather than keeping
// the first 1024.
TEST(SessionFilesTest, PuttySessionCountCap) {
    auto file = [](std::size_t n) {
        std::string body;
        for (std::size_t i = 0; i < n; ++i) body += session("s" + std::to_string(i), "\"HostName\"=\"h\"");
        return reg_file(body);
    };
    auto ok = read_putty_export(file(1024));
    ASSERT_TRUE(std::holds_alternative<SessionFileProfiles>(ok));
    EXPECT_EQ(std::get<SessionFileProfiles>(ok).profiles.size(), 1024u);
    EXPECT_EQ(outcome(read_putty_export(file(1025))), "unsupported");
}

TEST(SessionFilesTest, RegistryValues) {
    struct StringCase {
        const char* value;
        std::optional<std::string> text;
    } strings[] = {
        {"\"plain\"", "plain"}, {"\"\"", ""},         {"\"a\\\\b\"", "a\\b"}, {"\"say \\\"hi\\\"\"", "say \"hi\""},
        {"\"", std::nullopt},   {"x", std::nullopt},  {"\"a\\nb\"", std::nullopt}, {"\"a\\\"", std::nullopt},
        {"\"a\"b\"", std::nullopt}, {"plain\"", std::nullopt},
    };
    for (const auto& c : strings) EXPECT_EQ(parse_reg_string(c.value), c.text) << c.value;
    struct DwordCase {
        const char* value;
        std::optional<std::uint32_t> number;
    } dwords[] = {
        {"dword:00000016", 22},  {"dword:+16", 22},        {"dword:FfFfFfFf", 0xFFFFFFFFu},
        {"dword:000000000001", 1}, {"dword:100000000", std::nullopt}, {"dword:", std::nullopt},
        {"dword:+", std::nullopt}, {"dword:++1", std::nullopt}, {"dword:-1", std::nullopt},
        {"DWORD:1", std::nullopt}, {"dword: 1", std::nullopt}, {"dword:1g", std::nullopt},
    };
    for (const auto& c : dwords) EXPECT_EQ(parse_reg_dword(c.value), c.number) << c.value;
}

// Each .xsh file holds one session, labelled with the name passed in, here "box". Host, Port and
// Protocol come from [CONNECTION] and the user from [Connection:Authentication]; the same keys in
// any other section do not count. Protocol must be SSH or SSH2 in any case, and a port, when
// given, must be 1 to 65535 and may carry a +. Any failed rule refuses the whole file as
// unsupported rather than counting a skip. A repeated key takes its last value.
TEST(SessionFilesTest, XshellRules) {
    auto xsh = [](const std::string& connection, const std::string& auth = "UserName=u") {
        return "[CONNECTION]\n" + connection + "\n[Connection:Authentication]\n" + auth + "\n";
    };
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain", xsh("Host=h\nProtocol=SSH"), "xshell skipped=0 | box u@h:22 Xshell"},
        {"plus port", xsh("Host=h\nPort=+2222\nProtocol=ssh2"), "xshell skipped=0 | box u@h:2222 Xshell"},
        {"SSH2 capitals", xsh("Host=h\nProtocol=SSH2"), "xshell skipped=0 | box u@h:22 Xshell"},
        {"port 0", xsh("Host=h\nPort=0\nProtocol=SSH"), "unsupported"},
        {"port text", xsh("Host=h\nPort=ssh\nProtocol=SSH"), "unsupported"},
        {"port 65536", xsh("Host=h\nPort=65536\nProtocol=SSH"), "unsupported"},
        {"port sign only", xsh("Host=h\nPort=+\nProtocol=SSH"), "unsupported"},
        {"SFTP", xsh("Host=h\nProtocol=SFTP"), "unsupported"},
        {"no protocol", xsh("Host=h"), "unsupported"},
        {"no host", xsh("Protocol=SSH"), "unsupported"},
        {"bad host", xsh("Host=-h\nProtocol=SSH"), "unsupported"},
        {"host elsewhere", "[Other]\nHost=h\nProtocol=SSH\n", "unsupported"},
        {"later line wins", xsh("Host=a\nHost=b\nProtocol=SSH"), "xshell skipped=0 | box u@b:22 Xshell"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_xshell_session(c.text, "box")), c.expected) << c.what;
}

// The JSON's shape picks the provider, either an object with Reservations or an array of VM or
// droplet objects, and anything else is unsupported. Within a known shape, bad entries count as
// skipped and the rest are kept. Examples are an AWS instance that is shutting down or has a
// non-text id, an Azure VM without a name, and one whose trimmed admin user holds a symbol.
TEST(SessionFilesTest, CloudInventoryRules) {
    // A loopback AWS public address and an empty Azure public address both fall back to the
    // private one. A public IPv6 droplet address is taken over a private IPv4 one, the Name tag is
    // found anywhere in the tag list, and a Windows droplet is skipped. An Azure type that is not
    // the VM type, compared without case, or a droplet id that is not an integer makes the whole
    // file unsupported.
    struct Case {
        const char* what;
        std::string json;
        std::string expected;
    } cases[] = {
        {"not JSON", "{", "unsupported"},
        {"scalar", "7", "unsupported"},
        {"empty array", "[]", "unsupported"},
        {"unknown objects", "[{\"a\":1}]", "unsupported"},
        {"AWS shutting down", R"({"Reservations":[{"Instances":[{"InstanceId":"i-1","PrivateIpAddress":"10.0.0.1","State":{"Name":"shutting-down"}}]}]})",
         "cloudAws skipped=1"},
        {"AWS id not text", R"({"Reservations":[{"Instances":[{"InstanceId":5,"PrivateIpAddress":"10.0.0.1"}]}]})",
         "cloudAws skipped=1"},
        {"AWS loopback public", R"({"Reservations":[{"Instances":[{"InstanceId":"i-1","PublicIpAddress":"127.0.0.1","PrivateIpAddress":"10.0.0.1"}]}]})",
         "cloudAws skipped=0 | i-1 ec2-user@10.0.0.1:22 AWS"},
        {"AWS odd reservations", R"({"Reservations":[1,{"Instances":[]},{"Instances":{}},{}]})", "cloudAws skipped=0"},
        {"AWS tag not first", R"({"Reservations":[{"Instances":[{"InstanceId":"i-1","PrivateIpAddress":"10.0.0.1","Tags":[{"Key":"Env","Value":"x"},{"Key":"Name","Value":"web"}]}]}]})",
         "cloudAws skipped=0 | web ec2-user@10.0.0.1:22 AWS"},
        {"Azure type wrong", R"([{"type":"Microsoft.Compute/virtualMachinesX","name":"a","privateIps":"10.0.0.1"}])", "unsupported"},
        {"Azure type case", R"([{"type":"microsoft.compute/VIRTUALMACHINES","name":"a","privateIps":"10.0.0.1"}])",
         "cloudAzure skipped=0 | a azureuser@10.0.0.1:22 Azure"},
        {"Azure empty public", R"([{"name":"a","publicIps":"","privateIps":"10.0.0.2"}])",
         "cloudAzure skipped=0 | a azureuser@10.0.0.2:22 Azure"},
        {"Azure user trimmed", R"([{"name":"a","privateIps":"10.0.0.2","osProfile":{"adminUsername":" ops "}}])",
         "cloudAzure skipped=0 | a ops@10.0.0.2:22 Azure"},
        {"Azure user symbol", R"([{"name":"a","privateIps":"10.0.0.2","osProfile":{"adminUsername":"o@ps"}}])", "cloudAzure skipped=1"},
        {"Azure no name", R"([{"privateIps":"10.0.0.2"}])", "cloudAzure skipped=1"},
        {"droplet v6 public first", R"([{"id":1,"name":"d","networks":{"v4":[{"type":"private","ip_address":"10.0.0.3"}],"v6":[{"type":"public","ip_address":"2604:a880::1"}]}}])",
         "cloudDigitalOcean skipped=0 | d root@2604:a880::1:22 DigitalOcean"},
        {"droplet windows", R"([{"id":1,"name":"d","image":{"distribution":"WINDOWS"},"networks":{"v4":[{"type":"public","ip_address":"8.8.8.8"}]}}])",
         "cloudDigitalOcean skipped=1"},
        {"droplet id text", R"([{"id":"1","name":"d","networks":{}}])", "unsupported"},
        {"droplet id fraction", R"([{"id":1.5,"name":"d","networks":{}}])", "unsupported"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_cloud_inventory(c.json)), c.expected) << c.what;
}

// 1024 droplets are all read, while 1025 refuse the file.
TEST(SessionFilesTest, CloudInventoryExaminesAtMost1024) {
    auto droplets = [](std::size_t n) {
        std::string s = "[";
        for (std::size_t i = 0; i < n; ++i)
            s += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"name":"d)" + std::to_string(i) +
                 R"(","networks":{"v4":[{"type":"public","ip_address":"10.0.0.1"}]}})";
        return s + "]";
    };
    auto ok = read_cloud_inventory(droplets(1024));
    ASSERT_TRUE(std::holds_alternative<SessionFileProfiles>(ok));
    EXPECT_EQ(std::get<SessionFileProfiles>(ok).profiles.size(), 1024u);
    EXPECT_EQ(outcome(read_cloud_inventory(droplets(1025))), "unsupported");

    // The cap counts entries examined, not profiles kept: 1025 instances that would all be skipped
    // still make the file unsupported.
    std::string aws = R"({"Reservations":[{"Instances":[)";
    for (int i = 0; i < 1025; ++i) aws += std::string(i ? "," : "") + R"({"InstanceId":"i"})"; // all skipped
    EXPECT_EQ(outcome(read_cloud_inventory(aws + "]}]}")), "unsupported");
    // Arrays nested 100000 deep are refused as unsupported, and the call returns normally.
    EXPECT_EQ(outcome(read_cloud_inventory(std::string(100000, '[') + std::string(100000, ']'))), "unsupported");
}

// Hosts are trimmed and lose one pair of brackets, names included. An IPv6 zone after % must be
// non-empty and free of spaces and slashes. A colon form that is not a valid IPv6 address is
// refused, so "1:2" fails. Letters and digits from any script are allowed, but other characters, a
// leading dash or dot, and blank text are not. 255 characters pass and 256 fail.
TEST(SessionFilesTest, HostAndAddressChecks) {
    struct HostCase {
        std::string text;
        std::optional<std::string> host;
    } hosts[] = {
        {" web-1.example_x ", "web-1.example_x"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"fe80::1%", std::nullopt},
        {"fe80::1%eth 0", std::nullopt},
        {"fe80::1%eth/0", std::nullopt},
        {"2001:db8::g", std::nullopt},
        {"1:2", std::nullopt},
        {"[h]", "h"},
        {"[h", std::nullopt},
        {"\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8.example", "\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8.example"},
        {"caf\xC3\xA9\xD9\xA3", "caf\xC3\xA9\xD9\xA3"}, // a Latin letter and an Arabic-Indic digit
        {"a\xE2\x80\x8B" "b", std::nullopt},             // zero-width space: neither letter nor digit
        {"-x", std::nullopt},
        {".x", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"a;b", std::nullopt},
        {"a\tb", std::nullopt},
        {std::string(255, 'h'), std::string(255, 'h')},
        {std::string(256, 'h'), std::nullopt},
    };
    for (const auto& c : hosts) EXPECT_EQ(is_valid_import_host(c.text), c.host) << c.text;

    // usable_ip_address trims its input and refuses the unspecified, loopback, link-local,
    // multicast and broadcast addresses. It also refuses IPv4 octets with leading zeros or fewer
    // than four parts, and IPv6 zone ids or brackets. IPv6 comes back in compressed form. The
    // link-local check spans the whole block, so the febf prefix is refused and fec0 is kept.
    struct AddressCase {
        const char* text;
        std::optional<std::string> address;
    } addresses[] = {
        {" 10.0.0.1 ", "10.0.0.1"}, {"192.168.1.1", "192.168.1.1"}, {"0.0.0.0", std::nullopt},
        {"127.5.0.1", std::nullopt}, {"169.254.1.1", std::nullopt}, {"169.255.1.1", "169.255.1.1"},
        {"224.0.0.1", std::nullopt}, {"239.255.255.255", std::nullopt}, {"240.0.0.1", "240.0.0.1"},
        {"255.255.255.255", std::nullopt}, {"010.0.0.1", std::nullopt}, {"10.0.1", std::nullopt},
        {"::", std::nullopt}, {"::1", std::nullopt}, {"::2", "::2"}, {"ff02::1", std::nullopt},
        {"fe80::1", std::nullopt}, {"febf::1", std::nullopt}, {"fec0::1", "fec0::1"},
        {"2001:0db8:0000::0001", "2001:db8::1"}, {"fe80::1%eth0", std::nullopt}, {"[::2]", std::nullopt},
        {"host", std::nullopt},
    };
    for (const auto& c : addresses) EXPECT_EQ(usable_ip_address(c.text), c.address) << c.text;

    // The limit is counted in characters before trimming: " padded " is 8 long with its spaces, so
    // a limit of 7 fails.
    EXPECT_TRUE(is_clean_text(" padded ", 8));
    EXPECT_FALSE(is_clean_text(" padded ", 7));
    EXPECT_TRUE(is_clean_text("\xC3\xA9\xC3\xA9", 2)); // counted in characters, not bytes
    EXPECT_FALSE(is_clean_text("a\xC2\x85", 10));      // U+0085 is a control
    EXPECT_FALSE(is_clean_text("a\x7F", 10));
    EXPECT_FALSE(is_clean_text("\xE3\x80\x80", 10)); // only white space
}

// validate_import_profile trims the host, strips its brackets, and sets group from the format,
// replacing whatever group the profile had; a 129-character user name is rejected.
// file_issue_from_path keeps only the last path part, and a name byte that is not UTF-8 is
// replaced, so the name is still text.
TEST(SessionFilesTest, FinalValidationGroupsEveryProfile) {
    SaveHostPayload p;
    p.label = "x";
    p.group = "SSH Config";
    p.host = " [::5] ";
    p.username = "u";
    auto v = validate_import_profile(p, ProfileImportFormat::open_ssh);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->host, "::5");
    EXPECT_EQ(v->group, "OpenSSH");
    p.username = std::string(129, 'u');
    EXPECT_FALSE(validate_import_profile(p, ProfileImportFormat::open_ssh));
    EXPECT_EQ(file_issue_from_path("/a/b/file.reg", ProfileImportFileReason::unsupported).file_name, "file.reg");
    EXPECT_EQ(file_issue_from_path("/a/b/\xFF.reg", ProfileImportFileReason::unsupported).file_name, "\xEF\xBF\xBD.reg");
}

} // namespace
} // namespace brackwen::profile_import
