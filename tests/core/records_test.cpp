/*
 * Checks how records are read from JSON and written back to it. Reader tests pass JSON text to
 * read_error and compare the message it returns, worded as "missing field", "invalid type",
 * "invalid value" or "invalid length". Writer tests hold each direct writer (write_json, dump of
 * an event, answer, write_auth_prompt) to a fixed text or to the text of the generic path,
 * dump(to_json(...)), so that both paths give the same bytes for the same record.
 */
#include "online/online_records.hpp"
#include "session/session_records.hpp"
#include "ssh/ssh_records.hpp"
#include "storage/host_records.hpp"
#include "transfer/transfer_records.hpp"
#include "support/read_error.hpp"

#include <gtest/gtest.h>

namespace brackwen {
namespace {

using testing::read_error;

// Holds every key that SaveHostPayload requires and none of its optional ones, so dropping one key
// leaves exactly one missing field, and the optional fields read as absent.
const char* full_payload = R"({"label":"web","group":"prod","protocol":"ssh","host":"h","port":22,
    "username":"u","authType":"password","colorTag":"#38bdf8"})";

// Keys are checked in declaration order and the first one missing is named: with "{}" or with only
// "group" present, "label" still comes first.
TEST(RecordReaders, SaveHostPayloadRequiredKeysInTableOrder) {
    EXPECT_EQ(read_error<SaveHostPayload>("{}"), "missing field `label`");
    EXPECT_EQ(read_error<SaveHostPayload>(R"({"group":"g"})"), "missing field `label`");
    // Gives the full payload without one key, as text for read_error.
    auto without = [](const std::string& key) {
        auto v = json::Value::parse(full_payload);
        v.erase(key);
        return v.dump();
    };
    // Dropping any one of these eight keys must name that key, which proves that each of them is
    // required.
    for (const char* key : {"label", "group", "protocol", "host", "port", "username", "authType", "colorTag"})
        EXPECT_EQ(read_error<SaveHostPayload>(without(key)), std::string("missing field `") + key + "`");

    // The full payload reads cleanly; the optional id and clearPassword are left absent or false.
    auto p = json::read<SaveHostPayload>(json::Value::parse(full_payload));
    EXPECT_EQ(p.label, "web");
    EXPECT_FALSE(p.id);
    EXPECT_FALSE(p.clear_password);
}

TEST(RecordReaders, OptionalBooleansAndWrongTypes) {
    // Sets or replaces one key with a parsed value and returns the Value, so callers either read
    // it directly or dump it for read_error.
    auto with = [](const std::string& key, const std::string& value) {
        auto v = json::Value::parse(full_payload);
        v[key] = json::Value::parse(value);
        return v;
    };
    // A null optional boolean reads the same as a missing key.
    EXPECT_FALSE(json::read<SaveHostPayload>(with("clearPassword", "null")).clear_password);
    EXPECT_EQ(json::read<SaveHostPayload>(with("clearPassword", "true")).clear_password, true);
    EXPECT_EQ(read_error<SaveHostPayload>(with("clearPassword", "\"yes\"").dump()),
              "invalid type: string \"yes\", expected a boolean");
    // 70000 is above the u16 limit of 65535, so it is an invalid value; 22.0 is refused as the
    // wrong type even though it is a whole number.
    EXPECT_EQ(read_error<SaveHostPayload>(with("port", "70000").dump()),
              "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(read_error<SaveHostPayload>(with("port", "22.0").dump()),
              "invalid type: floating point `22.0`, expected u16");
    EXPECT_EQ(read_error<SaveHostPayload>(with("label", "null").dump()), "invalid type: null, expected a string");
    // A type failure is met while reading keys, before missing keys are counted.
    EXPECT_EQ(read_error<SaveHostPayload>(R"({"port":"x"})"), "invalid type: string \"x\", expected u16");
    // An enum may also come as an object whose single key names the variant; its value (null here)
    // is not used for the choice.
    EXPECT_EQ(json::read<SaveHostPayload>(with("authType", R"({"key":null})")).auth_type, AuthType::key);
}

