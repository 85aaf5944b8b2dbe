#include "core/signal.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>

namespace brackwen {

asio::any_io_executor signal_executor() {
    static auto* context = new asio::thread_pool(1); // deliberately never destroyed
    return context->get_executor();
}

asio::awaitable<void> Latch::wait() {
    if (fired()) co_return;
    // Nothing is ever sent on the channel: it completes only when closed or cancelled.
    auto [ec, unused] = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::experimental::error::channel_closed) throw asio::system_error(ec);
}

} // namespace brackwen
