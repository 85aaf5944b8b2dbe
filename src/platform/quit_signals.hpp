#pragma once

// SIGTERM, SIGHUP and SIGINT (a desktop logout, a closed terminal, Ctrl+C)
// end the program the way its own quit does, not by the default action that
// leaves staged files behind. GLib's signal sources take the signal on
// whichever thread it lands and run the quit on the event-loop thread.

#include <functional>
#include <vector>

namespace brackwen::platform {

class QuitSignals {
public:
    // From now until release(), a quit signal runs `quit` once on the default
    // main context's loop. Event-loop thread.
    explicit QuitSignals(std::function<void()> quit);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // The signals get their default action back: one that comes while the
    // quit runs ends the process at once. Called by the first signal
    // itself, and once the loop has ended. Event-loop thread; idempotent.
    void release();

private:
    static int on_signal(void* self);

    std::function<void()> quit_;
    std::vector<unsigned> sources_;
};

} // namespace brackwen::platform
