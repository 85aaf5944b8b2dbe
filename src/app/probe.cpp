#include "app/probe.hpp"

#include "commands/channel_events.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace brackwen::probe {

namespace {

shell::GtkShell* probed = nullptr;
std::string script;
std::string screenshot_path;

void report(const std::string& kind, const std::string& text) {
    std::string line = "probe-" + kind + " " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The web view's own picture of what it shows: under Xvfb without a
// compositor, reading the X window back gives only the GTK background.
void take_screenshot() {
    webkit_web_view_get_snapshot(
        probed->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer) {
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, &error);
            if (!surface) {
                report("screenshot-failed", error ? error->message : "no picture");
                if (error) g_error_free(error);
                return;
            }
            if (cairo_surface_write_to_png(surface, screenshot_path.c_str()) == CAIRO_STATUS_SUCCESS)
                report("screenshot", screenshot_path);
            else
                report("screenshot-failed", "cannot write " + screenshot_path);
            cairo_surface_destroy(surface);
        },
        nullptr);
}

void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::string message = text;
    g_free(text);
    if (message == "screenshot") {
        // Let the last frame reach the screen first.
        g_timeout_add(300, [](gpointer) -> gboolean { take_screenshot(); return G_SOURCE_REMOVE; }, nullptr);
        return;
    }
    report("message", message);
}

void on_script_done(GObject* view, GAsyncResult* res, gpointer) {
    GError* error = nullptr;
    shell::GObjectPtr<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error));
    if (!value) {
        report("error", error ? error->message : "unknown");
        if (error) g_error_free(error);
        return;
    }
    gchar* json = jsc_value_to_json(value.get(), 0);
    report("result", json ? json : "null");
    g_free(json);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED || script.empty()) return;
    std::string body = std::move(script);
    script.clear();
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_script_done, nullptr);
}

} // namespace

// The probes' signatures, declared as the program's commands are; the
// interface never calls them, so they have no TypeScript form.
struct ProbeChannel {
    std::uint32_t count = 0;
    ChannelOf<std::uint32_t> on_event;
};
struct ProbeStream {
    std::uint64_t total = 0;
    std::uint32_t chunk = 0;
    std::optional<std::vector<std::uint32_t>> sizes;
    std::optional<std::uint32_t> gap_ms;
    std::optional<std::uint32_t> delay_ms;
    ChannelOf<SessionEvent> on_event;
};

} // namespace brackwen::probe

namespace brackwen {
template <>
struct RecordDecl<probe::ProbeChannel> {
    using R = probe::ProbeChannel;
    static constexpr std::string_view name = "probe_channel";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::uint32_t;
    static constexpr auto fields = std::tuple{field("count", &R::count), field("onEvent", &R::on_event)};
};
template <>
struct RecordDecl<probe::ProbeStream> {
    using R = probe::ProbeStream;
    static constexpr std::string_view name = "probe_stream";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::uint64_t;
    static constexpr auto fields = std::tuple{
        field("total", &R::total),   field("chunk", &R::chunk),     field("sizes", &R::sizes),
        field("gapMs", &R::gap_ms), field("delayMs", &R::delay_ms), field("onEvent", &R::on_event),
    };
};
} // namespace brackwen

namespace brackwen::probe {

void add_commands(CommandTable& table) {
    table.add_task<ProbeChannel>(Runs::task, [](auto c) -> asio::awaitable<std::uint32_t> {
        auto args = c.args();
        auto channel = c.channel(args.on_event);
        for (std::uint32_t i = 1; i <= args.count; ++i) channel.send(json::Out(i));
        co_return args.count;
    });
    // Terminal output as a session sends it, as fast as it can be made and
    // holding back while the page is behind, as a session does: `total` bytes
    // in `chunk`-byte data messages, then "closed". Answers the back end's
    // peak memory in KiB. With `sizes` the messages take those sizes in turn,
    // `gapMs` apart, and byte i of the whole stream is i * 131 (mod 256); with
    // `delayMs` the first waits that long.
    table.add_task<ProbeStream>(Runs::task, [](auto c) -> asio::awaitable<std::uint64_t> {
        auto args = c.args();
        auto total = args.total;
        auto chunk = args.chunk;
        auto sizes = args.sizes.value_or(std::vector<std::uint32_t>{});
        auto gap = std::chrono::milliseconds(args.gap_ms.value_or(0));
        auto delay = std::chrono::milliseconds(args.delay_ms.value_or(0));
        auto channel = c.channel(args.on_event);
        auto sender = channel_sender(channel);
        auto congested = channel_congestion(channel);
        asio::steady_timer wait(co_await asio::this_coro::executor);
        if (delay.count() > 0) {
            wait.expires_after(delay);
            co_await wait.async_wait(asio::use_awaitable);
        }
        std::vector<std::uint8_t> bytes(chunk);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131); // every byte value
        for (std::uint64_t sent = 0, k = 0; sent < total; ++k) {
            while (congested()) {
                wait.expires_after(std::chrono::milliseconds(2));
                co_await wait.async_wait(asio::use_awaitable);
            }
            if (!sizes.empty()) {
                bytes.resize(std::min<std::uint64_t>(sizes[k % sizes.size()], total - sent));
                for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((sent + i) * 131);
            }
            sent += bytes.size();
            DataEvent data{bytes};
            sender(SessionEvent{std::move(data)});
            if (gap.count() > 0) {
                wait.expires_after(gap);
                co_await wait.async_wait(asio::use_awaitable);
            }
        }
        sender(SessionEvent{StatusEvent{"closed", "done", {}}});
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        co_return static_cast<std::uint64_t>(usage.ru_maxrss);
    });
}

void install(shell::GtkShell& shell) {
    probed = &shell;
    if (const char* path = std::getenv("BRACKWEN_PROBE_SCRIPT")) {
        std::ifstream in(path);
        script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (const char* path = std::getenv("BRACKWEN_PROBE_SCREENSHOT")) screenshot_path = path;

    // A main-world handler is exactly what the real bridge avoids; fine for a test build.
    g_signal_connect(shell.content_manager(), "script-message-received::probe", G_CALLBACK(on_probe_message),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(shell.content_manager(), "probe");
    g_signal_connect(shell.web_view(), "load-changed", G_CALLBACK(on_load), nullptr);
    g_signal_connect(shell.window(), "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         report("mapped", "main");
                         return FALSE;
                     }),
                     nullptr);
}

} // namespace brackwen::probe
