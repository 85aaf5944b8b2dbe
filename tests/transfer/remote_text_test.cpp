// The editor's documents: decoding, the revision, encoding an edit, the
// attribute checks and the error record's JSON form.

#include "core/json_read.hpp"
#include "core/json_keys.hpp"
#include "transfer/remote_text.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace brackwen::testing {
namespace {

using namespace transfer;
using Code = RemoteEditCode;

// Builds a stamp that passes the editing checks: a regular-file mode with uid and gid present.
// Size stays absent unless the caller gives one.
RemoteFileStamp editable_stamp(std::optional<std::uint64_t> size = std::nullopt) {
    return RemoteFileStamp{size, 1700000000u, 0100644u, 1000u, 1000u};
}

// The stamp's size is always overwritten with the content length, so the snapshot's stamp and
// bytes agree whatever size the caller passed.
RemoteFileSnapshot snapshot_of(std::string bytes, RemoteFileStamp stamp = editable_stamp()) {
    stamp.size = bytes.size();
    return RemoteFileSnapshot{stamp, std::move(bytes)};
}

// Works on any result variant because of the `auto` parameter. It yields the error code when the
// variant holds a RemoteEditError and nullopt otherwise, so `ASSERT_FALSE(code_of(r))` means the
// call succeeded.
std::optional<Code> code_of(const auto& result) {
    if (auto* e = std::get_if<RemoteEditError>(&result)) return e->code;
    return std::nullopt;
}

// Computes an independent SHA-256 through OpenSSL to check the revision against. Each digest byte
// becomes two lower-case hex digits, so 32 bytes give the 64 characters expected of a revision;
// `buf` holds two digits plus the terminator.
std::string sha256_hex(const std::string& input) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    char buf[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        out += buf;
    }
    return out;
}

// Every line break comes back as "\n". The endings field names the single style found, is lf when
// there are no breaks, and is mixed when two styles meet. A byte-order mark counts only at the
// very start of the file.
TEST(RemoteTextDecode, LineEndingsTextAndBom) {
    struct Case {
        std::string bytes;
        std::string text;
        LineEndings endings;
        bool bom;
    };
    const Case cases[] = {
        {"", "", LineEndings::lf, false},
        {"\xEF\xBB\xBF", "", LineEndings::lf, true},
        {"a\r\nb\r\n", "a\nb\n", LineEndings::crlf, false},
        {"a\rb\r", "a\nb\n", LineEndings::cr, false},
        {"a\nb", "a\nb", LineEndings::lf, false},
        {"no breaks", "no breaks", LineEndings::lf, false},
        {"a\r\nb\n", "a\nb\n", LineEndings::mixed, false},
        {"\r\n\r", "\n\n", LineEndings::mixed, false},
        {"a\rb\n", "a\nb\n", LineEndings::mixed, false},
        {"\xEF\xBB\xBFx\r\n", "x\n", LineEndings::crlf, true},
        {"tab\there \xEF\xBB\xBF inside", "tab\there \xEF\xBB\xBF inside", LineEndings::lf, false},
        {"\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF", LineEndings::lf, true}, // only the first mark is taken off
    };
    // Each case goes through `snapshot_of`, so the stamp is always editable and only the content
    // can make the document read-only.
    for (const auto& c : cases) {
        auto result = decode_remote_text(snapshot_of(c.bytes));
        ASSERT_FALSE(code_of(result)) << c.bytes;
        const auto& doc = std::get<RemoteTextDocument>(result);
        EXPECT_EQ(doc.text, c.text) << c.bytes;
        EXPECT_EQ(doc.line_endings, c.endings) << c.bytes;
        EXPECT_EQ(doc.has_bom, c.bom) << c.bytes;
        // With an editable stamp, mixed line endings are the only cause of read-only, because one
        // form could not be written back for both styles.
        EXPECT_EQ(doc.read_only, c.endings == LineEndings::mixed) << c.bytes;
        EXPECT_EQ(doc.revision.size(), 64u);
    }
}

