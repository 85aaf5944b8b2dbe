/*
 * Builds, seals, opens and applies encrypted backups of the host library. Export takes a snapshot
 * with its secrets and writes it as JSON. It derives a 32-byte key from the passphrase with an
 * iterated SHA-256 chain, seals the JSON with AES-256-GCM under a fresh 16-byte salt and 12-byte
 * nonce, and writes a hex envelope. Import reads the file to a size cap, checks the envelope,
 * derives the same key, opens the ciphertext and parses the payload strictly. It then merges the
 * payload into the store, reusing folders by name and skipping hosts already present. Secret texts
 * are wiped with OPENSSL_cleanse once they are no longer needed.
 */
#include "vault_tools/backup.hpp"

#include "core/error.hpp"
#include "core/local_file.hpp"
#include "core/openssl_handles.hpp"
#include "core/text.hpp"
#include "storage/host_store.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>

namespace brackwen::vault_tools {

namespace {

// The same for every backup written and read: part of the file format.
constexpr std::string_view kdf_prefix = "brackwen-vault-backup-kdf";
// Pins the prefix at 25 bytes, so any change to its text fails compilation instead of silently
// altering every derived key.
static_assert(kdf_prefix.size() == 25);
// The GCM tag is appended after the ciphertext; 12 is also the only nonce length an envelope is
// accepted with.
constexpr std::size_t tag_size = 16;
constexpr std::size_t nonce_size = 12;

void wipe(std::string& s) {
    // Overwrites the bytes before clearing, because clear alone leaves the old contents in the
    // buffer.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}
void wipe(std::optional<std::string>& s) {
    if (s) wipe(*s);
}

struct ParseFailure {};

// The whole text as one JSON value; a key given twice in one object fails,
// as does nesting deeper than any record needs.
json::Value parse_strict(std::string_view text) {
    // Holds one key set per open object, pushed on object_start and popped on object_end, so a key
    // is only checked against its siblings in the same object.
    std::vector<std::set<std::string>> keys;
    bool bad = false;
    auto check = [&](int depth, json::Value::parse_event_t event, json::Value& parsed) {
        using E = json::Value::parse_event_t;
        // Reaching json::max_depth marks the whole parse bad, even when the element itself is well
        // formed.
        if (static_cast<std::size_t>(depth) >= json::max_depth) bad = true;
        if (event == E::object_start) keys.emplace_back();
        else if (event == E::object_end && !keys.empty()) keys.pop_back();
        else if (event == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) bad = true;
        // Returning false discards the element, and the bad flag makes the caller throw even where
        // the outer value would still parse.
        return !bad;
    };
    // Exceptions are turned off, so malformed text yields a discarded value rather than a throw.
    json::Value v = json::Value::parse(text, check, false);
    if (bad || v.is_discarded()) throw ParseFailure{};
    return v;
}

struct Envelope {
    std::string format;
    std::uint32_t version = 0;
    std::uint32_t iterations = 0;
    std::string salt_hex;
    std::string nonce_hex;
    std::string ciphertext_hex;
};

std::size_t count_code_points(std::string_view text) {
    std::size_t n = 0;
    // Counts code points, not bytes: six two-byte characters are 12 bytes but count as 6.
    for_each_code_point(text, [&](char32_t, std::string_view) { ++n; });
    return n;
}

struct CipherCtx {
    // Callers test the handle for null before use, because EVP_CIPHER_CTX_new can fail.
    openssl::CipherContext ctx{EVP_CIPHER_CTX_new()};
};

} // namespace
} // namespace brackwen::vault_tools

namespace brackwen {
template <>
struct RecordDecl<vault_tools::Envelope> {
    using R = vault_tools::Envelope;
    static constexpr std::string_view name = "EncryptedBackupEnvelope";
    // Crosses::in: the envelope is only read through this declaration, while writing goes through
    // write_backup_envelope's fixed layout.
    static constexpr Crosses crosses = Crosses::in;
    static constexpr auto fields = std::tuple{
        field("format", &R::format),         field("version", &R::version),
        field("iterations", &R::iterations), field("saltHex", &R::salt_hex),
        field("nonceHex", &R::nonce_hex),    field("ciphertextHex", &R::ciphertext_hex),
    };
};
} // namespace brackwen

namespace brackwen::vault_tools {

BackupPayload::~BackupPayload() {
    // Only each host's password and passphrase are wiped; folders and the other host fields are
    // left as they are.
    for (auto& h : hosts) {
        wipe(h.password);
        wipe(h.passphrase);
    }
}

Bytes decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) throw Error("Invalid hex payload");
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    // Two hex digits make one byte, so 64 characters decode to 32 bytes.
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::string_view pair = text.substr(i, 2);
        // Checked before the digit lookup, so a pair whose two bytes are not valid UTF-8 on their
        // own gets this message rather than the digit one.
        if (!is_valid_utf8(pair)) throw Error("Invalid hex characters");
        int hi = digit(pair[0]), lo = digit(pair[1]);
        if (hi < 0 || lo < 0) throw Error("Invalid hex digit");
        // The high digit comes first: "a3" gives 10 << 4 | 3 = 163.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

SecretBytes derive_backup_key(std::string_view passphrase, std::span<const std::uint8_t> salt,
                              std::uint32_t iterations) {
    SecretBytes d(32);
    // Fetched once: an implicit fetch on every init costs more than the hash.
    openssl::Digest sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    openssl::DigestContext ctx(EVP_MD_CTX_new());
    if (!sha256 || !ctx) throw Error("SHA-256 failed");
    EVP_MD_CTX* c = ctx.get();
    std::uint8_t* out = d.bytes.data();
    // The seed digest is SHA-256 over the fixed prefix, then the salt, then the passphrase,
    // written straight into the key buffer.
    bool ok = EVP_DigestInit_ex2(c, sha256.get(), nullptr) == 1 &&
              EVP_DigestUpdate(c, kdf_prefix.data(), kdf_prefix.size()) == 1 &&
              EVP_DigestUpdate(c, salt.data(), salt.size()) == 1 &&
              EVP_DigestUpdate(c, passphrase.data(), passphrase.size()) == 1 &&
              EVP_DigestFinal_ex(c, out, nullptr) == 1;
    // Each round hashes the previous digest in place: an update has taken
    // its input in before the final writes over it.
    std::uint8_t counter[4];
    // Each round hashes the previous digest, the salt and a big-endian 32-bit round number, and ok
    // stops the loop at the first failing call. With zero iterations the key is the seed digest
    // alone.
    for (std::uint32_t i = 0; ok && i < iterations; ++i) {
        // Round 258 gives counter bytes 0, 0, 1, 2.
        counter[0] = static_cast<std::uint8_t>(i >> 24);
        counter[1] = static_cast<std::uint8_t>(i >> 16);
        counter[2] = static_cast<std::uint8_t>(i >> 8);
        counter[3] = static_cast<std::uint8_t>(i);
        ok = EVP_DigestInit_ex2(c, sha256.get(), nullptr) == 1 && EVP_DigestUpdate(c, out, 32) == 1 &&
             EVP_DigestUpdate(c, salt.data(), salt.size()) == 1 && EVP_DigestUpdate(c, counter, sizeof counter) == 1 &&
             EVP_DigestFinal_ex(c, out, nullptr) == 1;
    }
    if (!ok) throw Error("SHA-256 failed");
    return d;
}

std::string seal_backup(std::string_view plaintext, std::string_view passphrase, std::span<const std::uint8_t> salt,
                        std::span<const std::uint8_t> nonce, std::uint32_t iterations) {
    SecretBytes key = derive_backup_key(passphrase, salt, iterations);
    // GCM adds no padding, so the output is the plaintext length plus the 16-byte tag: 100 bytes
    // of JSON give 116 sealed bytes.
    Bytes sealed(plaintext.size() + tag_size);
    CipherCtx c;
    int n = 0, tail = 0;
    // The nonce length is set before the key and nonce are given. Checking n + tail against the
    // plaintext size makes sure the tag lands right after the ciphertext.
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx.get(), nullptr, nullptr, key.bytes.data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(c.ctx.get(), sealed.data(), &n, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                static_cast<int>(plaintext.size())) == 1 &&
              EVP_EncryptFinal_ex(c.ctx.get(), sealed.data() + n, &tail) == 1 &&
              static_cast<std::size_t>(n + tail) == plaintext.size() &&
              EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, sealed.data() + plaintext.size()) == 1;
    if (!ok) throw Error("Backup encryption failed");
    return write_backup_envelope({iterations, Bytes(salt.begin(), salt.end()), Bytes(nonce.begin(), nonce.end()),
                                  std::move(sealed)});
}

