/*
 * Checks how HostStore::load_connection_route turns a saved host's proxy_jump into ordered jump
 * hops. Labels of saved SSH hosts act as aliases that lend their endpoint and credentials. Other
 * entries parse as [user@]host[:port], defaulting to the USER variable and port 22. Repeated
 * endpoints, ambiguous labels and more than eight hops are errors. The fixture sets USER to
 * "tester" and opens a fresh store in a temp dir. save() gives each host the password
 * "pw-<label>", so tests can tell whose credentials a hop received.
 */
#include "storage/host_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brackwen::storage {
namespace {

class ConnectionRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("USER", "tester", 1);
        store = HostStore::open(dir.path());
    }

    std::string save(std::string label, std::string host, std::uint16_t port = 22,
                     std::optional<std::string> proxy_jump = std::nullopt, HostProtocol protocol = HostProtocol::ssh) {
        SaveHostPayload p;
        p.label = std::move(label);
        p.host = std::move(host);
        p.port = port;
        p.username = "admin";
        p.protocol = protocol;
        p.auth_type = AuthType::password;
        p.password = "pw-" + p.label;
        p.proxy_jump = std::move(proxy_jump);
        return store->save_host(p).id;
    }

    // Returns the error message, or "<loaded>" on success, so each test compares a single string.
    std::string route_failure(const std::string& id) {
        try {
            store->load_connection_route(id);
        } catch (const Error& e) {
            return e.message();
        }
        return "<loaded>";
    }

    static std::vector<std::string> endpoints(const ConnectionRoute& r) {
        std::vector<std::string> out;
        for (const auto& j : r.jump_hosts) out.push_back(j.username + "@" + j.host + ":" + std::to_string(j.port));
        return out;
    }

    testing::TempDir dir;
    std::shared_ptr<HostStore> store;
};

TEST_F(ConnectionRouteTest, SavedAliasLendsItsEndpointAndCredentials) {
    // Saved as "Bastion" but referenced as "bastion", so alias lookup ignores case.
    save("Bastion", "bastion.example", 2200);
    auto target = save("target", "target.example", 22, "bastion");
    auto route = store->load_connection_route(target);
    EXPECT_EQ(route.host, "target.example");
    EXPECT_EQ(route.password, "pw-target");
    ASSERT_EQ(route.jump_hosts.size(), 1u);
    const auto& hop = route.jump_hosts[0];
    EXPECT_EQ(hop.host, "bastion.example");
    EXPECT_EQ(hop.port, 2200);
    EXPECT_EQ(hop.username, "admin");
    EXPECT_EQ(hop.auth_type, AuthType::password);
    EXPECT_EQ(hop.password, "pw-Bastion");
    // This alias has no proxy_jump of its own, so the hop carries no chain.
    EXPECT_TRUE(hop.jump_hosts.empty());
}

TEST_F(ConnectionRouteTest, OverridingUserOrPortDropsSavedCredentials) {
    save("bastion", "bastion.example", 2200);
    struct Case {
        std::string proxy_jump;
        std::string endpoint;
        AuthType auth;
        bool has_password;
    };
    // A user or port that differs from the alias's drops its password and falls back to agent
    // auth. Repeating admin@bastion:2200 exactly keeps it. Names that match no label use USER and
    // port 22.
    const std::vector<Case> cases = {
        {"ops@bastion:2222", "ops@bastion.example:2222", AuthType::agent, false},
        {"admin@bastion:2200", "admin@bastion.example:2200", AuthType::password, true},
        {"bastion:2201", "admin@bastion.example:2201", AuthType::agent, false},
        {"jump.example", "tester@jump.example:22", AuthType::agent, false},
        {"u@jump.example:2022", "u@jump.example:2022", AuthType::agent, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy_jump);
        auto route = store->load_connection_route(save("t-" + c.proxy_jump, "target.example", 22, c.proxy_jump));
        ASSERT_EQ(route.jump_hosts.size(), 1u);
        EXPECT_EQ(endpoints(route)[0], c.endpoint);
        EXPECT_EQ(route.jump_hosts[0].auth_type, c.auth);
        EXPECT_EQ(route.jump_hosts[0].password.has_value(), c.has_password);
    }
}