// Each case must be refused as not_text both by a full decode and by `validate_text` on its own.
TEST(RemoteTextDecode, RefusesWhatIsNotText) {
    const std::string cases[] = {
        "\xEF\xBB",          // a broken mark is not UTF-8
        "a\x0C" "b",         // form feed
        "esc\x1B[0m",        // escape
        "next\xC2\x85line",  // U+0085
        "del\x7F",           // U+007F
        "c1\xC2\x9F",        // U+009F
        std::string("nul\0x", 5),
        "\xC0\xAF",          // overlong
        "\xED\xA0\x80",      // surrogate
        "\xFF",
    };
    for (const auto& bytes : cases) {
        EXPECT_EQ(code_of(decode_remote_text(snapshot_of(bytes))), Code::not_text) << bytes;
        EXPECT_EQ(code_of(validate_text(bytes)), Code::not_text) << bytes;
    }
    // Non-breaking space, zero-width space, a four-byte character and CRLF all pass. Only the
    // kinds of bytes listed above are refused, not non-ASCII as a whole.
    EXPECT_FALSE(code_of(validate_text("\xC2\xA0 nbsp, \xE2\x80\x8B zero width, \xF0\x9F\x98\x80 and\r\n")));
}

// A missing permissions, uid or gid field makes the document read-only. So does a mode with any of
// the extra bits set above the plain rwx bits, as in the cases ending 4755, 2755 and 1777.
TEST(RemoteTextDecode, ReadOnlyFromTheStamp) {
    struct Case {
        std::optional<std::uint32_t> permissions, uid, gid;
        bool read_only;
    };
    const Case cases[] = {
        {0100755, 1000, 1000, false}, {0104755, 1000, 1000, true}, {0102755, 1000, 1000, true},
        {0101777, 1000, 1000, true},  {0100644, std::nullopt, 1000, true}, {0100644, 1000, std::nullopt, true},
        {std::nullopt, 1000, 1000, true},
    };
    for (const auto& c : cases) {
        // The size 5 matches "hello", and the second field is a fixed value, so only the three
        // fields under test vary.
        RemoteFileStamp stamp{5, 1, c.permissions, c.uid, c.gid};
        auto doc = std::get<RemoteTextDocument>(decode_remote_text({stamp, "hello"}));
        EXPECT_EQ(doc.read_only, c.read_only) << c.permissions.value_or(0);
    }
}

TEST(RemoteTextRevision, DigestOfStampBytesThenContent) {
    // A 5-byte file, mtime absent, mode 0o100644, uid and gid 1000.
    RemoteFileStamp stamp{5, std::nullopt, 0100644, 1000, 1000};
    // The expected digest input is these 45 stamp bytes followed by the content bytes. It is
    // hashed by the reference function and compared as lower-case hex.
    const unsigned char head[45] = {
        0x01, 0, 0, 0, 0, 0, 0, 0, 0x05,    0x00, 0, 0, 0, 0, 0, 0, 0, 0,
        0x01, 0, 0, 0, 0, 0, 0, 0x81, 0xA4, 0x01, 0, 0, 0, 0, 0, 0, 0x03, 0xE8,
        0x01, 0, 0, 0, 0, 0, 0, 0x03, 0xE8,
    };
    std::string input(reinterpret_cast<const char*>(head), sizeof head);
    EXPECT_EQ(remote_text_revision(stamp, "hello"), sha256_hex(input + "hello"));
    // An empty file: the 45 stamp bytes alone.
    EXPECT_EQ(remote_text_revision(RemoteFileStamp{}, ""), sha256_hex(std::string(45, '\0')));

    // Each entry in `changed` differs from `base` in exactly one field. An absent second field and
    // a zero one must hash differently, so absence is encoded apart from the value.
    auto base = remote_text_revision(editable_stamp(5), "hello");
    RemoteFileStamp changed[] = {
        {5, 1700000001u, 0100644u, 1000u, 1000u}, {5, 1700000000u, 0100600u, 1000u, 1000u},
        {5, 1700000000u, 0100644u, 1001u, 1000u}, {5, 1700000000u, 0100644u, 1000u, 1001u},
        {5, std::nullopt, 0100644u, 1000u, 1000u}, {5, 0u, 0100644u, 1000u, 1000u},
    };
    for (const auto& s : changed) EXPECT_NE(remote_text_revision(s, "hello"), base);
    // A one-byte change in the content alone must also change the revision.
    EXPECT_NE(remote_text_revision(editable_stamp(5), "hellp"), base);
}

