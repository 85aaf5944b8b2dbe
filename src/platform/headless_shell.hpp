#pragma once

#include "platform/shell.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <set>

namespace brackwen::shell {

// A shell without a display: windows are labels, and everything sent to
// them is recorded in send order, or handed to an observer instead.
class HeadlessShell : public Shell {
public:
    struct Message {
        enum class Kind { event, channel, window_op } kind;
        std::string window;
        std::string name;     // event name or window operation
        std::uint32_t channel = 0;
        std::string json;     // payload or channel message
    };

    // Writes terminal output as the channel message the page would see; the
    // shell knows bytes, not the message's form.
    using DataMessage = std::function<std::string(std::span<const std::uint8_t>)>;

    explicit HeadlessShell(std::set<std::string> windows = {"main"}, DataMessage data_message = {});

    void emit(std::string_view event, std::string payload_json, std::string_view window) override;
    void send_channel(std::string_view window, std::uint32_t channel, std::string message_json) override;
    void send_channel_data(std::string_view window, std::uint32_t channel, std::span<const std::uint8_t> bytes) override;

    bool window_exists(std::string_view window) override;
    std::optional<bool> is_visible(std::string_view window) override;
    bool show(std::string_view window) override;
    bool focus(std::string_view window) override;
    bool unminimize(std::string_view window) override;
    bool set_decorations(std::string_view window, bool on) override;

    std::optional<std::string> file_dialog(const FileDialog& dialog) override;
    std::optional<std::vector<std::string>> file_dialog_multiple(const FileDialog& dialog) override;

    // Scripted answers for the next dialogs, in order; an empty queue cancels.
    // A single-file dialog takes the first of several paths.
    void queue_dialog_answer(std::optional<std::string> path);
    void queue_dialog_answers(std::optional<std::vector<std::string>> paths);
    // From now on messages go to `observer` alone: a long-lived harness
    // that prints them would otherwise keep a second copy of each for good.
    void set_observer(std::function<void(const Message&)> observer);
    std::vector<Message> messages() const;
    std::vector<FileDialog> dialogs() const;

private:
    void record(Message m);
    bool window_op(std::string_view window, std::string op);

    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> windows_;
    std::set<std::string, std::less<>> visible_;
    std::vector<Message> messages_;
    // An empty list cancels.
    struct DialogAnswer {
        std::vector<std::string> paths;
    };
    DialogAnswer next_answer(const FileDialog& dialog);
    std::deque<DialogAnswer> dialog_answers_;
    std::vector<FileDialog> dialogs_;
    std::function<void(const Message&)> observer_;
    DataMessage data_message_;
};

} // namespace brackwen::shell
