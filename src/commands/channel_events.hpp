#pragma once

// A terminal's page channel as the session sink sees it: a sender that
// never fails the session, and the page's congestion.

#include "commands/router.hpp"
#include "session/sink.hpp"

namespace brackwen {

inline session::EventSender channel_sender(Channel channel) {
    return [channel](const SessionEvent& event) {
        try {
            if (auto* data = std::get_if<DataEvent>(&event))
                channel.send_data(data->bytes);
            else
                channel.send_text(dump(event));
        } catch (const std::exception&) {
            // The page went away or the message could not be written: the
            // session keeps running and ends only by itself or close_session.
        }
    };
}

// Terminal output as the page sees it: {"type":"data","bytes":[...]}.
inline std::string data_message_json(std::span<const std::uint8_t> bytes) {
    return dump(SessionEvent{DataEvent{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}});
}

inline session::Congestion channel_congestion(Channel channel) {
    return [channel] { return channel.congested(); };
}

} // namespace brackwen