TEST(RecordReaders, ArrayForm) {
    // The array form is positional: 8 elements where 9 are expected is a length error naming the
    // record, and 10 asks for fewer.
    EXPECT_EQ(read_error<QuickConnectConfig>(R"(["ssh","h",22,"u","password",null,null,null])"),
              "invalid length 8, expected struct QuickConnectConfig with 9 elements");
    EXPECT_EQ(read_error<QuickConnectConfig>(R"(["ssh","h",22,"u","password",null,null,null,null,1])"),
              "invalid length 10, expected fewer elements in array");
    // Unknown slots may be null; here index 6 is the private key path and index 8 is
    // ftps_implicit.
    auto q = json::read<QuickConnectConfig>(
        json::Value::parse(R"(["ftp","h",21,"u","agent",null,"/k",null,true])"));
    EXPECT_EQ(q.protocol, HostProtocol::ftp);
    EXPECT_EQ(q.private_key_path, "/k");
    EXPECT_EQ(q.ftps_implicit, true);
    EXPECT_EQ(read_error<SshPreferences>("[10]"), "invalid length 1, expected struct SshPreferences with 2 elements");
    // An empty array counts as length 0 rather than being refused as the wrong type.
    EXPECT_EQ(read_error<SshPreferences>("[]"), "invalid length 0, expected struct SshPreferences with 2 elements");
    EXPECT_EQ(read_error<FolderEntry>(R"(["id","n",null])"), "<read>");
    EXPECT_EQ(read_error<FolderEntry>(R"(["id","n"])"), "invalid length 2, expected struct FolderEntry with 3 elements");
}

TEST(RecordReaders, OtherValuesAndUnknownKeys) {
    // A value that is neither an object nor an array is refused with a type error that names the
    // record.
    EXPECT_EQ(read_error<SaveHostPayload>("\"x\""), "invalid type: string \"x\", expected struct SaveHostPayload");
    EXPECT_EQ(read_error<SshPreferences>("null"), "invalid type: null, expected struct SshPreferences");
    EXPECT_EQ(read_error<AiChatMessage>("5"), "invalid type: integer `5`, expected struct AiChatMessage");
    // Unknown keys are skipped whatever their value, nested arrays and objects included.
    auto prefs = json::read<SshPreferences>(
        json::Value::parse(R"({"keepaliveSeconds":15,"connectTimeoutSeconds":30,"whatever":[1,{}]})"));
    EXPECT_EQ(prefs.keepalive_seconds, 15);
    EXPECT_EQ(prefs.connect_timeout_seconds, 30);
    // An extra key does not hide a required key that is missing.
    EXPECT_EQ(read_error<AiChatMessage>(R"({"role":"user","extra":1})"), "missing field `content`");
}

TEST(RecordReaders, RepeatedKeyInArgumentsKeepsTheLast) {
    // The parsed value keeps only the last "keepaliveSeconds", so the first value "bad" is never
    // type-checked.
    auto prefs = json::read<SshPreferences>(
        json::Value::parse(R"({"keepaliveSeconds":"bad","keepaliveSeconds":15,"connectTimeoutSeconds":30})"));
    EXPECT_EQ(prefs.keepalive_seconds, 15);
}

