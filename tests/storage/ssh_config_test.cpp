/*
 * Tests how hosts are taken from ssh config files: parse_ssh_config_hosts over a temporary home,
 * Include handling and its limits, reading a chosen file kept inside its folder, the wildcard
 * matcher, agreement with ssh -G, and HostStore's import. Home builds a fake home directory with a
 * .ssh folder. summary flattens each parsed host into one line holding label, user@host:port, auth
 * type, key path and jump. The tests compare those lines together with the count of omitted
 * aliases.
 */
#include "storage/host_store.hpp"
#include "storage/ssh_config.hpp"
#include "storage/wildcard_pattern.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>

namespace brackwen::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Yields 'label user@host:port auth' plus ' key=...' and ' J=...' when present. The expected
// strings in the tables use this form.
std::string summary(const SaveHostPayload& h) {
    std::string s = h.label + " " + h.username + "@" + h.host + ":" + std::to_string(h.port) + " " +
                    std::string(to_text(h.auth_type));
    if (h.private_key_path) s += " key=" + *h.private_key_path;
    if (h.proxy_jump) s += " J=" + *h.proxy_jump;
    return s;
}

struct Home {
    TempDir dir;
    Home() { fs::create_directories(dir.path() / ".ssh"); }
    fs::path ssh() const { return dir.path() / ".ssh"; }
    void put(const std::string& rel, const std::string& text) const {
        fs::create_directories((ssh() / rel).parent_path());
        write_file(ssh() / rel, text);
    }
    // Uses the temp directory as home and 'me' as the default user, which is why hosts without a
    // User line show as me.
    ImportedSshHosts parse() const { return parse_ssh_config_hosts(ssh() / "config", dir.path(), "me", std::nullopt); }
    std::vector<std::string> summaries() const {
        std::vector<std::string> out;
        for (const auto& h : parse().hosts) out.push_back(summary(h));
        return out;
    }
};

// Returns 'no error' when parsing succeeds, so a missing failure shows up as a mismatch.
std::string parse_error(const Home& home) {
    try {
        home.parse();
    } catch (const Error& e) {
        return e.message();
    }
    return "no error";
}