std::string write_backup_envelope(const BackupEnvelope& envelope) {
    // Built by hand rather than through the JSON writer; every value is a number, the format
    // constant or lowercase hex, so none of them needs escaping.
    std::string out = "{\n";
    out += "  \"format\": \"" + std::string(backup_format) + "\",\n";
    // Always writes version 1, the only version read_backup_envelope accepts.
    out += "  \"version\": 1,\n";
    out += "  \"iterations\": " + std::to_string(envelope.iterations) + ",\n";
    out += "  \"saltHex\": \"" + hex_lower(envelope.salt) + "\",\n";
    out += "  \"nonceHex\": \"" + hex_lower(envelope.nonce) + "\",\n";
    out += "  \"ciphertextHex\": \"" + hex_lower(envelope.sealed) + "\"\n";
    out += "}";
    return out;
}

std::string encrypt_backup(const BackupPayload& payload, std::string_view passphrase, const RandomSource& random) {
    // The length rule is checked before any random bytes are drawn or any key is derived.
    if (count_code_points(passphrase) < 6) throw Error("Master backup passphrase must be at least 6 characters");
    SecretString plain;
    plain.text = write_json(payload);
    std::uint8_t salt[16], nonce[nonce_size];
    // A random source that fails for either buffer ends with the same message as a cipher failure.
    if (!random(salt) || !random(nonce)) throw Error("Backup encryption failed");
    return seal_backup(plain.text, passphrase, salt, nonce, backup_iterations);
}

