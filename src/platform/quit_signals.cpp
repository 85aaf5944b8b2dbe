#include "platform/quit_signals.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>

namespace brackwen::platform {

QuitSignals::QuitSignals(std::function<void()> quit) : quit_(std::move(quit)) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) sources_.push_back(g_unix_signal_add(sig, &QuitSignals::on_signal, this));
}

QuitSignals::~QuitSignals() { release(); }

void QuitSignals::release() {
    // GLib puts back SIG_DFL once a signal's last source is gone.
    for (unsigned id : sources_) g_source_remove(id);
    sources_.clear();
}

int QuitSignals::on_signal(void* self) {
    auto* signals = static_cast<QuitSignals*>(self);
    signals->release();
    signals->quit_();
    // Already removed with the others.
    return G_SOURCE_CONTINUE;
}

} // namespace brackwen::platform