// Each case breaks one rule while passing the rules before it, which pins down their order. The
// stale revision on a read-only file gives conflict, so the revision is checked first. The
// oversized text that also holds CR gives too_large, so size comes before the CR check.
TEST(RemoteTextEncode, EachRuleInOrder) {
    auto plain = snapshot_of("one\ntwo\n");
    auto rev = std::get<RemoteTextDocument>(decode_remote_text(plain)).revision;
    // The upper-cased copy of a valid revision must still be a conflict, which shows the revision
    // comparison is exact and case-sensitive.
    std::string upper = rev;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto read_only = snapshot_of("x", RemoteFileStamp{1, 1, 0104644, 0, 0});
    auto ro_rev = std::get<RemoteTextDocument>(decode_remote_text(read_only)).revision;
    // One byte over the limit, so the size rule fires before the trailing "\r" is looked at.
    const std::string big(max_remote_text_bytes + 1, 'a');

    struct Case {
        const char* name;
        const RemoteFileSnapshot* snapshot;
        std::string revision;
        std::string text;
        std::optional<RemoteTextEncoding> encoding;
        std::optional<Code> code;
    };
    const Case cases[] = {
        {"stale revision", &plain, std::string(64, '0'), "x", std::nullopt, Code::conflict},
        {"upper-case revision", &plain, upper, "x", std::nullopt, Code::conflict},
        {"stale on read-only", &read_only, rev, "x", std::nullopt, Code::conflict},
        {"read-only", &read_only, ro_rev, "x", std::nullopt, Code::read_only},
        {"too large before CR", &plain, rev, big + "\r", std::nullopt, Code::too_large},
        {"CR in the edit", &plain, rev, "a\r\nb", std::nullopt, Code::not_text},
        {"control in the edit", &plain, rev, "a\x1B", std::nullopt, Code::not_text},
        {"mixed asked for", &plain, rev, "a", RemoteTextEncoding{LineEndings::mixed, false}, Code::read_only},
        {"limit exactly", &plain, rev, std::string(max_remote_text_bytes, 'a'), std::nullopt, std::nullopt},
        {"limit with a mark", &plain, rev, std::string(max_remote_text_bytes, 'a'),
         RemoteTextEncoding{LineEndings::lf, true}, Code::too_large},
        {"limit grown by CRLF", &plain, rev, std::string(max_remote_text_bytes - 1, 'a') + "\n",
         RemoteTextEncoding{LineEndings::crlf, false}, Code::too_large},
    };
    // Cases with an empty `code` must succeed, so the limit is inclusive: exactly max bytes pass.
    // Adding a three-byte mark fails. So does CRLF turning max-1 letters plus "\n" into max+1
    // bytes, which shows the limit applies to the encoded output.
    for (const auto& c : cases) {
        auto result = encode_edited_text(*c.snapshot, c.revision, c.text, c.encoding);
        EXPECT_EQ(code_of(result), c.code) << c.name;
    }
    // The revision passed here belongs to `plain`, yet the answer is not_text rather than
    // conflict. The current file is therefore decoded before any revision comparison.
    auto broken = snapshot_of("\xEF\xBB");
    EXPECT_EQ(code_of(encode_edited_text(broken, rev, "x", std::nullopt)), Code::not_text);
}

// An absent encoding keeps the file's own endings and mark. `bytes` is absent when the encoded
// result equals the current file, so writing can be skipped. `current` always describes the file
// before the edit.
TEST(RemoteTextEncode, OutputBytes) {
    auto crlf = snapshot_of("\xEF\xBB\xBF" "a\r\nb\r\n");
    auto rev = std::get<RemoteTextDocument>(decode_remote_text(crlf)).revision;
    struct Case {
        std::string text;
        std::optional<RemoteTextEncoding> encoding;
        std::optional<std::string> bytes; // absent: equal to the file
    };
    const Case cases[] = {
        {"a\nb\n", std::nullopt, std::nullopt},
        {"a\nb\n", RemoteTextEncoding{LineEndings::crlf, true}, std::nullopt},
        {"a\nb\nc", std::nullopt, "\xEF\xBB\xBF" "a\r\nb\r\nc"},
        {"a\nb\n", RemoteTextEncoding{LineEndings::lf, false}, "a\nb\n"},
        {"a\nb\n", RemoteTextEncoding{LineEndings::cr, true}, "\xEF\xBB\xBF" "a\rb\r"},
        {"", RemoteTextEncoding{LineEndings::lf, false}, ""},
    };
    for (const auto& c : cases) {
        auto result = encode_edited_text(crlf, rev, c.text, c.encoding);
        ASSERT_FALSE(code_of(result)) << c.text;
        const auto& edit = std::get<EncodedEdit>(result);
        EXPECT_EQ(edit.bytes, c.bytes) << c.text;
        EXPECT_EQ(edit.current.revision, rev);
        EXPECT_EQ(edit.current.line_endings, LineEndings::crlf);
    }

    auto lf = snapshot_of("x");
    auto lf_rev = std::get<RemoteTextDocument>(decode_remote_text(lf)).revision;
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "line\n";
    auto grown = std::get<EncodedEdit>(encode_edited_text(lf, lf_rev, hundred, RemoteTextEncoding{LineEndings::crlf, false}));
    // Switching to CRLF adds one byte per line, so 100 lines grow by 100 bytes.
    EXPECT_EQ(grown.bytes->size(), hundred.size() + 100);
    // Adding only a mark changes the output, so bytes are returned with the three mark bytes in
    // front.
    auto same_with_mark = std::get<EncodedEdit>(encode_edited_text(lf, lf_rev, "x", RemoteTextEncoding{LineEndings::lf, true}));
    EXPECT_EQ(same_with_mark.bytes, std::optional<std::string>("\xEF\xBB\xBFx"));
}

