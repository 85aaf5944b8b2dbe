/*
 * Runs one server metrics sample over a live SSH session's connection. A permit limits how many
 * samples run at once. The metrics script then runs through capture_beside_session with the
 * caller's budget and output limit, and the exec's exit status decides between parsing the output
 * and a fixed failure. The permit lives in the coroutine frame, so it is held across both awaits
 * and given back when the sample returns or throws.
 */
#include "session/metrics_sampling.hpp"

#include "session/server_metrics.hpp"

namespace brackwen::session {
namespace {

// Given back on every path out of the sample, a thrown failure included.
class SamplePermit {
public:
    // On refusal the pointer is released before the throw, so a permit that was never taken is
    // never given back.
    explicit SamplePermit(std::shared_ptr<SessionToolsState> tools) : tools_(std::move(tools)) {
        if (!tools_->try_take_sample_permit()) {
            tools_.reset();
            throw Error("Too many concurrent server samples");
        }
    }
    SamplePermit(const SamplePermit&) = delete;
    SamplePermit& operator=(const SamplePermit&) = delete;
    ~SamplePermit() {
        if (tools_) tools_->give_sample_permit();
    }

private:
    std::shared_ptr<SessionToolsState> tools_;
};

} // namespace

// Exit 43, from the script's df step, falls to the plain failure like any other status.
ServerMetricsSample interpret_metrics_run(const ExecCapture& capture) {
    if (capture.exit_status == 0u) return parse_server_metrics(capture.out);
    if (capture.exit_status == 42u) throw Error("Metrics require a remote Linux host with /proc available");
    throw Error("The remote host could not provide metrics");
}

asio::awaitable<ServerMetricsSample> sample_server_metrics(std::shared_ptr<SessionToolsState> tools,
                                                           std::shared_ptr<SessionManager> sessions,
                                                           std::string session_id, MetricsLimits limits) {
    // The permit is taken before the session lookup, so a refused sample never touches the table.
    SamplePermit permit(tools);
    auto live = require_live_ssh(*sessions, session_id);
    ToolCaptureSpec spec;
    spec.exec.command = std::string(server_metrics_script());
    spec.exec.out_limit = limits.output_limit;
    spec.exec.shared_limit = true;
    spec.exec.unable_text = "Unable to request server metrics";
    spec.exec.refused_text = "The SSH server does not allow the metrics command";
    spec.exec.limit_text = "Server metrics output exceeded its limit";
    spec.budget = limits.budget;
    spec.open_timeout_text = "Opening the metrics channel timed out";
    spec.run_timeout_text = "Collecting server metrics timed out";
    auto capturing = capture_beside_session(std::move(live), std::move(spec));
    ExecCapture capture = co_await std::move(capturing);
    co_return interpret_metrics_run(capture);
}

} // namespace brackwen::session
