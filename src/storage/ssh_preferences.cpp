/*
 * Keeps the two SSH interval preferences in row id 1 of ssh_preferences. read_ssh_preferences()
 * returns the stored values when both pass validate_ssh_preferences(), and 15 and 15 when there is
 * no row or a value fails. Database errors, and stored values outside the uint16 range, are
 * wrapped and rethrown. write_ssh_preferences() stores the values as given, without checking them.
 */
#include "storage/ssh_preferences.hpp"

#include "core/error.hpp"

#include <optional>
#include <string>
#include <utility>

namespace brackwen::storage {

namespace {

constexpr std::string_view preferences_invalid = "Choose 10, 15, 30, or 60 seconds for SSH intervals";

} // namespace

SshPreferences validate_ssh_preferences(std::uint16_t keepalive, std::uint16_t connect_timeout) {
    auto allowed = [](std::uint16_t v) { return v == 10 || v == 15 || v == 30 || v == 60; };
    if (!allowed(keepalive) || !allowed(connect_timeout)) throw Error(std::string(preferences_invalid));
    return SshPreferences{keepalive, connect_timeout};
}

SshPreferences read_ssh_preferences(sql::Db& db) {
    std::optional<std::pair<std::int64_t, std::int64_t>> row;
    try {
        auto s = db.prepare(
            "SELECT keepalive_seconds, connect_timeout_seconds FROM ssh_preferences WHERE id = 1");
        if (s.step()) {
            row.emplace(s.integer(0), s.integer(1));
            // This range check guards the uint16 casts below: 70000 would otherwise wrap to 4464
            // instead of failing. Being inside the try, it surfaces as a read failure, not as the
            // fallback.
            for (auto v : {row->first, row->second})
                if (v < 0 || v > 65535) throw Error("Integral value out of range: " + std::to_string(v));
        }
    } catch (const Error& e) {
        throw e.wrap("Failed to read SSH preferences");
    }
    const SshPreferences fallback{15, 15};
    if (!row) return fallback;
    try {
        return validate_ssh_preferences(static_cast<std::uint16_t>(row->first),
                                        static_cast<std::uint16_t>(row->second));
    } catch (const Error&) {
        return fallback; // one bad stored value resets both
    }
}

void write_ssh_preferences(sql::Db& db, const SshPreferences& prefs) {
    try {
        // ON CONFLICT turns the single statement into an insert the first time and an update
        // afterwards, so id 1 stays the only row written.
        db.prepare("INSERT INTO ssh_preferences (id, keepalive_seconds, connect_timeout_seconds) "
                   "VALUES (1, :keepalive_seconds, :connect_timeout_seconds) ON CONFLICT(id) DO UPDATE SET "
                   "keepalive_seconds = excluded.keepalive_seconds, "
                   "connect_timeout_seconds = excluded.connect_timeout_seconds")
            .bind(":keepalive_seconds", static_cast<std::int64_t>(prefs.keepalive_seconds))
            .bind(":connect_timeout_seconds", static_cast<std::int64_t>(prefs.connect_timeout_seconds))
            .run();
    } catch (const Error& e) {
        throw e.wrap("Failed to save SSH preferences");
    }
}

} // namespace brackwen::storage