TEST(RecordWriters, KeyOrderAndAbsence) {
    HostEntry h;
    h.id = "id1";
    h.label = "l";
    h.group = "g";
    h.host = "example";
    h.username = "root";
    h.color_tag = "#38bdf8";
    // Keys keep a fixed order and absent optionals are written as null; protocol ssh, port 22 and
    // authType password are the defaults of an unset HostEntry.
    EXPECT_EQ(dump(to_json(h)),
              R"({"id":"id1","label":"l","group":"g","folderId":null,"protocol":"ssh","host":"example","port":22,)"
              R"("username":"root","authType":"password","hasPassword":false,"privateKeyPath":null,)"
              R"("hasPassphrase":false,"ftpsImplicit":false,"defaultRemoteDir":null,"proxyJump":null,)"
              R"("colorTag":"#38bdf8","lastConnectedAt":null})");

    // An absent message is written as null, while an absent retryable is left out.
    EXPECT_EQ(dump(to_json(SessionEvent{StatusEvent{"connected", std::nullopt, std::nullopt}})),
              R"({"type":"status","state":"connected","message":null})");
    EXPECT_EQ(dump(to_json(SessionEvent{StatusEvent{"error", "boom", true}})),
              R"({"type":"status","state":"error","message":"boom","retryable":true})");
    // Bytes are written as an array of integers, not as a string.
    EXPECT_EQ(dump(to_json(SessionEvent{DataEvent{{27, 91, 65}}})), R"({"type":"data","bytes":[27,91,65]})");
    EXPECT_EQ(dump(to_json(SessionEvent{RouteEvent{ConnectionStage::host_key, "h", 22, 1, 2}})),
              R"({"type":"sshRoute","stage":"hostKey","host":"h","port":22,"hop":1,"total":2})");

    HostKeyChallenge c{"unknown", "h:22", "ssh-ed25519", "SHA256:x", std::nullopt, std::nullopt, std::nullopt};
    // Absent hop and total are left out; once set they follow expectedFingerprint at the end.
    EXPECT_EQ(dump(to_json(c)),
              R"({"status":"unknown","hostPort":"h:22","algorithm":"ssh-ed25519","fingerprint":"SHA256:x","expectedFingerprint":null})");
    c.hop = 2;
    c.total = 3;
    EXPECT_TRUE(dump(to_json(c)).ends_with(R"("expectedFingerprint":null,"hop":2,"total":3})"));
}

TEST(RecordWriters, OutputBytesWrittenStraightMatchTheRecordForm) {
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // Covers every byte value, an empty payload, a single zero byte and each event kind, so the
    // direct writer agrees with the generic one in all of them.
    const SessionEvent events[] = {DataEvent{all}, DataEvent{{}}, DataEvent{{0}},
                                   StatusEvent{"closed", "bye", std::nullopt},
                                   RouteEvent{ConnectionStage::terminal, "h", 22, 1, 1}};
    for (const auto& e : events) EXPECT_EQ(dump(e), dump(to_json(e)));
}

TEST(RecordWriters, EscapesOnlyQuoteBackslashAndControls) {
    FolderEntry f{"i", "a\"b\\c\n\x01 é/<>", std::nullopt};
    EXPECT_EQ(dump(to_json(f)), "{\"id\":\"i\",\"name\":\"a\\\"b\\\\c\\n\\u0001 é/<>\",\"parentId\":null}");
    // Invalid UTF-8 never makes writing fail.
    FolderEntry bad{"i", std::string("x\xff"), "p"};
    // Writing a text with an invalid byte does not throw.
    EXPECT_NO_THROW(dump(to_json(bad)));
}

TEST(RecordWriters, TextsWrittenStraightMatchTheJsonWriter) {
    // Plain texts skip the JSON writer; every other text goes through it.
    const std::string texts[] = {"",          "plain text 123", "quote\"",       "back\\slash", "tab\t",
                                 std::string("nul\0x", 5), "\x1f\x7f",       "é ü 漢字 🙂", "bad \xff\xfe", "cut \xe6\xbc",
                                 "</script>", "~!@#$%^&*()"};
    // Includes an embedded NUL, 0x1f (the last control byte), 0x7f, multibyte text, invalid bytes
    // and a cut-off sequence, each near a branch of the writer.
    for (const auto& t : texts) {
        FolderEntry f{t, t, t};
        EXPECT_EQ(write_json(f), dump(json::Out::object({{"id", t}, {"name", t}, {"parentId", t}}))) << t;
    }
    // Longer texts are looked at a word at a time: each byte that decides
    // the form, at every place of a word and of the tail after the words.
    const std::string deciding[] = {"\"", "\\", std::string(1, '\0'), "\x1f", " ", "\x7f", "\x80", "\xc3\xa9", "!", "]"};
    for (const auto& b : deciding) {
        // With a length of 21, which is a multiple of neither 4 nor 8, the changed byte falls both
        // inside whole words and in the tail.
        for (std::size_t at = 0; at < 21; ++at) {
            std::string t(21, 'a');
            t.replace(at, 1, b);
            EXPECT_EQ(write_json(FolderEntry{t, t, t}),
                      dump(json::Out::object({{"id", t}, {"name", t}, {"parentId", t}})))
                << static_cast<int>(static_cast<unsigned char>(b[0])) << " at " << at;
        }
    }
}

TEST(RecordWriters, AnswerTextMatchesTheValueForEveryRecord) {
    // The hosts differ in folder, protocol, auth type, the highest port and last connection time,
    // so non-default values go through answer.
    std::vector<HostEntry> hosts(3);
    hosts[1].folder_id = "f";
    hosts[1].protocol = HostProtocol::ftps;
    hosts[1].auth_type = AuthType::interactive;
    hosts[1].port = 65535;
    hosts[2].last_connected_at = "2026-01-01T00:00:00Z";
    EXPECT_EQ(answer(hosts).json, dump(to_json(hosts)));
    // An empty list is answered as "[]".
    EXPECT_EQ(answer(std::vector<HostEntry>{}).json, "[]");

    UpdateProgress p{UINT64_MAX, std::nullopt, 12, "download"};
    // UINT64_MAX is written in all of its digits, and an absent totalBytes as null.
    EXPECT_EQ(write_json(p), R"({"downloadedBytes":18446744073709551615,"totalBytes":null,"percent":12,"stage":"download"})");
    // 100 checks a three-digit percent against the generic writer.
    p.percent = 100;
    EXPECT_EQ(write_json(p), dump(to_json(p)));

    SshAuthPromptRequest r{"h", 22, "u", 1, 2, "n", "i", {{"Password:", false}, {"Code:", true}}};
    // The prompt id given to write_auth_prompt is written first, ahead of the request's own
    // fields.
    EXPECT_EQ(write_auth_prompt("p1", r),
              R"({"id":"p1","host":"h","port":22,"username":"u","hop":1,"total":2,"name":"n","instructions":"i",)"
              R"("prompts":[{"text":"Password:","echo":false},{"text":"Code:","echo":true}]})");
    TransferProgress t{"t", 1, 2, 3, TransferStatus::cancelled, "stopped"};
    EXPECT_EQ(write_json(t),
              R"({"taskId":"t","bytesTransferred":1,"totalBytes":2,"speedBytesPerSec":3,"status":"cancelled","error":"stopped"})");
}

TEST(RecordReaders, TextsReachingCInterfacesRefuseNul) {
    struct Case {
        std::string key;
        std::string value;
    };
    // Each case puts an escaped NUL into a text that the comparison below expects to be refused as
    // an invalid value.
    const Case cases[] = {{"password", "p\\u0000rest"}, {"host", "h\\u0000"}, {"username", "\\u0000"},
                          {"privateKeyPath", "/k\\u0000.pub"}, {"proxyJump", "a\\u0000,b"}};
    for (const auto& c : cases) {
        auto v = json::Value::parse(full_payload);
        v[c.key] = json::Value::parse("\"" + c.value + "\"");
        EXPECT_EQ(read_error<SaveHostPayload>(v.dump()),
                  "invalid value: " + json::describe(v[c.key]) + ", expected a string without NUL characters")
            << c.key;
    }
    // In the array form, index 5 holds the password, so the NUL is refused there too.
    EXPECT_EQ(read_error<QuickConnectConfig>(R"(["ssh","h",22,"u","password","p\u0000",null,null,null])"),
              R"(invalid value: string "p\0", expected a string without NUL characters)");
    // A FolderEntry name containing NUL is refused in the same way, even without the optional
    // parentId.
    EXPECT_EQ(read_error<FolderEntry>(R"({"id":"i","name":"a\u0000"})"),
              R"(invalid value: string "a\0", expected a string without NUL characters)");
}

} // namespace
} // namespace brackwen
