#pragma once

// What the rest of the program needs of the desktop around it: windows by
// label, events and channel messages to the page, native dialogs and managed
// state. The GTK shell and the headless shell (tests, command harness)
// implement it; nothing outside src/platform/ sees GTK.

#include "platform/state_registry.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::shell {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot
};

struct FileDialog {
    std::string title;
    std::vector<FileFilter> filters;
    std::optional<std::string> default_name; // save dialogs
    bool save = false;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Event to one window's page; `payload_json` is compact JSON text.
    virtual void emit(std::string_view event, std::string payload_json, std::string_view window) = 0;
    // Channel message to the page of `window`, in send order per channel. Any thread.
    virtual void send_channel(std::string_view window, std::uint32_t channel, std::string message_json) = 0;
    // Terminal output as the channel message {"type":"data","bytes":[...]}; a
    // window shell may carry it more compactly, the page sees the same bytes.
    virtual void send_channel_data(std::string_view window, std::uint32_t channel, std::span<const std::uint8_t> bytes);
    // Bytes of messages handed to pages that they have not taken in yet.
    virtual std::uint64_t page_backlog() const { return 0; }

    // Window operations; each answers false when the window is missing or the step failed.
    virtual bool window_exists(std::string_view window) = 0;
    virtual std::optional<bool> is_visible(std::string_view window) = 0;
    virtual bool show(std::string_view window) = 0;
    virtual bool focus(std::string_view window) = 0;
    virtual bool unminimize(std::string_view window) = 0;
    virtual bool set_decorations(std::string_view window, bool on) = 0;

    // Native file dialog; blocks until answered, so call it from the blocking pool.
    // Absent when the user cancels.
    virtual std::optional<std::string> file_dialog(const FileDialog& dialog) = 0;

    StateRegistry& states() { return states_; }

private:
    StateRegistry states_;
};

} // namespace brackwen::shell
