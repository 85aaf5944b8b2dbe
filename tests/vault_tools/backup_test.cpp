/*
 * Tests the encrypted vault backup: the hex helpers, the key derivation checked against an
 * independent Python computation, the JSON envelope writer and its strict reader with their
 * ordered error messages, and the export and import flows that pick files through an injected
 * dialog. BackupFlowTest gives each test two empty host stores plus a dialog that records every
 * request and answers from a queue, so each call that reaches the dialog needs an answer queued
 * first. The concurrency test compares backups taken on reader threads against every state a model
 * of the changes passes through. The last test drives the same commands through a separate IPC
 * harness process, pointing its data folder at a temporary directory with XDG_DATA_HOME.
 */
#include "core/error.hpp"
#include "core/text.hpp"
#include "storage/host_store.hpp"
#include "support/failure.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "vault_tools/backup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <thread>

namespace brackwen::vault_tools {
namespace {

namespace fs = std::filesystem;
using brackwen::testing::read_file;
using brackwen::testing::run_process;
using brackwen::testing::TempDir;
using brackwen::testing::write_file;

// Runs f and returns the message of any Error it throws, or "no error" when it returns normally;
// other exception types propagate and fail the test, and the sentinel differs from every message
// the tests expect.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "no error";
}

TEST(BackupHexTest, DecodesEitherCaseAndFailsInOrder) {
    EXPECT_EQ(decode_hex("00ffAB"), (Bytes{0x00, 0xff, 0xab}));
    EXPECT_TRUE(decode_hex("").empty());
    EXPECT_EQ(hex_lower(Bytes{0x0f, 0xa0}), "0fa0");
    // Odd length is reported before any digit is looked at, so "abc" gives the payload message
    // rather than a digit message; even-length input is then judged a pair at a time, which is why
    // the split pair and the whole character get different messages.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"abc", "Invalid hex payload"},
        {"a\xC3\xA9" "b", "Invalid hex characters"}, // the pair "a\xC3" splits a character
        {"\xC3\xA9", "Invalid hex digit"},             // one whole character, no digit
        {"zz", "Invalid hex digit"},
        {"0g", "Invalid hex digit"},
    };
    // Each failing text is streamed after the check so a mismatch names its input.
    for (const auto& [text, message] : bad) EXPECT_EQ(error_of([&] { decode_hex(text); }), message) << text;
}

// The script's chain: one SHA-256 over the fixed prefix, salt and passphrase, then n rounds, each
// hashing the previous digest, the salt and the round index as four big-endian bytes; with n = 0
// the key is just that first digest.
TEST(BackupKdfTest, IsTheIteratedSha256ChainWithItsPrefix) {
    const std::string script =
        "import hashlib,sys\n"
        "p=sys.argv[1].encode(); s=bytes.fromhex(sys.argv[2]); n=int(sys.argv[3])\n"
        "d=hashlib.sha256(b'brackwen-vault-backup-kdf'+s+p).digest()\n"
        "for i in range(n): d=hashlib.sha256(d+s+i.to_bytes(4,'big')).digest()\n"
        "print(d.hex())";
    // The cases cover zero rounds, an empty passphrase with an empty salt, and a non-ASCII
    // passphrase over 10000 rounds.
    for (auto [pass, salt, n] : std::vector<std::tuple<std::string, std::string, int>>{
             {"passphrase", "00112233", 0}, {"", "", 3}, {"\xC3\xA9t\xC3\xA9", "ff", 10000}}) {
        // Needs /usr/bin/python3; a nonzero exit fails the case and shows the script's stderr.
        auto r = run_process({"/usr/bin/python3", "-c", script, pass, salt, std::to_string(n)});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto key = derive_backup_key(pass, decode_hex(salt), static_cast<std::uint32_t>(n));
        // print ends its output with a newline, so one is appended to the key's lowercase hex
        // before comparing.
        EXPECT_EQ(hex_lower(key.bytes) + "\n", r.out);
    }
}

