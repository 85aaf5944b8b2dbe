#pragma once

// What the rest of the program needs of the desktop around it: windows by
// label, events and channel messages to the page, and native dialogs. The
// GTK shell and the headless shell (tests, command harness) implement it;
// nothing outside src/platform/ sees GTK. It carries text and bytes only.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen {
// The program's one window; only its page is granted the window operations.
inline constexpr std::string_view main_window_label = "main";
} // namespace brackwen

namespace brackwen::shell {

// A command call from a window's page: the name, the arguments as JSON text,
// the window's label and where the one answer goes (ok, JSON text). False
// when the name is not a command; the shell then answers that itself.
using Answer = std::function<void(bool ok, std::string value_json)>;
using CommandHandler = std::function<bool(std::string command, nlohmann::json args, std::string window, Answer answer)>;
// The error text of a call to a name that is not a command.
std::string command_not_found_text(std::string_view command);

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot
};

struct FileDialog {
    std::string title;
    std::vector<FileFilter> filters;
    std::optional<std::string> default_name; // save dialogs
    bool save = false;
    bool multiple = false; // open dialogs: any number of files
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
    virtual void send_channel_data(std::string_view window, std::uint32_t channel, std::span<const std::uint8_t> bytes) = 0;
    // Bytes of one channel's messages that its page has not taken in yet, and
    // the output its page holds undrawn; each channel on its own, so a slow
    // terminal never holds back another.
    virtual std::uint64_t channel_backlog(std::string_view window, std::uint32_t channel) const {
        (void)window, (void)channel;
        return 0;
    }

    // Window operations; each answers false when the window is missing or the step failed.
    virtual bool window_exists(std::string_view window) = 0;
    virtual std::optional<bool> is_visible(std::string_view window) = 0;
    virtual bool show(std::string_view window) = 0;
    virtual bool focus(std::string_view window) = 0;
    virtual bool unminimize(std::string_view window) = 0;
    virtual bool set_decorations(std::string_view window, bool on) = 0;

    // Native file dialog; blocks until answered, so call it from the blocking pool.
    // Absent when the user cancels.
    // A choice that is no local file comes back as its URI, never dropped.
    virtual std::optional<std::string> file_dialog(const FileDialog& dialog) = 0;
    // The same for `multiple` dialogs: every chosen file in the dialog's order.
    virtual std::optional<std::vector<std::string>> file_dialog_multiple(const FileDialog& dialog) = 0;
};

} // namespace brackwen::shell