BackupEnvelope read_backup_envelope(std::string_view file) {
    Envelope env;
    try {
        // Strict parsing comes first, so duplicate keys and over-deep nesting are reported as the
        // same format error as a missing or mistyped field.
        env = json::read<Envelope>(parse_strict(file));
    } catch (const ParseFailure&) {
        throw Error("Invalid backup file format");
    } catch (const json::ReadError&) {
        throw Error("Invalid backup file format");
    }
    // The checks run in a fixed order: format and version, then iteration range, then hex decoding
    // of salt, nonce and ciphertext, then nonce length.
    if (env.format != backup_format || env.version != 1) throw Error("Unsupported backup format or version");
    // The bounds 10000 to 1000000 keep a file from asking for a near-empty derivation or a very
    // long one.
    if (env.iterations < backup_min_iterations || env.iterations > backup_max_iterations)
        throw Error("Unsupported backup KDF iteration count");
    BackupEnvelope out;
    out.iterations = env.iterations;
    out.salt = decode_hex(env.salt_hex);
    out.nonce = decode_hex(env.nonce_hex);
    out.sealed = decode_hex(env.ciphertext_hex);
    if (out.nonce.size() != nonce_size) throw Error("Invalid backup nonce length");
    return out;
}

BackupPayload read_backup_payload(std::string_view plaintext) {
    try {
        json::Value v = parse_strict(plaintext);
        BackupPayload payload = json::read<BackupPayload>(v);
        // The parsed tree holds the secrets too; wipe every text in it.
        std::vector<json::Value*> todo{&v};
        while (!todo.empty()) {
            json::Value* at = todo.back();
            todo.pop_back();
            if (at->is_string()) wipe(at->get_ref<std::string&>());
            else if (at->is_structured())
                for (auto& child : *at) todo.push_back(&child);
        }
        return payload;
    } catch (const ParseFailure&) {
    } catch (const json::ReadError&) {
    } catch (const nlohmann::json::exception&) {
    }
    // Every parse, read or library JSON failure ends here with one message, so the caller cannot
    // tell malformed text from a mistyped payload.
    throw Error("Corrupted decrypted backup payload");
}