// One top-level folder "f1" named Work holding one password host; the password text is later
// searched for in the written file.
BackupPayload sample_payload() {
    BackupPayload p;
    p.folders = {{"f1", "Work", std::nullopt}};
    BackupHostRecord h;
    h.label = "web";
    h.group = "Work";
    h.folder_id = "f1";
    h.host = "web.example";
    h.port = 22;
    h.username = "deploy";
    h.password = "pw-secret-1";
    h.color_tag = "#fff";
    p.hosts.push_back(h);
    return p;
}

TEST(BackupEnvelopeTest, WritesThePrettyFormAndReadsItBack) {
    const std::string pass = "passphrase";
    // Replaces the random source: fills every requested byte with 0xab and reports success, so the
    // 16 salt bytes become 32 hex digits and the 12 nonce bytes 24, making the header predictable
    // byte for byte.
    auto fixed = [](std::span<std::uint8_t> out) {
        for (auto& b : out) b = 0xab;
        return true;
    };
    std::string file = encrypt_backup(sample_payload(), pass, fixed);
    // The expected prefix fixes the two-space indent, the field order and the default count of
    // 150000 iterations; the replace call just yields the 32-character literal.
    const std::string head = "{\n  \"format\": \"brackwen-encrypted-vault\",\n  \"version\": 1,\n"
                             "  \"iterations\": 150000,\n  \"saltHex\": \"" + std::string(32, 'a').replace(0, 32, "abababababababababababababababab") +
                             "\",\n  \"nonceHex\": \"abababababababababababab\",\n  \"ciphertextHex\": \"";
    EXPECT_EQ(file.substr(0, head.size()), head);
    // The ciphertext is the last field, and the closing brace sits on its own line with no newline
    // after it.
    EXPECT_TRUE(file.ends_with("\"\n}"));
    EXPECT_EQ(file.find("pw-secret-1"), std::string::npos);

    auto back = decrypt_backup(file, pass);
    ASSERT_EQ(back.hosts.size(), 1u);
    EXPECT_EQ(back.hosts[0].password, "pw-secret-1");
    EXPECT_EQ(back.folders[0].name, "Work");

    // Six characters of two bytes pass; five of three bytes do not.
    EXPECT_NO_THROW(encrypt_backup(sample_payload(), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
    // The minimum is counted in characters, not bytes: the 15-byte passphrase here fails while the
    // 12-byte one above passes.
    EXPECT_EQ(error_of([] { encrypt_backup(sample_payload(), "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"); }),
              "Master backup passphrase must be at least 6 characters");
}

TEST(BackupEnvelopeTest, ReadsStrictlyAndChecksInOrder) {
    const std::string pass = "passphrase";
    const Bytes salt(16, 1), nonce(12, 2);
    const std::string payload =
        R"({"version":1,"folders":[],"hosts":[{"label":"a","group":"g","protocol":"ssh","host":"h","port":22,)"
        R"("username":"u","authType":"agent","ftpsImplicit":false,"colorTag":"#000"}]})";
    // Seals with the test's passphrase, the fixed 12-byte nonce and a chosen salt and count; the
    // default of 10000 is the lowest count the reader accepts, as the 9999 case shows.
    auto sealed = [&](std::string_view text, std::uint32_t iterations = 10000, const Bytes& s = Bytes(16, 1)) {
        return seal_backup(text, pass, s, nonce, iterations);
    };
    auto envelope = [&](const std::string& fields) { return "{" + fields + "}"; };
    const std::string good = sealed(payload);
    // The 18 skipped characters are the key, its quotes, the colon, the space and the opening
    // quote, so this relies on seal_backup writing the pretty form with one space after each
    // colon.
    auto ct = [&](const std::string& file) {
        auto at = file.find("\"ciphertextHex\": \"") + 18;
        return file.substr(at, file.find('"', at) - at);
    };
    const std::string c = ct(good);
    // Builds a compact envelope from raw JSON values, so a case can give any one field a wrong
    // type or value while the others stay valid.
    auto fields = [&](std::string format, std::string version, std::string iterations, std::string salt_hex,
                      std::string nonce_hex, std::string cipher) {
        return envelope("\"format\":" + format + ",\"version\":" + version + ",\"iterations\":" + iterations +
                        ",\"saltHex\":" + salt_hex + ",\"nonceHex\":" + nonce_hex + ",\"ciphertextHex\":" + cipher);
    };
    // The replace leaves S as the quoted 32 hex digits of the sixteen 0x01 salt bytes.
    const std::string F = "\"brackwen-encrypted-vault\"", S = "\"" + std::string(32, '0').replace(0, 32, hex_lower(salt)) + "\"",
                      N = "\"" + hex_lower(nonce) + "\"", C = "\"" + c + "\"";
    // Only the letters a to f change, so the quotes and digits stay as they are.
    auto upper = [](std::string s) {
        for (auto& ch : s)
            if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
        return s;
    };
    struct Case {
        const char* name;
        std::string file;
        std::string result; // "ok" or the message
    };
    // The order of cases shows the order of checks: envelope parsing (strict, no duplicate keys,
    // integer iterations, positional array form allowed), format and version, iteration range
    // 10000 to 1000000 inclusive, then salt, nonce and ciphertext decoded in that order, with an
    // odd salt beating a bad nonce digit. The nonce "00" decodes to one byte, not twelve. A
    // one-byte ciphertext and one whose first byte is flipped between 00 and 01 both fail
    // authentication with the passphrase message. Every fault inside the decrypted payload gives
    // the same corruption message.
    const std::vector<Case> cases = {
        {"as written", good, "ok"},
        {"surrounding white space", "\n " + good + " \n", "ok"},
        {"array form", "[" + F + ",1,10000," + S + "," + N + "," + C + "]", "ok"},
        {"upper-case hex", fields(F, "1", "10000", upper(S), upper(N), upper(C)), "ok"},
        {"unknown keys ignored", "{\"x\":[1]," + fields(F, "1", "10000", S, N, C).substr(1), "ok"},
        {"trailing text", good + "x", "Invalid backup file format"},
        {"duplicate key", fields(F, "1", "10000", S, N, C).insert(1, "\"version\":1,"), "Invalid backup file format"},
        {"float iterations", fields(F, "1", "10000.0", S, N, C), "Invalid backup file format"},
        {"missing key", envelope("\"format\":" + F), "Invalid backup file format"},
        {"not an object", "7", "Invalid backup file format"},
        {"other format", fields("\"x\"", "1", "10000", S, N, C), "Unsupported backup format or version"},
        {"version 2", fields(F, "2", "10000", S, N, C), "Unsupported backup format or version"},
        {"9,999 iterations", fields(F, "1", "9999", S, N, C), "Unsupported backup KDF iteration count"},
        {"1,000,001 iterations", fields(F, "1", "1000001", S, N, C), "Unsupported backup KDF iteration count"},
        {"salt checked first", fields(F, "1", "10000", "\"abc\"", "\"zz\"", C), "Invalid hex payload"},
        {"nonce before ciphertext", fields(F, "1", "10000", S, "\"zz\"", "\"abc\""), "Invalid hex digit"},
        {"nonce length", fields(F, "1", "10000", S, "\"00\"", C), "Invalid backup nonce length"},
        {"short ciphertext", fields(F, "1", "10000", S, N, "\"00\""), "Wrong master passphrase or corrupted backup file"},
        {"altered ciphertext", fields(F, "1", "10000", S, N, "\"" + std::string(c).replace(0, 2, c.substr(0, 2) == "00" ? "01" : "00") + "\""),
         "Wrong master passphrase or corrupted backup file"},
        {"empty salt", sealed(payload, 10000, Bytes{}), "ok"},
        {"1,000,000 iterations", sealed(payload, 1000000), "ok"},
        {"map-form enums", sealed(std::string(payload).replace(payload.find("\"ssh\""), 5, "{\"ssh\":null}")), "ok"},
        {"unknown protocol", sealed(std::string(payload).replace(payload.find("\"ssh\""), 5, "\"sftp\"")),
         "Corrupted decrypted backup payload"},
        {"port past 65535", sealed(std::string(payload).replace(payload.find("22"), 2, "65536")),
         "Corrupted decrypted backup payload"},
        {"duplicate payload key", sealed(std::string(payload).insert(1, "\"version\":1,")),
         "Corrupted decrypted backup payload"},
        {"missing hosts", sealed(R"({"version":1,"folders":[]})"), "Corrupted decrypted backup payload"},
        {"payload array form", sealed(R"([7,[["f","n",null]],[]])"), "ok"},
    };
    // A case counts as "ok" unless decrypt_backup throws an Error; SCOPED_TRACE names the case in
    // any failure.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string got = "ok";
        try {
            decrypt_backup(k.file, pass);
        } catch (const Error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, k.result);
    }
    // An empty passphrase is not rejected for length on reading; like any wrong passphrase it
    // fails only at authentication.
    EXPECT_EQ(error_of([&] { decrypt_backup(good, "wrong"); }), "Wrong master passphrase or corrupted backup file");
    EXPECT_EQ(error_of([&] { decrypt_backup(sealed(payload, 10000), ""); }),
              "Wrong master passphrase or corrupted backup file");
}

class BackupFlowTest : public ::testing::Test {
protected:
    TempDir a_dir, b_dir, files;
    // Members are initialised in declaration order, so both temporary directories exist before
    // their stores are opened on them.
    std::shared_ptr<storage::HostStore> a = storage::HostStore::open(a_dir.path());
    std::shared_ptr<storage::HostStore> b = storage::HostStore::open(b_dir.path());
    std::deque<std::optional<std::string>> answers;
    std::vector<shell::FileDialog> shown;
    // Each request is recorded, then the front answer is consumed; nullopt stands for a cancelled
    // dialog, and calling front on an empty queue is undefined, so tests queue exactly the answers
    // they expect to be asked for.
    Dialog dialog = [this](const shell::FileDialog& d) {
        shown.push_back(d);
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    };

    // The host address is derived from the label, so distinct labels give distinct endpoints;
    // every host uses password authentication and group "g".
    SaveHostPayload host(std::string label, std::optional<std::string> folder, std::string password) {
        SaveHostPayload p;
        p.label = label;
        p.group = "g";
        p.folder_id = std::move(folder);
        p.host = label + ".example";
        p.port = 22;
        p.username = "u";
        p.auth_type = AuthType::password;
        p.password = std::move(password);
        p.color_tag = "#000";
        return p;
    }
};

TEST_F(BackupFlowTest, RoundTripRestoresNestedFoldersAndSecrets) {
    // Created child first, so the library's name order lists the child before its parent.
    auto top = a->create_folder("b-top", std::nullopt);
    // Children are created under parents by id, giving a three-level chain top, mid, leaf.
    auto mid = a->create_folder("a-mid", top.id);
    auto leaf = a->create_folder("0-leaf", mid.id);
    auto saved = a->save_host(host("deep", leaf.id, "deep-password-123"));
    a->save_host(host("plain", std::nullopt, "plain-password-456"));
    // A host whose jump route cannot be resolved (it jumps through its own
    // endpoint) keeps its own secret.
    auto jumpy = host("jumpy", std::nullopt, "jumpy-password-789");
    jumpy.proxy_jump = "jumpy.example";
    auto jumpy_id = a->save_host(jumpy).id;
    // Confirms the route really cannot be resolved before the export, which must still carry this
    // host's password.
    EXPECT_EQ(testing::failure([&] { a->load_connection_route(jumpy_id); }),
              "Repeated SSH endpoint jumpy.example:22 in jump route");

    const std::string target = (files.path() / "backup.json").string();
    answers = {target};
    // Export returns true once the chosen file is written, after exactly one save dialog whose
    // defaults are checked below.
    ASSERT_TRUE(export_backup_blocking(*a, "master-pass", dialog));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].save);
    EXPECT_EQ(shown[0].default_name, "brackwen-vault-backup.json");
    ASSERT_EQ(shown[0].filters.size(), 1u);
    EXPECT_EQ(shown[0].filters[0].name, "Brackwen Encrypted Backup");
    EXPECT_EQ(shown[0].filters[0].extensions, std::vector<std::string>{"json"});
    struct stat sb {};
    ASSERT_EQ(::stat(target.c_str(), &sb), 0);
    // The written backup is readable and writable by its owner only.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    std::string bytes = read_file(target);
    for (const char* secret : {"deep-password-123", "plain-password-456", "jumpy-password-789", "master-pass"})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    // Only backup.json remains in the directory, so no staging file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(files.path()), fs::directory_iterator()), 1);

    answers = {target};
    // Importing into the empty store b creates all three folders and all three hosts.
    auto result = import_backup_blocking(*b, "master-pass", dialog);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->folders_imported, 3u);
    EXPECT_EQ(result->hosts_imported, 3u);
    EXPECT_EQ(result->hosts_skipped, 0u);
    std::map<std::string, FolderEntry> by_name;
    // Folder ids differ between stores, so restored parents are matched by name.
    for (const auto& f : b->list_folders()) by_name[f.name] = f;
    EXPECT_FALSE(by_name["b-top"].parent_id);
    EXPECT_EQ(by_name["a-mid"].parent_id, by_name["b-top"].id);
    EXPECT_EQ(by_name["0-leaf"].parent_id, by_name["a-mid"].id);
    auto restored = b->snapshot();
    // Relies on the snapshot's secrets lining up with its hosts by index.
    for (std::size_t i = 0; i < restored.hosts.size(); ++i) {
        const auto& h = restored.hosts[i];
        EXPECT_EQ(restored.secrets[i].password, h.label + (h.label == "deep" ? "-password-123" : h.label == "plain" ? "-password-456" : "-password-789"));
        if (h.label == "deep") {
            EXPECT_EQ(h.folder_id, by_name["0-leaf"].id);
        }
    }

    // Again into the same library: everything matches.
    answers = {target};
    // A second import of the same file into b adds no folders and skips all three hosts.
    result = import_backup_blocking(*b, "master-pass", dialog);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->folders_imported, 0u);
    EXPECT_EQ(result->hosts_imported, 0u);
    EXPECT_EQ(result->hosts_skipped, 3u);
    (void)saved;
}

