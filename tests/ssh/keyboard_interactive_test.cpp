#include "peers/kbdint_server.hpp"
#include "ssh/ssh_test_support.hpp"
#include "session/window_prompts.hpp"

#include <atomic>

namespace brackwen::test {
namespace {

// Never answers; counts the prompts it was given and the ones withdrawn from it.
class SilentAnswerer : public ssh::PromptAnswerer {
public:
    asio::awaitable<std::optional<std::vector<std::string>>> answer(SshAuthPromptRequest) override {
        ++asked;
        struct Withdrawn {
            std::atomic<int>& count;
            ~Withdrawn() { ++count; }
        } mark{withdrawn};
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(asio::use_awaitable);
        co_return std::nullopt;
    }
    std::atomic<int> asked{0};
    std::atomic<int> withdrawn{0};
};

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 100 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return condition();
}

class KeyboardInteractive : public SshFixture {
protected:
    std::string prefix(std::uint16_t port) { return "SSH hop 1/1 (127.0.0.1:" + std::to_string(port) + "): "; }
    void pin_port(std::uint16_t port, const std::string& fingerprint) {
        trust_->trust_host_key("127.0.0.1:" + std::to_string(port), "ssh-ed25519", fingerprint);
    }
};

// The prompt's own limit lives with the window answerer; the stage limit with the pipeline.
TEST_F(KeyboardInteractive, TimeLimitsEndAnUnansweredPromptAndWithdrawIt) {
    Sshd server(dir_.path() / "s", {.keyboard_interactive = true});
    pin(server);
    {
        SCOPED_TRACE("prompt expires first");
        auto registry = session::ConnectionAttemptRegistry::create();
        auto events = std::make_shared<std::vector<std::string>>();
        auto mutex = std::make_shared<std::mutex>();
        session::AuthPromptEmitter emitter("main", registry, [events, mutex](std::string_view name, std::string) {
            std::lock_guard lock(*mutex);
            events->push_back(std::string(name));
        });
        context_.answerer = std::make_shared<session::WindowPromptAnswerer>(emitter, std::chrono::milliseconds(300));
        EXPECT_EQ(connect_error(endpoint(server, AuthType::interactive)).message(),
                  prefix(server.port()) + "SSH authentication failed: SSH authentication prompt expired");
        std::lock_guard lock(*mutex);
        EXPECT_EQ(*events, (std::vector<std::string>{"ssh-auth-prompt", "ssh-auth-dismiss"}));
        EXPECT_EQ(registry->pending_prompts(), 0u);
    }
    {
        SCOPED_TRACE("authentication stage expires first");
        auto answerer = std::make_shared<SilentAnswerer>();
        context_.answerer = answerer;
        context_.limits.authentication = std::chrono::milliseconds(300);
        EXPECT_EQ(connect_error(endpoint(server, AuthType::interactive)).message(),
                  prefix(server.port()) + "SSH authentication timed out");
        EXPECT_EQ(answerer->asked.load(), 1);
        EXPECT_TRUE(eventually([&] { return answerer->withdrawn.load() == 1; }));
    }
}

// Rounds, counts and sizes exactly at and past the limits, from a scripted server.
TEST_F(KeyboardInteractive, ServerRequestsWithinAndPastTheLimits) {
    auto round = [](std::vector<std::string> prompts, std::string instruction = "", std::string name = "") {
        return KbdintRound{std::move(name), std::move(instruction), std::move(prompts), false};
    };
    auto rounds = [&](std::size_t n) { return std::vector<KbdintRound>(n, round({"Code: "})); };
    auto bytes = [](std::size_t n) { return std::string(n, 'x'); };
    std::string e_acute = "\xc3\xa9";
    std::string two_byte_512, two_byte_514;
    for (int i = 0; i < 256; ++i) two_byte_512 += e_acute;
    two_byte_514 = two_byte_512 + e_acute;

    struct Case {
        const char* name;
        KbdintScript script;
        std::size_t shown;  // requests that reached the answerer
        std::string error;  // empty: logs in
    };
    std::vector<Case> cases = {
        {"eight rounds", {rounds(8)}, 8, ""},
        {"nine rounds", {rounds(9)}, 8, "Too many rounds of interactive SSH authentication"},
        {"eight prompts", {{round(std::vector<std::string>(8, "Q: "))}}, 1, ""},
        {"nine prompts", {{round(std::vector<std::string>(9, "Q: "))}}, 0, "Too many questions in SSH prompt"},
        {"prompt of 512 bytes", {{round({bytes(512)})}}, 1, ""},
        {"prompt of 513 bytes", {{round({bytes(513)})}}, 0, "SSH authentication request is too long"},
        {"prompt of 256 two-byte characters", {{round({two_byte_512})}}, 1, ""},
        {"prompt of 257 two-byte characters", {{round({two_byte_514})}}, 0, "SSH authentication request is too long"},
        {"instruction of 4096 bytes", {{round({"Q: "}, bytes(4096))}}, 1, ""},
        {"instruction of 4097 bytes", {{round({"Q: "}, bytes(4097))}}, 0, "SSH authentication request is too long"},
        {"name of 512 bytes", {{round({"Q: "}, "", bytes(512))}}, 1, ""},
        {"name of 513 bytes", {{round({"Q: "}, "", bytes(513))}}, 0, "SSH authentication request is too long"},
        {"no prompts", {{round({})}}, 1, ""},
        {"partial success after a round", {{round({"Q: "})}, true}, 1, "Interactive SSH authentication was rejected"},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        KbdintServer server(dir_.path() / ("k" + std::to_string(n++)), c.script);
        pin_port(server.port(), server.host_fingerprint());
        auto answerer = std::make_shared<ScriptedAnswerer>(
            std::vector<std::vector<std::string>>(c.script.rounds.size(), std::vector<std::string>(9, "answer")));
        context_.answerer = answerer;
        auto p = endpoint(server.port(), AuthType::interactive);
        auto r = connect(p);
        if (c.error.empty()) {
            if (auto* e = std::get_if<Error>(&r)) ADD_FAILURE() << e->full_chain();
        } else if (auto* e = std::get_if<Error>(&r)) {
            EXPECT_EQ(e->message(), prefix(server.port()) + "SSH authentication failed: " + c.error);
        } else {
            ADD_FAILURE() << "logged in";
        }
        EXPECT_EQ(answerer->seen().size(), c.shown);
    }
}

TEST_F(KeyboardInteractive, PromptTextsAreFilteredAndAnswersGoBackInOrder) {
    KbdintRound first{"Bank\x1b[1m", "Line one\r\n\x1b[31mred\x1b[0m\tend", {"First:\r\n", "Second: "}, true};
    KbdintServer server(dir_.path() / "k", {{first, KbdintRound{}}});
    pin_port(server.port(), server.host_fingerprint());
    auto answerer = std::make_shared<ScriptedAnswerer>(std::vector<std::vector<std::string>>{{"one", " two\t"}, {}});
    context_.answerer = answerer;
    ASSERT_TRUE(connect_ok(endpoint(server.port(), AuthType::interactive)));
    auto seen = answerer->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "Bank[1m");
    EXPECT_EQ(seen[0].instructions, "Line one\n[31mred[0m\tend");
    ASSERT_EQ(seen[0].prompts.size(), 2u);
    EXPECT_EQ(seen[0].prompts[0].text, "First:\n");
    EXPECT_FALSE(seen[0].prompts[0].echo);
    EXPECT_TRUE(seen[0].prompts[1].echo);
    EXPECT_TRUE(seen[1].prompts.empty()); // a round without prompts still needs the user
    auto answers = server.answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], (std::vector<std::string>{"one", " two\t"}));
    EXPECT_TRUE(answers[1].empty());
}

} // namespace
} // namespace brackwen::test
