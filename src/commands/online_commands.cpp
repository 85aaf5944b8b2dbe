/*
 * Registers the update check, the download-and-launch of an update and the assistant's chat
 * completion, all as tasks whose errors answer in chain form. The check stores what it found in
 * the shared UpdaterState. A download is allowed only in the main window and only for the URL and
 * SHA-256 that the stored check named, so a check must succeed first. open_release_page reads the
 * same remembered state.
 */
#include "commands/commands.hpp"
#include "commands/main_window.hpp"
#include "commands/online_commands.hpp"
#include "commands/release_page.hpp"
#include "core/text.hpp"
#include "online/ai_relay.hpp"
#include "online/installer_download.hpp"
#include "online/update_check.hpp"
#include "online/updater_state.hpp"
#include "platform/launcher.hpp"
#include "platform/paths.hpp"

#include <cstdio>
#include <filesystem>

namespace brackwen {
namespace {

constexpr std::string_view updates_main_only = "Updates are available in the main window only";

// Every command here needs the updater's settings or its remembered check, so an absent state
// fails the call instead of returning null.
std::shared_ptr<online::UpdaterState> updater_of(const Call& call) {
    auto state = call.app().states().try_get<online::UpdaterState>();
    if (!state) throw Error("Update state is not available");
    return state;
}

// Accepts exactly 64 hex digits of either case, the length of a hex SHA-256 digest; 63 characters,
// or any 'g', fail.
bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Only what the last successful check named may be fetched and started,
// and only with its digest: the page cannot point the launcher elsewhere.
void require_checked_release(const online::UpdaterState& state, const std::string& url,
                             const std::optional<std::string>& expected) {
    auto last = state.last_check();
    if (!last || !last->download_url || *last->download_url != url)
        throw Error("Only the installer named by the last update check can be downloaded");
    // An absent digest becomes an empty string, which fails the length test below. A given one
    // passes through trim_unicode before it is compared.
    std::string digest(expected ? trim_unicode(*expected) : std::string_view());
    if (!is_hex64(digest) || !last->sha256 || !online::sha256_hex_equal(digest, *last->sha256))
        throw Error("The installer's SHA-256 must match the last update check");
}

// Uses the download directory when one is known and is a directory, otherwise the system temporary
// directory.
std::filesystem::path installer_directory() {
    if (auto d = paths::download_dir(); d && std::filesystem::is_directory(*d)) return *d;
    return std::filesystem::temp_directory_path();
}

} // namespace

bool open_release_page(App& app, std::string_view uri, OpenWithDesktop open) {
    auto state = app.states().try_get<online::UpdaterState>();
    auto page = state ? state->release_page_for(uri) : std::nullopt;
    // Refused when there is no updater state or the URI is not the remembered release page.
    if (!page) return false;
    // The opener may block, so it runs on the blocking pool, and this returns true without waiting
    // for it.
    asio::post(app.runtime().blocking(), [page = *page, open = std::move(open)] {
        try {
            open(page);
        } catch (const std::exception& e) {
            // Nobody waits for an answer: the page only asked for a window.
            std::fprintf(stderr, "Cannot open %s: %s\n", page.c_str(), e.what());
        }
    });
    return true;
}

void register_online_commands(CommandTable& table) {
    table.add_task<CheckForUpdate>(
        Runs::task,
        [](auto call) -> asio::awaitable<UpdateCheckResult> {
            auto state = updater_of(call);
            auto settings = state->settings();
            auto result = co_await online::check_for_update(settings.manifest_url, settings.anchors_pem,
                                                            settings.check_limit);
            // Stored only after the check returns; a check that throws leaves the previous record
            // for require_checked_release.
            state->remember({result.download_url, result.sha256, result.homepage});
            co_return result;
        },
        ErrorForm::chain);

    table.add_task<DownloadAndLaunchUpdate>(
        Runs::task,
        [](auto call) -> asio::awaitable<std::string> {
            auto args = call.args();
            const auto& url = args.url;
            const auto& expected = args.expected_sha256;
            auto channel = call.channel(args.on_progress);
            // Both gates run before the job is built, so a refused call downloads nothing.
            require_main_window(call.window(), updates_main_only);
            auto state = updater_of(call);
            require_checked_release(*state, url, expected);
            auto settings = state->settings();
            online::DownloadJob job;
            job.url = url;
            job.expected_sha256 = expected;
            job.anchors_pem = settings.anchors_pem;
            job.directory = installer_directory();
            job.file_executor = call.app().runtime().blocking().get_executor();
            // A failed send is swallowed, so progress reporting never stops the download.
            job.progress = [channel](const UpdateProgress& p) {
                try {
                    channel.send_text(write_json(p));
                } catch (const std::exception&) {
                    // A message the page cannot take changes nothing.
                }
            };
            job.launch = [](const std::string& path) { platform::open_with_desktop(path); };
            auto path = co_await online::download_and_launch(std::move(job), settings.download_limit);
            co_return path;
        },
        ErrorForm::chain);

    table.add_task<AiChatCompletion>(
        Runs::task,
        [](auto call) -> asio::awaitable<AiChatResult> {
            auto args = call.args();
            // Reuses the updater's trust anchors with the assistant's own limit.
            auto settings = updater_of(call)->settings();
            auto result = co_await online::ai_chat_completion(std::move(args.base_url), std::move(args.api_key),
                                                              std::move(args.model), std::move(args.messages),
                                                              settings.anchors_pem, settings.ai_limit);
            co_return result;
        },
        ErrorForm::chain);
}

} // namespace brackwen