// A backup's folders and hosts as one text, in no particular order.
std::string state_of(const std::vector<std::string>& folders, std::vector<std::string> hosts) {
    // Both lists are sorted, so backups compare equal whatever order they list entries in; "--"
    // separates folders from hosts.
    std::vector<std::string> f = folders;
    std::sort(f.begin(), f.end());
    std::sort(hosts.begin(), hosts.end());
    std::string out;
    for (const auto& s : f) out += s + "\n";
    out += "--\n";
    for (const auto& s : hosts) out += s + "\n";
    return out;
}

// A folder is written as id=name<parent with an empty parent at top level; a host as
// address|label|group|folder|password, with "-" when there is no password.
std::string state_of(const BackupPayload& p) {
    std::vector<std::string> folders, hosts;
    for (const auto& f : p.folders) folders.push_back(f.id + "=" + f.name + "<" + f.parent_id.value_or(""));
    for (const auto& h : p.hosts)
        hosts.push_back(h.host + "|" + h.label + "|" + h.group + "|" + h.folder_id.value_or("") + "|" +
                        h.password.value_or("-"));
    return state_of(folders, std::move(hosts));
}

// Each state the library passes through is written down from a model of the
// changes; every backup taken meanwhile must be one of them, never folders of
// one state beside hosts of another, or a host's label beside another
// state's secret.
TEST_F(BackupFlowTest, ABackupTakenWhileHostsChangeIsOneStateOfTheLibrary) {
    struct ModelHost {
        std::string id, address, label, password, folder;
    };
    std::vector<std::string> folder_ids, folder_names = {"left", "right"};
    for (const auto& name : folder_names) folder_ids.push_back(a->create_folder(name, std::nullopt).id);
    std::vector<ModelHost> hosts;
    for (int k = 0; k < 3; ++k) {
        auto p = host("h" + std::to_string(k), folder_ids[0], "pw" + std::to_string(k));
        hosts.push_back({a->save_host(p).id, p.host, p.label, *p.password, folder_ids[0]});
    }
    // The model expects a host's group in the backup to be the current name of its folder, not the
    // "g" it was saved with.
    auto name_of = [&](const std::string& folder) { return folder_names[folder == folder_ids[0] ? 0 : 1]; };
    // Both folders stay top-level, so their parent part is always empty.
    auto model_state = [&] {
        std::vector<std::string> f, h;
        for (int i = 0; i < 2; ++i) f.push_back(folder_ids[i] + "=" + folder_names[i] + "<");
        for (const auto& m : hosts)
            h.push_back(m.address + "|" + m.label + "|" + name_of(m.folder) + "|" + m.folder + "|" + m.password);
        return state_of(f, std::move(h));
    };

    std::set<std::string> states{model_state()};
    std::atomic<bool> done{false};
    std::vector<std::vector<std::string>> taken(2);
    std::vector<std::thread> readers;
    // Each reader appends only to its own vector, so the readers share just the store and the done
    // flag.
    for (auto& mine : taken)
        readers.emplace_back([&, out = &mine] {
            while (!done.load()) out->push_back(state_of(backup_payload(*a)));
        });
    // Step g picks host (g / 3) % 3 and cycles three changes: g % 3 == 0 renames folder (g / 3) %
    // 2, 1 moves the host to the other folder, 2 renames it and changes its password while keeping
    // its id and address. For example g = 4 moves h1, g = 5 makes h1 "h-5" with "pw-5", and g = 6
    // renames folder 0 to "left-6".
    for (int g = 1; g <= 90; ++g) {
        auto& m = hosts[static_cast<std::size_t>(g / 3) % hosts.size()];
        if (g % 3 == 0) {
            const int f = (g / 3) % 2;
            folder_names[f] = (f == 0 ? "left-" : "right-") + std::to_string(g);
            a->rename_folder(folder_ids[f], folder_names[f]);
        } else if (g % 3 == 1) {
            m.folder = m.folder == folder_ids[0] ? folder_ids[1] : folder_ids[0];
            a->move_host(m.id, m.folder);
        } else {
            // The empty password from the helper is replaced below by the new one before saving.
            auto p = host(m.label, m.folder, "");
            p.id = m.id;
            p.host = m.address;
            p.label = m.label = "h-" + std::to_string(g);
            p.password = m.password = "pw-" + std::to_string(g);
            a->save_host(p);
        }
        // The state after every change is added to the set of states a backup may match.
        states.insert(model_state());
    }
    done = true;
    for (auto& t : readers) t.join();

    std::size_t count = 0;
    for (const auto& mine : taken)
        for (const auto& state : mine) {
            ++count;
            EXPECT_TRUE(states.count(state)) << "a backup held no state of the library:\n" << state;
            // Stops at the first mismatch so one failure does not flood the output.
            if (!states.count(state)) return;
        }
    // At least three backups must have been taken across both readers for the check to mean
    // anything.
    EXPECT_GT(count, 2u);
}

