/*
 * Connects over TCP, builds a client TLS context from the given anchors, then runs the handshake,
 * rewrapping each step's Error under the caller's text for that step. InvalidServerName derives
 * from Error, so its handler comes first and throws the bad-name text alone.
 */
#include "net/https.hpp"

#include "core/error.hpp"
#include "net/tls_context.hpp"

#include <optional>

namespace brackwen::net {

asio::awaitable<Stream> open_https(std::string host, std::uint16_t port, std::string anchors_pem, HttpsTexts texts) {
    std::optional<asio::ip::tcp::socket> socket;
    try {
        auto connecting = connect_tcp(host, port);
        socket.emplace(co_await std::move(connecting));
    } catch (const Error& e) {
        throw e.wrap(texts.unreachable);
    }
    std::shared_ptr<asio::ssl::context> tls;
    try {
        tls = make_client_context(anchors_pem);
    } catch (const Error& e) {
        throw e.wrap(texts.tls_refused);
    }
    Stream stream(std::move(*socket));
    try {
        auto shaking = stream.start_tls(std::move(tls), host);
        co_await std::move(shaking);
    } catch (const InvalidServerName&) {
        throw Error(texts.bad_name);
    } catch (const Error& e) {
        throw e.wrap(texts.handshake);
    }
    co_return stream;
}

} // namespace brackwen::net