TEST_F(ConnectionRouteTest, OnlySshHostsAreAliasesAndLabelsMustBeUnique) {
    // An FTP host is not an alias, so "bastion" is used as a literal hostname.
    save("bastion", "ftp.example", 21, std::nullopt, HostProtocol::ftp);
    auto route = store->load_connection_route(save("t", "target.example", 22, "bastion"));
    EXPECT_EQ(endpoints(route), (std::vector<std::string>{"tester@bastion:22"}));

    save("web", "one.example");
    // The two labels differ only by case, so "web" matches both.
    save("WEB", "two.example");
    EXPECT_EQ(route_failure(save("t2", "target.example", 22, "web")), "Ambiguous SSH jump alias web");
}

TEST_F(ConnectionRouteTest, FirstAliasBringsItsOwnChainLaterOnesDoNot) {
    // A jumps through B. When A comes first its chain is prepended, giving b then a. When A comes
    // later, B is not pulled in.
    save("B", "b.example");
    save("A", "a.example", 22, "B");
    auto first = store->load_connection_route(save("T", "t.example", 22, "A"));
    EXPECT_EQ(endpoints(first), (std::vector<std::string>{"admin@b.example:22", "admin@a.example:22"}));

    auto second = store->load_connection_route(save("T2", "t2.example", 22, "x.example,A"));
    EXPECT_EQ(endpoints(second), (std::vector<std::string>{"tester@x.example:22", "admin@a.example:22"}));
}

TEST_F(ConnectionRouteTest, RepeatedEndpointsAndLongChainsFail) {
    // A and B jump through each other, so expansion reaches a.example:22 twice.
    save("A", "a.example", 22, "B");
    save("B", "b.example", 22, "A");
    EXPECT_EQ(route_failure(save("T", "t.example", 22, "A")), "Repeated SSH endpoint a.example:22 in jump route");

    // Hosts are compared without case, so the target repeats its own hop.
    EXPECT_EQ(route_failure(save("self", "Self.Example", 22, "self.example")),
              "Repeated SSH endpoint self.example:22 in jump route");

    // Eight hops are the limit and still load.
    EXPECT_NO_THROW(store->load_connection_route(save("eight", "t8.example", 22, "h1,h2,h3,h4,h5,h6,h7,h8")));
    // Z brings zz.example along, which makes nine hops.
    save("Z", "z.example", 22, "zz.example");
    EXPECT_EQ(route_failure(save("nine", "t9.example", 22, "Z,h2,h3,h4,h5,h6,h7,h8")),
              "SSH route exceeds 8 jump hosts");
}

TEST_F(ConnectionRouteTest, StoredOddities) {
    EXPECT_EQ(route_failure("unknown"), "Host not found");

    auto ftp = save("files", "files.example", 21, std::nullopt, HostProtocol::ftp);
    sql::Db db((dir / "hosts.db").string(), SQLITE_OPEN_READWRITE);
    // Written directly, bypassing save_host. An FTP host still gets no jump route.
    db.prepare("UPDATE hosts SET proxy_jump = 'jump.example' WHERE id = :id").bind(":id", ftp).run();
    EXPECT_TRUE(store->load_connection_route(ftp).jump_hosts.empty());

    // An alias whose secret cannot be opened fails the route even when the hop overrides its user.
    auto broken = save("broken", "broken.example");
    db.prepare("UPDATE hosts SET encrypted_password = zeroblob(40) WHERE id = :id").bind(":id", broken).run();
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
    EXPECT_EQ(route_failure(save("via-broken", "t.example", 22, "other@broken")).rfind("Decrypt failed: ", 0), 0u);

    // Interactive hosts get no stored password.
    db.prepare("UPDATE hosts SET auth_type = 'interactive' WHERE id = :id").bind(":id", broken).run();
    EXPECT_EQ(store->load_connection_route(broken).password, std::nullopt);
}

TEST_F(ConnectionRouteTest, TouchRecordsTheConnectionTime) {
    auto id = save("t", "t.example");
    store->touch_last_connected(id);
    // An unknown id must not throw.
    store->touch_last_connected("unknown");
    auto stamp = store->list_hosts()[0].last_connected_at;
    ASSERT_TRUE(stamp);
    // The stamp carries a UTC offset.
    EXPECT_NE(stamp->find("+00:00"), std::string::npos);
}

} // namespace
} // namespace brackwen::storage