TEST_F(BackupFlowTest, CancelsNonLocalChoicesFailedWritesAndSizeLimits) {
    a->save_host(host("h", std::nullopt, "secret-pw-1"));
    // A cancelled dialog makes both calls return false rather than throw.
    answers = {std::nullopt};
    EXPECT_FALSE(export_backup_blocking(*a, "master-pass", dialog));
    answers = {std::nullopt};
    EXPECT_FALSE(import_backup_blocking(*a, "master-pass", dialog));
    answers = {std::string("sftp://h/x")};
    EXPECT_EQ(error_of([&] { export_backup_blocking(*a, "master-pass", dialog); }), "Expected a local file path");
    answers = {std::string("sftp://h/x")};
    EXPECT_EQ(error_of([&] { import_backup_blocking(*a, "master-pass", dialog); }), "Expected a local file path");
    // A short passphrase fails before any dialog.
    shown.clear();
    // The passphrase length is checked before any dialog is shown, so no answer is consumed here.
    EXPECT_EQ(error_of([&] { export_backup_blocking(*a, "short", dialog); }),
              "Master backup passphrase must be at least 6 characters");
    EXPECT_TRUE(shown.empty());

    // Renaming over a non-empty folder fails: no staged file, the folder unchanged.
    fs::create_directories(files.path() / "taken");
    write_file(files.path() / "taken" / "keep", "x");
    // The chosen target is a non-empty directory, so replacing it with the new file fails.
    answers = {(files.path() / "taken").string()};
    EXPECT_EQ(error_of([&] { export_backup_blocking(*a, "master-pass", dialog); }),
              "Failed to write encrypted backup file");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(files.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"taken"});
    EXPECT_EQ(read_file(files.path() / "taken" / "keep"), "x");

    // 8 MiB is read (and is no backup); one byte more is refused unread.
    for (auto [size, message] : std::vector<std::pair<std::size_t, std::string>>{
             {8388608, "Invalid backup file format"}, {8388609, "Backup file is too large"}}) {
        auto p = files.path() / ("big" + std::to_string(size));
        write_file(p, std::string(size, ' '));
        answers = {p.string()};
        // Import applies no passphrase length check, since "x" still reaches the format or size
        // errors.
        EXPECT_EQ(error_of([&] { import_backup_blocking(*a, "x", dialog); }), message);
    }
    answers = {(files.path() / "missing").string()};
    // A missing file reports the system's error text.
    EXPECT_EQ(error_of([&] { import_backup_blocking(*a, "x", dialog); }), "No such file or directory");
}