// An absent size passes, and the size limit is inclusive. File types other than regular give
// not_regular. The last case has absent permissions and an oversized size, and not_regular wins,
// so the type check precedes the size check.
TEST(RemoteTextStamp, EditableChecks) {
    struct Case {
        RemoteFileStamp stamp;
        std::optional<Code> code;
    };
    const Case cases[] = {
        {{10, 1, 0100644, 0, 0}, std::nullopt},
        {{std::nullopt, 1, 0100644, 0, 0}, std::nullopt},
        {{max_remote_text_bytes, 1, 0100644, 0, 0}, std::nullopt},
        {{max_remote_text_bytes + 1, 1, 0100644, 0, 0}, Code::too_large},
        {{10, 1, 040755, 0, 0}, Code::not_regular},
        {{10, 1, 0120777, 0, 0}, Code::not_regular},
        {{10, 1, 020666, 0, 0}, Code::not_regular},
        {{10, 1, 060660, 0, 0}, Code::not_regular},
        {{max_remote_text_bytes + 1, 1, std::nullopt, 0, 0}, Code::not_regular},
    };
    for (const auto& c : cases) {
        auto bad = check_editable_stamp(c.stamp);
        EXPECT_EQ(bad ? std::optional<Code>(bad->code) : std::nullopt, c.code) << c.stamp.permissions.value_or(0);
    }
}

TEST(RemoteEditErrors, ConversionsAndJson) {
    // A permission-denied status maps to the permission code with no detail. Any other status, or
    // a plain Error, becomes io carrying its message as the detail.
    auto denied = std::make_exception_ptr(sftp::StatusError(sftp::fx_permission_denied, "Permission denied"));
    auto missing = std::make_exception_ptr(sftp::StatusError(sftp::fx_no_such_file, "No such file"));
    auto lost = std::make_exception_ptr(Error("SFTP connection closed"));
    EXPECT_EQ(edit_error_from_sftp_status(denied), edit_error(Code::permission));
    EXPECT_EQ(edit_error_from_sftp_status(missing), (RemoteEditError{Code::io, std::nullopt, "No such file"}));
    EXPECT_EQ(edit_error_from_sftp_status(lost), (RemoteEditError{Code::io, std::nullopt, "SFTP connection closed"}));
    // Only a no-such-file status counts; an Error with a different type or status does not.
    EXPECT_TRUE(is_no_such_file(missing));
    EXPECT_FALSE(is_no_such_file(denied));
    EXPECT_FALSE(is_no_such_file(lost));

    // Only the outer message, without controls, at most 180 characters.
    auto chained = Error("inner").wrap("outer\x1B[31m\r\n");
    // Only the outermost message of the chain is kept. ESC, CR and LF are removed, while the
    // printable "[31m" that followed ESC stays.
    EXPECT_EQ(edit_error_from_error(chained).detail, "outer[31m");
    // The 300 letters are cut to 180 characters and the trailing \x01 is removed.
    EXPECT_EQ(io_error(std::string(300, 'x') + "\x01").detail->size(), 180u);
    // The C1 control U+0085 is removed like the C0 ones, which leaves a present but empty detail.
    EXPECT_EQ(io_error("\x01\x02\xC2\x85"). detail, "");
    // All 200 DEL bytes go and "é" survives. Control removal therefore happens before the
    // 180-character cut, since cutting first would keep only DEL bytes.
    EXPECT_EQ(io_error(std::string(200, '\x7F') + "\xC3\xA9").detail, "\xC3\xA9");

    struct Case {
        RemoteEditError error;
        std::string json;
    };
    // Codes are written in camelCase. Absent path or detail fields are left out rather than
    // written as null, and quotes inside the detail are escaped.
    const Case cases[] = {
        {edit_error(Code::conflict), R"({"code":"conflict"})"},
        {edit_error(Code::not_regular), R"({"code":"notRegular"})"},
        {edit_error(Code::commit_unknown), R"({"code":"commitUnknown"})"},
        {RemoteEditError{Code::cleanup, "/d/.tarnfield-edit-x", std::nullopt},
         R"({"code":"cleanup","path":"/d/.tarnfield-edit-x"})"},
        {io_error("boom \"quoted\""), R"({"code":"io","detail":"boom \"quoted\""})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_json(c.error), c.json);
        // The failure's message is exactly the error's JSON, and its type must be an
        // ObjectAnswerError.
        RemoteEditFailure failure(c.error);
        EXPECT_NE(dynamic_cast<const ObjectAnswerError*>(&failure), nullptr);
        EXPECT_EQ(failure.message(), c.json);
    }
    // The aggregate order is text, revision, line endings, mark, read-only, and the JSON keys
    // appear in that same order.
    RemoteTextDocument doc{"t\n", std::string(64, 'a'), LineEndings::crlf, true, false};
    EXPECT_EQ(write_json(doc), R"({"text":"t\n","revision":")" + std::string(64, 'a') +
                                   R"(","lineEndings":"crlf","hasBom":true,"readOnly":false})");
}

