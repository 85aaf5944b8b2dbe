#include "platform/shell.hpp"

#include "records.hpp"

namespace brackwen::shell {

void Shell::send_channel_data(std::string_view window, std::uint32_t channel, std::span<const std::uint8_t> bytes) {
    SessionEvent event = DataEvent{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    send_channel(window, channel, dump(event));
}

} // namespace brackwen::shell