BackupPayload decrypt_backup(std::string_view file, std::string_view passphrase) {
    // The envelope is checked before the key derivation, so a bad file fails without paying for
    // the iterations.
    const BackupEnvelope env = read_backup_envelope(file);
    SecretBytes key = derive_backup_key(passphrase, env.salt, env.iterations);

    // One message covers a short ciphertext, a cipher failure and a tag mismatch, so the answer
    // does not tell a wrong passphrase from a damaged file.
    const std::string wrong = "Wrong master passphrase or corrupted backup file";
    const Bytes& sealed = env.sealed;
    // At least the 16 tag bytes must be present; exactly 16 gives an empty body.
    if (sealed.size() < tag_size) throw Error(wrong);
    // For 116 sealed bytes the body is 100 bytes and the tag starts at offset 100.
    const std::size_t body = sealed.size() - tag_size;
    SecretString plain;
    // Sized up front so the plaintext is written straight into the secret buffer.
    plain.text.resize(body);
    CipherCtx c;
    int n = 0, tail = 0;
    // The tag is set after the body is decrypted and before the final call. GCM compares it in
    // EVP_DecryptFinal_ex, so a mismatch only shows up there.
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx.get(), nullptr, nullptr, key.bytes.data(), env.nonce.data()) == 1 &&
              EVP_DecryptUpdate(c.ctx.get(), reinterpret_cast<std::uint8_t*>(plain.text.data()), &n, sealed.data(),
                                static_cast<int>(body)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size,
                                  const_cast<std::uint8_t*>(sealed.data()) + body) == 1 &&
              EVP_DecryptFinal_ex(c.ctx.get(), reinterpret_cast<std::uint8_t*>(plain.text.data()) + n, &tail) == 1;
    if (!ok) throw Error(wrong);
    return read_backup_payload(plain.text);
}

std::string local_path_of(const std::string& choice) {
    // Only a text with a leading slash passes, and it is returned unchanged.
    if (choice.empty() || choice[0] != '/') throw Error(std::string(expected_local_path));
    return choice;
}

namespace {

shell::FileDialog backup_dialog(bool save) {
    shell::FileDialog d;
    d.save = save;
    // Both dialogs filter on .json, and only the save dialog suggests a file name.
    d.filters = {{"Brackwen Encrypted Backup", {"json"}}};
    if (save) d.default_name = "brackwen-vault-backup.json";
    return d;
}

// Parents before their children, otherwise in the given order; a folder in
// a loop or under an unknown parent keeps its place.
std::vector<std::size_t> parents_first(const std::vector<FolderEntry>& folders) {
    // emplace keeps the first index for an id, so a duplicated id always resolves to its earliest
    // folder.
    std::map<std::string, std::size_t> first_with_id;
    for (std::size_t i = 0; i < folders.size(); ++i) first_with_id.emplace(folders[i].id, i);
    std::vector<char> placed(folders.size(), 0);
    std::vector<std::size_t> order;
    order.reserve(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
        std::vector<std::size_t> chain;
        std::set<std::size_t> on_chain;
        std::size_t at = i;
        // Climbs from folder i toward the root until it reaches a placed folder, a folder already
        // on this chain, a root or an unknown parent.
        while (!placed[at] && on_chain.insert(at).second) {
            chain.push_back(at);
            const auto& parent = folders[at].parent_id;
            if (!parent) break;
            auto it = first_with_id.find(*parent);
            if (it == first_with_id.end()) break;
            at = it->second;
        }
        // Emits the chain reversed, ancestors first: with C under B under A given as C, B, A,
        // index 0 climbs C, B, A and places A, B, C.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            placed[*it] = 1;
            order.push_back(*it);
        }
    }
    return order;
}

} // namespace

BackupPayload backup_payload(storage::HostStore& store) {
    BackupPayload payload;
    auto library = store.snapshot();
    // Folders are reordered parents first, while hosts keep the snapshot order.
    for (auto i : parents_first(library.folders)) payload.folders.push_back(library.folders[i]);
    for (std::size_t i = 0; i < library.hosts.size(); ++i) {
        const auto& h = library.hosts[i];
        // Secrets are indexed in step with hosts and moved into the record, so the payload owns
        // them and its destructor wipes them.
        auto& secrets = library.secrets[i];
        payload.hosts.push_back(BackupHostRecord{h.label, h.group, h.folder_id, h.protocol, h.host, h.port, h.username,
                                                 h.auth_type, std::move(secrets.password), h.private_key_path,
                                                 std::move(secrets.passphrase), h.ftps_implicit, h.default_remote_dir,
                                                 h.proxy_jump, h.color_tag});
    }
    return payload;
}