// Object fields may come in any order, and unknown keys are ignored. Line endings also read from a
// tagged object like {"cr":null}, and a two-element array reads as the struct. An empty expected
// message matches any error text.
TEST(RemoteTextEncodingReader, AcceptedAndRefusedForms) {
    struct Case {
        std::string json;
        std::optional<RemoteTextEncoding> value; // absent: refused
        std::string message;                     // part of the refusal
    };
    const Case cases[] = {
        {R"({"lineEndings":"crlf","hasBom":true})", RemoteTextEncoding{LineEndings::crlf, true}, ""},
        {R"({"hasBom":false,"lineEndings":{"cr":null},"other":1})", RemoteTextEncoding{LineEndings::cr, false}, ""},
        {R"(["mixed",true])", RemoteTextEncoding{LineEndings::mixed, true}, ""},
        {R"({"lineEndings":"lf"})", std::nullopt, "missing field `hasBom`"},
        {R"({"lineEndings":"lf","hasBom":false,"hasBom":true})", std::nullopt, "duplicate field `hasBom`"},
        {R"({"lineEndings":"lf","lineEndings":"crlf","hasBom":true})", std::nullopt, "duplicate field `lineEndings`"},
        {R"(["lf"])", std::nullopt, "struct RemoteTextEncoding"},
        {R"(["lf",false,1])", std::nullopt, "invalid length"},
        {R"(["lf",0])", std::nullopt, "expected a boolean"},
        {R"("lf")", std::nullopt, "expected struct RemoteTextEncoding"},
        {R"({"lineEndings":"unix","hasBom":false})", std::nullopt, "unknown variant `unix`"},
    };
    for (const auto& c : cases) {
        auto v = json::parse_bounded(c.json);
        // The parse must succeed so that every refusal below comes from the reader. The
        // duplicate-key cases depend on the parsed value keeping both keys.
        ASSERT_FALSE(v.is_discarded()) << c.json;
        try {
            auto got = json::read<RemoteTextEncoding>(v);
            // Reaching this point for a case that expects a refusal fails the test.
            ASSERT_TRUE(c.value) << c.json;
            EXPECT_EQ(got.line_endings, c.value->line_endings) << c.json;
            EXPECT_EQ(got.has_bom, c.value->has_bom) << c.json;
        } catch (const json::ReadError& e) {
            EXPECT_FALSE(c.value) << c.json << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.json << ": " << e.what();
        }
    }
    // JSON null reads as an empty optional, not as an error.
    EXPECT_FALSE(json::read<std::optional<RemoteTextEncoding>>(json::parse_bounded("null")));
    // A repeated key elsewhere does not disturb other readers.
    auto nested = json::parse_bounded(R"({"a":{"x":1,"x":2},"b":{"lineEndings":"cr","hasBom":true}})");
    // A duplicated key inside "a" does not stop "b" from being read.
    EXPECT_EQ(json::read<RemoteTextEncoding>(nested["b"]).line_endings, LineEndings::cr);
    // `repeated_keys` reports each duplicated key name of the given object once.
    EXPECT_EQ(json::repeated_keys(nested["a"]), std::vector<std::string>{"x"});
}

} // namespace
} // namespace brackwen::testing