TEST(SshConfigTest, EdgeCasesOfHostBlocksAndSettings) {
    struct Case {
        const char* name;
        std::string config;
        std::vector<std::string> hosts;
        std::size_t omitted;
    };
    // For example, 'Host web1 web2' followed by 'Host web*' with HostName %h.internal gives one
    // host per explicit alias, with %h replaced by the alias, while the wildcard block adds no
    // host. The omitted count covers dropped aliases: 'x !x', an unusable ProxyCommand, a bad
    // ProxyJump, or ports 0, 70000 and 2x (three of them), while '+22' is accepted.
    const std::vector<Case> cases = {
        {"percent h in a wildcard block", "Host web1 web2\nHost web*\n  HostName %h.internal\n",
         {"web1 me@web1.internal:22 agent", "web2 me@web2.internal:22 agent"}, 0},
        {"star and negation give no host", "Host *\n User x\nHost !bastion *\n Port 2\n", {}, 0},
        {"same alias in two cases", "Host a A\n", {"a me@a:22 agent"}, 0},
        {"x and !x", "Host x !x\n", {}, 1},
        {"settings before the first Host; first value wins",
         "User early\nPort 2200\nHost h\n User late\n Port 1\n", {"h early@h:2200 agent"}, 0},
        {"ProxyCommand none", "Host p\n ProxyCommand none\n", {"p me@p:22 agent"}, 0},
        {"other ProxyCommand skips", "Host p\n ProxyCommand nc %h %p\n", {}, 1},
        {"ProxyJump then ProxyCommand keeps the jump", "Host p\n ProxyJump bastion\n ProxyCommand nc x\n",
         {"p me@p:22 agent J=bastion"}, 0},
        {"bad ProxyJump skips", "Host p\n ProxyJump a b@\n", {}, 1},
        {"ports", "Host z0\n Port 0\nHost z7\n Port 70000\nHost z2\n Port 2x\nHost zp\n Port +22\n",
         {"zp me@zp:22 agent"}, 3},
        {"IdentityFile with tilde", "Host k\n IdentityFile ~/.ssh/id\n", {"k me@k:22 key key=HOME/.ssh/id"}, 0},
        {"tilde with a doubled slash stays under home", "Host k\n IdentityFile ~//etc/id\n",
         {"k me@k:22 key key=HOME/etc/id"}, 0},
        {"IdentityFile none", "Host k\n IdentityFile none\n", {"k me@k:22 agent"}, 0},
        {"IdentityFile with unset variable", "Host k\n IdentityFile ${BRACKWEN_UNSET_VAR}/id\n", {"k me@k:22 agent"},
         0},
        {"quoted alias with a blank", "Host \"a b\"\n", {"a b me@a b:22 agent"}, 0},
        {"escaped blank in HostName", "Host e\n HostName my\\ host\n", {"e me@my host:22 agent"}, 0},
        {"comment inside a token", "Host a#b\n", {"a me@a:22 agent"}, 0},
        {"equals forms", "Host=eq\nHostName = target\nPort=2022\n", {"eq me@target:2022 agent"}, 0},
        {"Match ends a block", "Host m\n User a\nMatch all\n User b\n", {"m a@m:22 agent"}, 0},
        {"unclosed quote drops the last token", "Host one \"two\n", {"one me@one:22 agent"}, 0},
        {"unclosed bracket pattern is dropped", "Host [ab ok\n", {"ok me@ok:22 agent"}, 0},
        {"CRLF, BOM and indentation", "\xEF\xBB\xBFHost crlf\r\n\tUser u\r\n", {"crlf u@crlf:22 agent"}, 0},
        {"keyword case and Unicode spaces", "HOST uni\nUSER\xC2\xA0w\n", {"uni w@uni:22 agent"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        home.put("config", c.config);
        auto parsed = home.parse();
        std::vector<std::string> got;
        for (const auto& h : parsed.hosts) {
            auto s = summary(h);
            // Replaces the temp home path with HOME so the expected key paths do not depend on
            // where the directory was created.
            auto at = s.find(home.dir.path().string());
            if (at != std::string::npos) s.replace(at, home.dir.path().string().size(), "HOME");
            got.push_back(s);
        }
        EXPECT_EQ(got, c.hosts);
        EXPECT_EQ(parsed.omitted, c.omitted);
        // Every host parsed from a config gets the 'SSH Config' group and the same colour tag.
        for (const auto& h : parsed.hosts) {
            EXPECT_EQ(h.group, "SSH Config");
            EXPECT_EQ(h.color_tag, "#38bdf8");
        }
    }
}

TEST(SshConfigTest, IncludesFollowOrderWildcardsAndTheirLimits) {
    {
        SCOPED_TRACE("wildcard include in path order, ** as *, dot files need a literal dot");
        Home home;
        // Matches are read in path order, so a comes before b even though b was written first.
        // '**' acts like '*' and does not descend into sub, and a dot file matches only a pattern
        // that starts with a dot.
        home.put("config", "Include conf.d/**.conf\nInclude conf.d/.*.conf\n");
        home.put("conf.d/b.conf", "Host b\n");
        home.put("conf.d/a.conf", "Host a\n");
        home.put("conf.d/.hidden.conf", "Host hidden\n");
        home.put("conf.d/sub/c.conf", "Host c\n");
        EXPECT_EQ(home.summaries(),
                  (std::vector<std::string>{"a me@a:22 agent", "b me@b:22 agent", "hidden me@hidden:22 agent"}));
    }
    {
        SCOPED_TRACE("alias only inside a file included under Match is omitted");
        Home home;
        // The alias is reachable only under Match, so it is counted as omitted instead of becoming
        // a host.
        home.put("config", "Match all\nInclude inner\n");
        home.put("inner", "Host inner\n");
        auto r = home.parse();
        EXPECT_TRUE(r.hosts.empty());
        EXPECT_EQ(r.omitted, 1u);
    }
    {
        SCOPED_TRACE("the same file twice in a row is read twice; missing includes add nothing");
        Home home;
        // Reading part twice in a row does not trigger the circular-include check, and the missing
        // file is skipped. Port 2 from part applies to h because it is set before the Host line.
        home.put("config", "Include part part missing\nHost h\n");
        home.put("part", "Port 2\n");
        EXPECT_EQ(home.summaries(), std::vector<std::string>{"h me@h:2 agent"});
    }
    {
        Home home;
        home.put("config", "Include config\n");
        // A file that includes itself is reported together with its path.
        EXPECT_EQ(parse_error(home), "Circular SSH config Include at " + (home.ssh() / "config").string());
    }
    {
        Home home;
        home.put("config", "Include conf.d\n");
        fs::create_directories(home.ssh() / "conf.d");
        EXPECT_EQ(parse_error(home), "SSH config is not a regular file: " + (home.ssh() / "conf.d").string());
    }
    {
        Home home;
        home.put("config", "Include [a\n");
        // An unclosed bracket is an error in an Include pattern, whereas on a Host line such a
        // pattern is just dropped.
        EXPECT_EQ(parse_error(home), "Invalid SSH config Include glob");
    }
    {
        SCOPED_TRACE("a missing user configuration is nothing");
        TempDir empty;
        // An empty home and no home at all both give an empty result rather than an error.
        EXPECT_TRUE(read_user_ssh_config(empty.path()).empty());
        EXPECT_TRUE(read_user_ssh_config(std::nullopt).empty());
    }
}

TEST(SshConfigTest, BudgetsHoldAtTheirLimitAndFailOnePast) {
    // Builds config → f1 → f2 … with 'Host deep' in the last file. files counts config itself, so
    // chain(16) is 16 files deep and passes, while 17 fails.
    auto chain = [](std::size_t files) {
        auto home = std::make_unique<Home>();
        for (std::size_t i = 0; i < files; ++i)
            home->put(i == 0 ? "config" : "f" + std::to_string(i),
                      i + 1 < files ? "Include f" + std::to_string(i + 1) + "\n" : "Host deep\n");
        return home;
    };
    EXPECT_EQ(chain(16)->summaries(), std::vector<std::string>{"deep me@deep:22 agent"});
    EXPECT_EQ(parse_error(*chain(17)), "SSH config Include depth exceeds 16");

    // The top config includes files - 1 empty files, so many(128) reads 128 files including the
    // top one.
    auto many = [](std::size_t files) {
        auto home = std::make_unique<Home>();
        std::string top;
        for (std::size_t i = 1; i < files; ++i) {
            top += "Include f" + std::to_string(i) + "\n";
            home->put("f" + std::to_string(i), "");
        }
        home->put("config", top);
        return home;
    };
    EXPECT_NO_THROW(many(128)->parse());
    EXPECT_EQ(parse_error(*many(129)), "SSH config exceeds 128 included files");

    auto sized = [](std::size_t bytes) {
        auto home = std::make_unique<Home>();
        std::string text = "Host big\n";
        // Pads with one comment line so the file is exactly bytes long: 9 bytes of 'Host big\n',
        // then bytes - 10 '#' characters and a newline. 2097152 bytes passes and one more byte
        // fails.
        text += std::string(bytes - text.size() - 1, '#') + "\n";
        home->put("config", text);
        return home;
    };
    EXPECT_EQ(sized(2097152)->summaries(), std::vector<std::string>{"big me@big:22 agent"});
    EXPECT_EQ(parse_error(*sized(2097153)), "SSH config exceeds the size limit");

    auto lines = [](std::size_t n) {
        auto home = std::make_unique<Home>();
        std::string text;
        // Each 'Unknown x' line counts toward the directive limit even though the keyword is not
        // recognised.
        for (std::size_t i = 0; i < n; ++i) text += "Unknown x\n";
        home->put("config", text);
        return home;
    };
    EXPECT_NO_THROW(lines(16384)->parse());
    EXPECT_EQ(parse_error(*lines(16385)), "SSH config exceeds 16384 directives");

    auto aliases = [](std::size_t n) {
        auto home = std::make_unique<Home>();
        std::string text = "Host";
        // A single Host line with n aliases. The limit applies to explicit hosts, not to lines.
        for (std::size_t i = 0; i < n; ++i) text += " h" + std::to_string(i);
        home->put("config", text + "\n");
        return home;
    };
    EXPECT_EQ(aliases(1024)->parse().hosts.size(), 1024u);
    EXPECT_EQ(parse_error(*aliases(1025)), "SSH config exceeds 1024 explicit hosts");

    auto glob = [](std::size_t n) {
        auto home = std::make_unique<Home>();
        home->put("config", "Include g/*\n");
        // Each match is a separate file, and every one counts toward the same 128-file budget as
        // the top config.
        for (std::size_t i = 0; i < n; ++i) home->put("g/" + std::to_string(1000 + i), "Host g" + std::to_string(i) + "\n");
        return home;
    };
    // The top file and 127 matches fill the 128 files.
    EXPECT_EQ(glob(127)->parse().hosts.size(), 127u);
    EXPECT_EQ(parse_error(*glob(128)), "SSH config exceeds 128 included files");
}

TEST(SshConfigTest, PickedFilesStayInsideTheirFolder) {
    TempDir root;
    fs::create_directories(root / "picked");
    write_file(root / "outside.conf", "Host out\n");
    struct Case {
        const char* name;
        std::string config;
        std::string error; // empty: parses
    };
    const std::vector<Case> cases = {
        {"dot dot", "Include ../outside.conf\n", "SSH config Include points outside the selected folder"},
        {"absolute outside", "Include " + (root / "outside.conf").string() + "\n",
         "SSH config Include points outside the selected folder"},
        {"absolute inside", "Include " + (root / "picked" / "inner.conf").string() + "\n", ""},
        {"missing include inside", "Include nothing.conf\nHost a\n", ""},
        {"identity ignored", "Host a\n IdentityFile /k\n", ""},
    };
    write_file(root / "picked" / "inner.conf", "Host inner\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(root / "picked" / "config", c.config);
        // Cases that carry error text must throw exactly that message. The rest must parse, and
        // each resulting host must use agent auth even when an IdentityFile is given.
        if (!c.error.empty()) {
            try {
                read_selected_ssh_config(root / "picked" / "config");
                ADD_FAILURE() << "parsed";
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), c.error);
            }
            continue;
        }
        auto r = read_selected_ssh_config(root / "picked" / "config");
        for (const auto& h : r.hosts) EXPECT_EQ(h.auth_type, AuthType::agent);
    }
    // A symbolic link leading out is refused by where it leads.
    fs::create_symlink(root / "outside.conf", root / "picked" / "link.conf");
    write_file(root / "picked" / "config", "Include link.conf\n");
    EXPECT_THROW(read_selected_ssh_config(root / "picked" / "config"), Error);
    try {
        read_selected_ssh_config(root / "picked" / "missing");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Cannot open SSH config " + (root / "picked" / "missing").string());
    }
    // The root directory is not a usable config file and must throw.
    EXPECT_THROW(read_selected_ssh_config(fs::path("/")), Error);
}