bool export_backup_blocking(storage::HostStore& store, const std::string& passphrase, const Dialog& dialog) {
    // Encryption runs before the dialog opens, so a short passphrase fails without asking for a
    // path, and a cancelled dialog discards the finished file.
    std::string file = encrypt_backup(backup_payload(store), passphrase);
    auto choice = dialog(backup_dialog(true));
    if (!choice) return false;
    std::string path = local_path_of(*choice);
    try {
        // Written with mode 0600, and any write error is reported under one message.
        write_staged_file(path, file, 0600);
    } catch (const Error&) {
        throw Error("Failed to write encrypted backup file");
    }
    return true;
}

std::optional<BackupImportResult> import_backup_blocking(storage::HostStore& store, const std::string& passphrase,
                                                         const Dialog& dialog) {
    auto choice = dialog(backup_dialog(false));
    if (!choice) return std::nullopt;
    std::string path = local_path_of(*choice);

    std::string file;
    // Whatever opens is read, to the cap: only a regular file is measured first.
    auto read = read_capped(path, file, {.cap = backup_max_bytes, .follow_links = true, .regular_only = false});
    // Look and open failures report the system text of the error number, and both size stops share
    // one message.
    switch (read.stop) {
    case ReadStop::done: break;
    case ReadStop::look:
    case ReadStop::open:
    case ReadStop::not_regular: throw Error(std::system_category().message(read.error));
    case ReadStop::too_large:
    case ReadStop::read_past_cap: throw Error("Backup file is too large");
    case ReadStop::read: throw Error("Failed to read backup file");
    }
    // Decryption and parsing finish before the store is touched, so a wrong passphrase leaves the
    // library unchanged.
    BackupPayload payload = decrypt_backup(file, passphrase);

    BackupImportResult result;
    // Listed once before the loop: folders created below are not added to it, so two backup
    // folders with the same name are both created.
    auto library_folders = store.list_folders();
    std::map<std::string, std::string> mapped;
    // Parents come first, so a parent's mapping usually exists already; when it does not, as in a
    // loop or with an unknown parent, the folder is created with no parent.
    for (auto i : parents_first(payload.folders)) {
        const auto& f = payload.folders[i];
        // Matched by name alone, whatever the parent; a match maps the backup id to the existing
        // folder and creates nothing.
        auto same = std::find_if(library_folders.begin(), library_folders.end(),
                                 [&](const FolderEntry& e) { return e.name == f.name; });
        if (same != library_folders.end()) {
            mapped[f.id] = same->id;
            continue;
        }
        std::optional<std::string> parent;
        if (f.parent_id)
            if (auto it = mapped.find(*f.parent_id); it != mapped.end()) parent = it->second;
        auto created = store.create_folder(f.name, parent);
        mapped[f.id] = created.id;
        ++result.folders_imported;
    }

    auto library_hosts = store.list_hosts();
    for (auto& r : payload.hosts) {
        // A host counts as present when host, port, username and protocol all match; label and
        // secrets are ignored. Hosts saved in this loop are not in library_hosts, so they are not
        // compared against.
        bool duplicate = std::any_of(library_hosts.begin(), library_hosts.end(), [&](const HostEntry& e) {
            return e.host == r.host && e.port == r.port && e.username == r.username && e.protocol == r.protocol;
        });
        if (duplicate) {
            ++result.hosts_skipped;
            continue;
        }
        SaveHostPayload p;
        p.label = r.label;
        p.group = r.group;
        if (r.folder_id)
            if (auto it = mapped.find(*r.folder_id); it != mapped.end()) p.folder_id = it->second;
        p.protocol = r.protocol;
        p.host = r.host;
        p.port = r.port;
        p.username = r.username;
        p.auth_type = r.auth_type;
        p.password = r.password;
        p.private_key_path = r.private_key_path;
        p.passphrase = r.passphrase;
        p.ftps_implicit = r.ftps_implicit;
        p.default_remote_dir = r.default_remote_dir;
        p.proxy_jump = r.proxy_jump;
        p.color_tag = r.color_tag;
        store.save_host(p);
        // The save payload held its own copies of the secrets, and these are wiped once the store
        // has been given them.
        wipe(p.password);
        wipe(p.passphrase);
        ++result.hosts_imported;
    }
    return result;
}

} // namespace brackwen::vault_tools
