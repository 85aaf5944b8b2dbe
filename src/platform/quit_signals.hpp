#pragma once

// SIGTERM, SIGHUP and SIGINT (a desktop logout, a closed terminal, Ctrl+C)
// end the program the way its own quit does, not by the default action that
// leaves staged files behind. The first one runs the quit on the event-loop
// thread; any later one ends the process at once, however soon it follows.

#include <functional>

namespace brackwen::platform {

class QuitSignals {
public:
    // From now until release(), the first quit signal runs `quit` once on
    // the default main context's loop. One instance at a time. Event-loop
    // thread.
    explicit QuitSignals(std::function<void()> quit);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // The signals get their default action back: one that comes while the
    // program ends ends the process at once. Called once the loop has ended.
    // Event-loop thread; idempotent.
    void release();

private:
    void on_wake(int fd);

    std::function<void()> quit_;
    int wake_fd_ = -1;
    unsigned wake_source_ = 0;
};

} // namespace brackwen::platform
