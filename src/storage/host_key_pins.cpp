/*
 * Reads, pins and removes trusted host-key fingerprints in the trusted_host_keys table, one row
 * per host_port key. pin_host_key runs its existence check and its insert inside one BEGIN
 * IMMEDIATE transaction, so both steps see the same state of that row.
 */
#include "storage/host_key_pins.hpp"

#include "core/error.hpp"

namespace brackwen::storage {

std::optional<std::string> pinned_fingerprint(sql::Db& db, const std::string& key) {
    auto s = db.prepare("SELECT fingerprint FROM trusted_host_keys WHERE host_port = :host_port");
    s.bind(":host_port", key);
    // No row gives nullopt, which pin_host_key reads as "not yet pinned" and then inserts.
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

void pin_host_key(sql::Db& db, const std::string& key, const std::string& algorithm, const std::string& fingerprint,
                  const std::string& now) {
    sql::transaction(db, "BEGIN IMMEDIATE", [&] {
        if (auto pinned = pinned_fingerprint(db, key)) {
            // A repeat pin of the same fingerprint returns without writing, so the first
            // trusted_at stays.
            if (*pinned == fingerprint) return;
            throw Error("Host key already pinned for " + key + " (" + *pinned +
                        "). Reset the trusted key explicitly before replacing it.");
        }
        db.prepare("INSERT INTO trusted_host_keys (host_port, algorithm, fingerprint, trusted_at) "
                   "VALUES (:host_port, :algorithm, :fingerprint, :trusted_at)")
            .bind(":host_port", key)
            .bind(":algorithm", algorithm)
            .bind(":fingerprint", fingerprint)
            .bind(":trusted_at", now)
            .run();
    });
}

void unpin_host_key(sql::Db& db, const std::string& key) {
    // host_port is the table's primary key, so this removes at most one row.
    db.prepare("DELETE FROM trusted_host_keys WHERE host_port = :host_port").bind(":host_port", key).run();
}

} // namespace brackwen::storage
