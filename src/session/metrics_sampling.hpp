#pragma once

// One sample of a server's figures over a live SSH terminal's connection.

#include "session/session_records.hpp"
#include "session/exec_capture.hpp"
#include "session/session_manager.hpp"
#include "session/session_tools.hpp"

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace brackwen::session {

struct MetricsLimits {
    std::chrono::steady_clock::duration budget = std::chrono::seconds(8);
    std::size_t output_limit = 4096;
};

// The exec step's ending: status 0 parsed, 42 no /proc, anything else (or none) a plain failure.
ServerMetricsSample interpret_metrics_run(const ExecCapture& capture);

// Takes a sample permit without waiting and holds it until the sample answers.
asio::awaitable<ServerMetricsSample> sample_server_metrics(std::shared_ptr<SessionToolsState> tools,
                                                           std::shared_ptr<SessionManager> sessions,
                                                           std::string session_id, MetricsLimits limits = {});

} // namespace brackwen::session
