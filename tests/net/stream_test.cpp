#include "net/stream.hpp"

#include "core/race.hpp"
#include "net/https.hpp"
#include "online/run_task.hpp"
#include "peers/https_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace brackwen::net {
namespace {

using test::HttpReply;
using test::http_response;
using test::HttpsPeer;

// Bytes that show where a piece went missing or came twice.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return out;
}

asio::awaitable<Stream> open(const HttpsPeer& peer, bool tls) {
    if (tls) {
        auto opening = open_https("127.0.0.1", peer.port(), test::test_ca().ca_pem(),
                                  {"unreachable", "tls refused", "bad name", "handshake failed"});
        co_return co_await std::move(opening);
    }
    auto connecting = connect_tcp("127.0.0.1", peer.port());
    co_return Stream(co_await std::move(connecting));
}

// Everything up to the end, read `block` bytes at a time.
asio::awaitable<std::string> read_to_end(Stream& stream, std::size_t block) {
    std::string out;
    std::vector<char> buffer(block);
    while (true) {
        auto reading = stream.read_some(buffer);
        std::size_t n = co_await std::move(reading);
        if (n == 0) break;
        EXPECT_LE(n, block);
        out.append(buffer.data(), n);
    }
    // The end stays the end.
    auto again = stream.read_some(buffer);
    std::size_t after_end = co_await std::move(again);
    EXPECT_EQ(after_end, 0u);
    co_return out;
}

// A TLS read hands back what OpenSSL read ahead, several records at once, and
// meets the end behind them: each byte must come once, in order, before it.
TEST(Stream, ReadsHandBackEveryByteOnceThenTheEnd) {
    struct Case {
        std::size_t body;
        std::size_t block;
        HttpReply::End end;
        std::size_t drip = 0; // > 0: the server writes pieces this large, 1 ms apart
    };
    const Case cases[] = {
        {1, 7, HttpReply::End::close_notify},
        {16385, 7, HttpReply::End::truncate},
        {(1u << 20) + 7, 32768, HttpReply::End::close_notify},
        {(1u << 20) + 7, 32768, HttpReply::End::truncate},
        {(1u << 20) + 7, 1u << 20, HttpReply::End::close_notify},
        {(3u << 20) + 1, 3000, HttpReply::End::truncate},
        {200000, 50000, HttpReply::End::close_notify, 4000},
        {200000, 65536, HttpReply::End::truncate, 17000},
    };
    for (bool tls : {true, false}) {
        for (const auto& c : cases) {
            std::string body = pattern(c.body);
            HttpsPeer peer(tls ? "good" : "", [&](const std::string&) {
                HttpReply r{body};
                r.end = c.end;
                r.drip_bytes = c.drip;
                r.drip_delay = std::chrono::milliseconds(c.drip ? 1 : 0);
                return r;
            });
            testing::TaskRunner runner;
            auto got = runner.run([](const HttpsPeer& peer, bool tls, std::size_t block) -> asio::awaitable<std::string> {
                auto opening = open(peer, tls);
                auto stream = co_await std::move(opening);
                co_await stream.write_all("GET / HTTP/1.1\r\n\r\n");
                auto reading = read_to_end(stream, block);
                co_return co_await std::move(reading);
            }(peer, tls, c.block));
            EXPECT_TRUE(got == body) << (tls ? "tls" : "plain") << " body " << c.body << " block " << c.block
                                     << " end " << static_cast<int>(c.end) << ": got " << got.size() << " bytes";
        }
    }
}

// A read given up while it waits consumes nothing: the stream goes on with
// the next read. A large write arrives whole.
TEST(Stream, AGivenUpReadLosesNothingAndALargeWriteArrivesWhole) {
    for (bool tls : {true, false}) {
        std::string reply = pattern(100000);
        HttpsPeer peer(tls ? "good" : "", [&](const std::string&) { return HttpReply{reply}; });
        std::string body = pattern((3u << 20) + 5);
        std::string request = "PUT / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        testing::TaskRunner runner;
        auto got = runner.run([](const HttpsPeer& peer, bool tls, const std::string& request) -> asio::awaitable<std::string> {
            auto opening = open(peer, tls);
            auto stream = co_await std::move(opening);
            // Nothing comes before the request: the limit ends the read.
            std::vector<char> buffer(4096);
            auto limited = within(capture(stream.read_some(buffer)), std::chrono::milliseconds(50));
            auto early = co_await std::move(limited);
            EXPECT_FALSE(early.has_value());
            co_await stream.write_all(request);
            auto reading = read_to_end(stream, 4096);
            co_return co_await std::move(reading);
        }(peer, tls, request));
        EXPECT_TRUE(got == reply) << (tls ? "tls" : "plain") << ": got " << got.size() << " bytes";
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_TRUE(peer.requests()[0] == request) << (tls ? "tls" : "plain") << ": the peer got "
                                                   << peer.requests()[0].size() << " bytes";
    }
}

// Writing on after the peer has closed (a cancelled FTPS upload whose data
// connection the server dropped) is an error of the write: no SIGPIPE ends
// the program.
TEST(Stream, WritesToAPeerThatHasGoneFailWithoutEndingTheProgram) {
    for (bool tls : {true, false}) {
        for (auto end : {HttpReply::End::close_notify, HttpReply::End::truncate}) {
            HttpsPeer peer(tls ? "good" : "", [&](const std::string&) {
                HttpReply r{http_response(200, "bye")};
                r.end = end;
                return r;
            });
            testing::TaskRunner runner;
            auto failed = runner.run([](const HttpsPeer& peer, bool tls) -> asio::awaitable<int> {
                auto opening = open(peer, tls);
                auto stream = co_await std::move(opening);
                co_await stream.write_all("GET / HTTP/1.1\r\n\r\n");
                auto reading = read_to_end(stream, 4096);
                co_await std::move(reading);
                // The peer has closed: a write soon meets its reset, and the
                // ones after it the closed connection.
                const std::string piece(64 * 1024, 'x');
                int failures = 0;
                for (int i = 0; i < 256 && failures < 3; ++i) {
                    try {
                        co_await stream.write_all(piece);
                    } catch (const Error&) {
                        ++failures;
                    }
                }
                co_return failures;
            }(peer, tls));
            EXPECT_EQ(failed, 3) << (tls ? "tls" : "plain") << " end " << static_cast<int>(end);
        }
    }
}

} // namespace
} // namespace brackwen::net