TEST(SshConfigTest, WildcardMatcherIsCorrectAndNeverBacktracksExponentially) {
    struct Case {
        std::string pattern, text;
        bool match;
    };
    // Covers '?' needing a character, bracket classes with '!' negation and ranges, '*' spanning
    // several gaps, empty input and a multi-byte literal before '?'.
    const std::vector<Case> cases = {
        {"web*", "web1", true},       {"web?", "web", false},     {"*.example.com", "a.example.com", true},
        {"[ab]x", "bx", true},        {"[!ab]x", "bx", false},     {"[a-c]", "b", true},
        {"*a*b", "xaxxb", true},      {"*a*b", "xaxx", false},     {"", "", true},
        {"**", "", true},             {"h\xC3\xA9?", "h\xC3\xA9x", true},
    };
    for (const auto& c : cases) {
        auto p = WildcardPattern::compile(c.pattern);
        ASSERT_TRUE(p) << c.pattern;
        EXPECT_EQ(p->matches(c.text), c.match) << c.pattern << " " << c.text;
    }
    // An unclosed class fails to compile instead of being matched literally.
    EXPECT_FALSE(WildcardPattern::compile("[ab"));

    // 2000 '*a' pieces then '*b' against 3000 'a' characters. Every piece can match and only the
    // final 'b' cannot, which is the worst case for a matcher that backtracks.
    std::string hostile;
    for (int i = 0; i < 2000; ++i) hostile += "*a";
    hostile += "*b";
    std::string text(3000, 'a');
    auto p = WildcardPattern::compile(hostile);
    ASSERT_TRUE(p);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p->matches(text));
    // Exponential backtracking would not end; quadratic work ends at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// What OpenSSH itself makes of the same configuration. Its own matching is