TEST(BackupHarnessTest, ExportInOneDataFolderRestoresInAFreshOne) {
    TempDir first, second, files;
    const std::string target = (files.path() / "vault.json").string();
    // Script calls are numbered from 1 and "$1.id" refers to the first call's result; dialog lines
    // set the next answer but are not calls, so the exports are calls 4 to 7.
    auto out = brackwen::testing::run_ipc({"--script"}, {{"XDG_DATA_HOME", first.path().string()}},
                                          R"({"cmd":"create_folder","args":{"name":"top","parentId":null}}
{"cmd":"create_folder","args":{"name":"inner","parentId":"$1.id"}}
{"cmd":"save_host","args":{"payload":{"label":"x","group":"","folderId":"$2.id","protocol":"ssh","host":"x.example","port":22,"username":"u","authType":"password","password":"harness-pw","colorTag":"#000"}}}
{"dialog":{"uri":"sftp://h/x"}}
{"cmd":"export_encrypted_backup","args":{"passphrase":"harness-pass"}}
{"dialog":null}
{"cmd":"export_encrypted_backup","args":{"passphrase":"harness-pass"}}
{"cmd":"export_encrypted_backup","args":{"passphrase":"harness-pass"},"window":"other"}
{"dialog":[")" + target + R"("]}
{"cmd":"export_encrypted_backup","args":{"passphrase":"harness-pass"}}
)");
    EXPECT_NE(out.out.find("{\"call\":4,\"err\":\"Expected a local file path\"}"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("{\"call\":5,\"ok\":false}"), std::string::npos) << out.out;
    // Call 6 names a window other than the main one and fails before any dialog, leaving the
    // queued target for call 7.
    EXPECT_NE(out.out.find("{\"call\":6,\"err\":\"Vault tools are available in the main window only\"}"),
              std::string::npos);
    EXPECT_NE(out.out.find("{\"call\":7,\"ok\":true}"), std::string::npos) << out.out;

    // Imports the exported file into a second, empty data folder through a single command with a
    // preset dialog answer.
    auto in = brackwen::testing::run_ipc({"--dialog", target, "import_encrypted_backup", R"({"passphrase":"harness-pass"})"},
                                         {{"XDG_DATA_HOME", second.path().string()}});
    EXPECT_EQ(in.exit_code, 0) << in.out;
    EXPECT_NE(in.out.find(R"({"ok":{"foldersImported":2,"hostsImported":1,"hostsSkipped":0}})"), std::string::npos)
        << in.out;
    // The store lives in the application's own subfolder under the data folder.
    auto store = storage::HostStore::open(second.path() / "com.tarnfield.client");
    auto folders = store->list_folders();
    ASSERT_EQ(folders.size(), 2u);
    auto hosts = store->list_hosts();
    ASSERT_EQ(hosts.size(), 1u);
    // The restored password is read back through the host's connection route.
    auto route = store->load_connection_route(hosts[0].id);
    EXPECT_EQ(route.password, "harness-pw");
    for (const auto& f : folders)
        if (f.name == "inner") {
            EXPECT_EQ(hosts[0].folder_id, f.id);
        }
}

} // namespace
} // namespace brackwen::vault_tools
