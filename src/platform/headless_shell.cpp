/*
 * Records what a shell without a display is asked to do. The labels given to the constructor are
 * the only windows that exist, and every window call checks them under mutex_. Events, channel
 * messages and window operations all pass through record, which either appends them to messages_
 * or hands them to the observer. File dialogs take scripted answers from a queue in order and log
 * each dialog they were asked for.
 */
#include "platform/headless_shell.hpp"

namespace brackwen::shell {

// The labels go into a set with a transparent comparator, so lookups by string_view need no
// temporary string.
HeadlessShell::HeadlessShell(std::set<std::string> windows, DataMessage data_message)
    : windows_(windows.begin(), windows.end()), data_message_(std::move(data_message)) {}

void HeadlessShell::record(Message m) {
    std::lock_guard lock(mutex_);
    // The observer runs under the lock so that messages from several threads
    // reach it in the order they were sent.
    if (observer_) observer_(m);
    else messages_.push_back(std::move(m));
}

void HeadlessShell::emit(std::string_view event, std::string payload_json, std::string_view window) {
    record({Message::Kind::event, std::string(window), std::string(event), 0, std::move(payload_json)});
}

void HeadlessShell::send_channel(std::string_view window, std::uint32_t channel, std::string message_json) {
    record({Message::Kind::channel, std::string(window), {}, channel, std::move(message_json)});
}

void HeadlessShell::send_channel_data(std::string_view window, std::uint32_t channel, std::span<const std::uint8_t> bytes) {
    // Without a DataMessage formatter the channel gets an empty message text. Otherwise it gets
    // whatever text the formatter makes of the bytes.
    send_channel(window, channel, data_message_ ? data_message_(bytes) : std::string());
}

bool HeadlessShell::window_op(std::string_view window, std::string op) {
    {
        // The existence check and the visible mark share one lock. record below takes the same
        // lock again, so it must stay outside this block, because std::mutex is not recursive.
        std::lock_guard lock(mutex_);
        if (!windows_.contains(window)) return false;
        // Only "show" marks a window visible, and nothing here clears the mark, so a window stays
        // visible once it has been shown.
        if (op == "show") visible_.emplace(window);
    }
    record({Message::Kind::window_op, std::string(window), std::move(op), 0, {}});
    return true;
}

bool HeadlessShell::window_exists(std::string_view window) {
    std::lock_guard lock(mutex_);
    return windows_.contains(window);
}

std::optional<bool> HeadlessShell::is_visible(std::string_view window) {
    std::lock_guard lock(mutex_);
    // An unknown label gives nullopt, which keeps it apart from a known window that was never
    // shown (false).
    if (!windows_.contains(window)) return std::nullopt;
    return visible_.contains(window);
}

bool HeadlessShell::show(std::string_view window) { return window_op(window, "show"); }
bool HeadlessShell::focus(std::string_view window) { return window_op(window, "focus"); }
bool HeadlessShell::unminimize(std::string_view window) { return window_op(window, "unminimize"); }
bool HeadlessShell::set_decorations(std::string_view window, bool on) {
    return window_op(window, on ? "decorations:on" : "decorations:off");
}

HeadlessShell::DialogAnswer HeadlessShell::next_answer(const FileDialog& dialog) {
    std::lock_guard lock(mutex_);
    // Every dialog is logged, including those answered with a cancel.
    dialogs_.push_back(dialog);
    // With no queued answer the path list is empty, and both callers turn that into nullopt.
    if (dialog_answers_.empty()) return {};
    DialogAnswer answer = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    return answer;
}

std::optional<std::string> HeadlessShell::file_dialog(const FileDialog& dialog) {
    DialogAnswer answer = next_answer(dialog);
    if (answer.paths.empty()) return std::nullopt;
    return std::optional<std::string>(std::move(answer.paths.front()));
}

std::optional<std::vector<std::string>> HeadlessShell::file_dialog_multiple(const FileDialog& dialog) {
    DialogAnswer answer = next_answer(dialog);
    if (answer.paths.empty()) return std::nullopt;
    return std::optional<std::vector<std::string>>(std::move(answer.paths));
}

void HeadlessShell::queue_dialog_answer(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    // A nullopt path queues an empty list, which the dialog reads as a cancel.
    dialog_answers_.push_back({path ? std::vector<std::string>{std::move(*path)} : std::vector<std::string>{}});
}

void HeadlessShell::queue_dialog_answers(std::optional<std::vector<std::string>> paths) {
    std::lock_guard lock(mutex_);
    dialog_answers_.push_back({paths ? std::move(*paths) : std::vector<std::string>{}});
}

void HeadlessShell::set_observer(std::function<void(const Message&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::vector<HeadlessShell::Message> HeadlessShell::messages() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can read while other threads keep recording.
    return messages_;
}

std::vector<FileDialog> HeadlessShell::dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
}

} // namespace brackwen::shell