// case-sensitive for upper-case aliases, which we fold; the fixture keeps to
// lower case there.
std::map<std::string, std::string> ssh_g(const fs::path& home, const std::string& alias) {
    // The real login name is passed as USER so that ssh's default user is the same one the test
    // hands to the parser.
    auto user = testing::run_process({"/usr/bin/id", "-un"}).out;
    while (!user.empty() && user.back() == '\n') user.pop_back();
    // env -i clears the environment, so only the temp HOME, USER and a fixed PATH reach ssh. -G
    // prints the resolved settings without connecting, -F selects the fixture file, and -- stops
    // the alias from being read as an option.
    auto r = testing::run_process({"/usr/bin/env", "-i", "HOME=" + home.string(), "USER=" + user,
                                   "PATH=/usr/bin:/bin", "ssh", "-G", "-F", (home / ".ssh" / "config").string(), "--",
                                   alias});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::string> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // Each output line is 'key value' split at the first space. emplace keeps the first
        // occurrence of any key that repeats.
        auto sp = line.find(' ');
        if (sp != std::string::npos) out.emplace(line.substr(0, sp), line.substr(sp + 1));
    }
    return out;
}

TEST(SshConfigTest, AgreesWithOpenSshOnHostPortUserAndProxyJump) {
    Home home;
    // The fixture exercises %h in a wildcard block, Include order, first-wins User, a negated
    // pattern, a '+' port and a ProxyJump with several hops. It yields 9 explicit aliases; '*.lan'
    // and '*' add none.
    home.put("config", "# fixture\n"
                       "Include conf.d/*.conf\n"
                       "Host web1 web2 web3\n"
                       "  User deploy\n"
                       "Host web*\n"
                       "  HostName %h.internal\n"
                       "  Port 2201\n"
                       "Host db\n"
                       "  HostName=10.0.0.5\n"
                       "  ProxyJump bastion\n"
                       "Host bastion\n"
                       "  HostName bastion.example.com\n"
                       "  Port +2222\n"
                       "Host !db *.lan lan1\n"
                       "  User lanuser\n"
                       "Host chain\n"
                       "  ProxyJump admin@jump1:2022,jump2\n"
                       "  User first\n"
                       "  User second\n"
                       "Host *\n"
                       "  User fallback\n"
                       "  Port 2000\n");
    home.put("conf.d/10-inc.conf", "Host included\n  HostName inc.example.org\n");
    home.put("conf.d/20-more.conf", "Host more\n  Port 2345\n");
    std::string user = testing::run_process({"/usr/bin/id", "-un"}).out;
    user.erase(user.find_last_not_of('\n') + 1);
    auto parsed = parse_ssh_config_hosts(home.ssh() / "config", home.dir.path(), user, std::nullopt);
    ASSERT_EQ(parsed.hosts.size(), 9u);
    auto lower = [](std::string s) {
        for (auto& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    for (const auto& h : parsed.hosts) {
        SCOPED_TRACE(h.label);
        auto g = ssh_g(home.dir.path(), h.label);
        // Host names are compared case-folded, while ports, users and jumps must match exactly.
        // ssh reports 'none' when no jump applies, which maps to empty here.
        EXPECT_EQ(lower(h.host), lower(g["hostname"]));
        EXPECT_EQ(std::to_string(h.port), g["port"]);
        EXPECT_EQ(h.username, g["user"]);
        std::string jump = g.contains("proxyjump") ? g["proxyjump"] : "";
        EXPECT_EQ(h.proxy_jump.value_or(""), jump == "none" ? "" : jump);
    }
}

class SshConfigImportTest : public ::testing::Test {
protected:
    TempDir data;
    // Opened with the store's own clock, since this test checks no times.
    std::shared_ptr<HostStore> store = HostStore::open(data.path());

    static SaveHostPayload imported(std::string label, std::optional<std::string> jump = std::nullopt) {
        SaveHostPayload p;
        p.label = label;
        p.group = "SSH Config";
        p.host = label + ".example";
        p.port = 22;
        p.username = "me";
        p.auth_type = AuthType::agent;
        p.proxy_jump = std::move(jump);
        p.color_tag = "#38bdf8";
        return p;
    }
};

TEST_F(SshConfigImportTest, SavesOnceFillsProxyJumpAndIsAllOrNothing) {
    auto first = store->import_ssh_config_hosts({imported("a"), imported("b")});
    ASSERT_EQ(first.size(), 2u);
    // Importing the same hosts again saves nothing, so the result lists only rows that were
    // created or changed.
    EXPECT_TRUE(store->import_ssh_config_hosts({imported("a"), imported("b")}).empty());

    // The label match ignores case: 'A' finds the stored 'a', fills its empty ProxyJump and
    // returns the same id.
    auto filled = store->import_ssh_config_hosts({imported("A", "bastion")});
    ASSERT_EQ(filled.size(), 1u);
    EXPECT_EQ(filled[0].id, first[0].id);
    EXPECT_EQ(filled[0].proxy_jump, "bastion");
    // Already has one: left alone.
    EXPECT_TRUE(store->import_ssh_config_hosts({imported("a", "other")}).empty());

    // A username that differs only in case does not match, so 'b' with user 'Me' is stored as a
    // new row.
    auto upper_user = imported("b");
    upper_user.username = "Me";
    EXPECT_EQ(store->import_ssh_config_hosts({upper_user}).size(), 1u);

    // A later host the store refuses rolls back the earlier ones of the same import.
    auto broken = imported("broken", "a b@");
    EXPECT_THROW(store->import_ssh_config_hosts({imported("c"), broken}), Error);
    auto hosts = store->list_hosts();
    // a, b and the 'Me' row of b remain, and c from the failed import is absent.
    EXPECT_EQ(hosts.size(), 3u);
    for (const auto& h : hosts) EXPECT_NE(h.label, "c");
}

} // namespace
} // namespace brackwen::storage
