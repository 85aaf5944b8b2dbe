// Reading and saving remote text over OpenSSH's sftp-server: each answer and
// what it leaves on the server (bytes, mode, owner, times, staged files).
// A relay in front of the server does what the real one never does.

#include "transfer/sftp_edit.hpp"
#include "transfer/sftp_peer.hpp"
#include "support/temp_dir.hpp"

#include "app/setup.hpp"
#include "commands/app_state.hpp"
#include "support/app_harness.hpp"
#include "transfer/transfer_manager.hpp"

#include <map>

#include <sys/stat.h>
#include <utime.h>

namespace brackwen::testing {
namespace {

namespace fs = std::filesystem;
using namespace transfer;
using Code = RemoteEditCode;
using Packet = std::vector<std::uint8_t>;

// ---- packets the relay looks at or makes ----

std::uint8_t type_of(const Packet& p) { return p[4]; }
// Each packet here starts with a four-byte big-endian length, then the type byte at offset 4 and,
// for every request and reply the relay handles, the four-byte request id at offset 5.
std::uint32_t id_of(const Packet& p) { return sftp::load_be32(p.data() + 5); }

// Writes the most significant byte first: v = 0x01020304 at offset 9 puts 01 02 03 04 into bytes 9
// to 12. The packet must already hold at least at + 4 bytes.
void put_be32(Packet& p, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// The length field counts every byte after itself, so a 21-byte packet gets 17. It must run after
// any resize, insert or erase.
void fix_length(Packet& p) { put_be32(p, 0, static_cast<std::uint32_t>(p.size() - 4)); }
// An SFTP string is a four-byte length and then its bytes. This returns the offset just past it: a
// string at 9 with length 5 ends at 18.
std::size_t after_string(const Packet& p, std::size_t at) { return at + 4 + sftp::load_be32(p.data() + at); }

// In EXTENDED the request name is the first string after type and id: its length is at 9 and its
// bytes start at 13. Any other packet type gives an empty name.
std::string extended_name(const Packet& p) {
    if (type_of(p) != sftp::fxp_extended) return {};
    auto len = sftp::load_be32(p.data() + 9);
    return std::string(reinterpret_cast<const char*>(p.data() + 13), len);
}

// 21 bytes in all: length, type, id, status code and two zero-length strings. Those strings come
// from the zero fill, so the length field becomes 17.
Packet status_reply(std::uint32_t id, std::uint32_t code) {
    Packet p(4 + 1 + 4 + 4 + 4 + 4, 0);
    p[4] = sftp::fxp_status;
    put_be32(p, 5, id);
    put_be32(p, 9, code);
    fix_length(p); // empty message and language tag
    return p;
}

// OPEN without the attributes the client asked for.
void strip_open_attrs(Packet& p) {
    // In OPEN the path string starts at 9 and is followed by the four-byte pflags. Everything
    // after them is cut and replaced by a zero attribute-flags word, so the server creates the
    // file with its own default mode.
    auto at = after_string(p, 9) + 4; // path, pflags
    p.resize(at);
    p.insert(p.end(), {0, 0, 0, 0});
    fix_length(p);
}

// FSETSTAT without its owner change.
void strip_owner(Packet& p) {
    // In FSETSTAT the handle string starts at 9 and the attribute flags follow it. A request
    // without uid/gid passes through unchanged.
    auto at = after_string(p, 9);
    auto flags = sftp::load_be32(p.data() + at);
    if (!(flags & sftp::attr_uidgid)) return;
    // Size is the only field before uid and gid and is eight bytes when flagged, so uid sits four
    // or twelve bytes past the flags.
    auto uid_at = at + 4 + ((flags & sftp::attr_size) ? 8 : 0);
    // Uid and gid are four bytes each, so eight bytes go. Clearing the flag keeps the remaining
    // attributes readable to the server.
    p.erase(p.begin() + static_cast<std::ptrdiff_t>(uid_at), p.begin() + static_cast<std::ptrdiff_t>(uid_at + 8));
    put_be32(p, at, flags & ~sftp::attr_uidgid);
    fix_length(p);
}

// ATTRS reply without its size.
Packet strip_size(Packet p) {
    // In an ATTRS reply the flags sit at 9 and the eight-byte size, when flagged, comes first at
    // 13 to 20. Other replies pass through as they are.
    if (type_of(p) != sftp::fxp_attrs) return p;
    auto flags = sftp::load_be32(p.data() + 9);
    if (!(flags & sftp::attr_size)) return p;
    p.erase(p.begin() + 13, p.begin() + 21);
    put_be32(p, 9, flags & ~sftp::attr_size);
    fix_length(p);
    return p;
}

// ---- the rig ----

struct Outcome {
    // Rig::run fills at most one of these: document on success, error for a RemoteEditFailure,
    // other with what() of any other exception.
    std::optional<RemoteTextDocument> document;
    std::optional<RemoteEditError> error;
    std::string other; // any failure that is not the editor's
};

// A snapshot compared as a whole with ==, so a refused save can be shown to leave bytes, mode,
// owner and mtime (whole seconds) as they were.
struct FileState {
    std::string bytes;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0, gid = 0;
    std::int64_t mtime = 0;
    bool operator==(const FileState&) const = default;
};

// lstat does not follow a symlink. A path it cannot stat gives the default state, so a removed
// file compares equal only to another missing one.
FileState state_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {};
    return {read_file(p), st.st_mode, st.st_uid, st.st_gid, st.st_mtime};
}

// Staged files are found by their name prefix alone and returned as full paths, for tests that
// check none is left behind.
std::vector<std::string> staged_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".tarnfield-edit-")) out.push_back(e.path().string());
    return out;
}

// Sets both access and modification time to the same second count; the result of utime is not
// checked.
void set_mtime(const fs::path& p, std::int64_t seconds) {
    struct utimbuf t {static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
    ::utime(p.c_str(), &t);
}

// One temporary folder, a worker pool, a real sftp-server behind the relay and a session on it.
// The members are declared so that mutex and requests exist before the peer's hook can run, and
// workers and peer exist before the session is started from them.
struct Rig {
    // The folder is opened to everyone so a server running as nobody can still create staged files
    // in it.
    explicit Rig(PeerOptions options = {}) : peer(with_log(std::move(options))), session(start_session(workers, peer)) {
        ::chmod(dir.path().c_str(), 0777);
    }

    // Wraps the test's own hook so every request's type is logged first; the inner hook may then
    // alter the packet or return a reply of its own. The log is guarded because the hook runs on
    // the relay's side, not the test thread.
    PeerOptions with_log(PeerOptions options) {
        auto inner = std::move(options.on_request);
        options.on_request = [this, inner](Packet& p) -> std::optional<Packet> {
            {
                std::lock_guard lock(mutex);
                requests.push_back(type_of(p));
            }
            if (inner) return inner(p);
            return std::nullopt;
        };
        return options;
    }

    // workers.run blocks until the operation ends and rethrows its exception, which is sorted here
    // into an editor error or any other failure.
    Outcome run(asio::awaitable<RemoteTextDocument> op) {
        Outcome out;
        try {
            out.document = workers.run(std::move(op));
        } catch (const RemoteEditFailure& f) {
            out.error = f.error();
        } catch (const std::exception& e) {
            out.other = e.what();
        }
        return out;
    }
    Outcome read(const fs::path& p) { return run(read_remote_text(session, p.string())); }
    Outcome save(const fs::path& p, const std::string& revision, const std::string& text,
                 std::optional<RemoteTextEncoding> encoding = std::nullopt) {
        return run(save_remote_text(session, p.string(), revision, text, encoding));
    }
    // A failed read gives the other failure's text in angle brackets instead of a revision.
    std::string revision_of(const fs::path& p) {
        auto r = read(p);
        return r.document ? r.document->revision : "<" + r.other + ">";
    }
    // Returns the logged request types and leaves the log empty, so a test can count only what one
    // operation sent.
    std::vector<std::uint8_t> take_requests() {
        std::lock_guard lock(mutex);
        return std::exchange(requests, {});
    }

    TempDir dir;
    Workers workers;
    std::mutex mutex;
    std::vector<std::uint8_t> requests;
    SftpServerPeer peer;
    std::shared_ptr<sftp::Session> session;
};

// Empty both on success and on a failure that is not an editor error.
std::optional<Code> code_of(const Outcome& o) { return o.error ? std::optional<Code>(o.error->code) : std::nullopt; }

// ---- reads ----

TEST(SftpEditRead, WhatCanBeOpened) {
    // Each path below is read once and must fail only with its editor code, never with another
    // exception.
    Rig rig;
    auto& d = rig.dir;
    write_file(d / "text", "a\r\nb\r\n");
    write_file(d / "binary", std::string("\x00\x01\x02", 3));
    // One byte over the limit is refused, while a file of exactly the limit is read.
    write_file(d / "big", std::string(max_remote_text_bytes + 1, 'x'));
    write_file(d / "limit", std::string(max_remote_text_bytes, 'x'));
    fs::create_directory(d / "folder");
    // A symlink is refused even when it points at a regular file.
    fs::create_symlink(d / "text", d / "link");
    fs::create_symlink("/dev/zero", d / "zero");
    ::mkfifo((d / "fifo").c_str(), 0600);
    ::chmod((d / "text").c_str(), 0640);

    struct Case {
        std::string path;
        std::optional<Code> code;
    };
    const Case cases[] = {
        {(d / "text").string(), std::nullopt},
        {(d / "limit").string(), std::nullopt},
        {(d / "link").string(), Code::not_regular},
        {(d / "folder").string(), Code::not_regular},
        {"/dev/null", Code::not_regular},
        // Refused before OPEN: a FIFO's would hold the server.
        {(d / "zero").string(), Code::not_regular},
        {(d / "fifo").string(), Code::not_regular},
        {(d / "binary").string(), Code::not_text},
        {(d / "big").string(), Code::too_large},
        {(d / "missing").string(), Code::io},
    };
    // `other` must stay empty, so any unexpected exception shows up as a failure of its own.
    for (const auto& c : cases) {
        auto r = rig.run(read_remote_text(rig.session, c.path));
        EXPECT_EQ(code_of(r), c.code) << c.path << " " << r.other;
        EXPECT_EQ(r.other, "") << c.path;
    }
    // CRLF endings are turned into LF in the text and remembered as crlf.
    auto doc = *rig.read(d / "text").document;
    EXPECT_EQ(doc.text, "a\nb\n");
    EXPECT_EQ(doc.line_endings, LineEndings::crlf);
    EXPECT_FALSE(doc.read_only);
    struct stat st {};
    ::stat((d / "text").c_str(), &st);
    // The stamp is the raw file's size (6 bytes for "a\r\nb\r\n") with its mtime, mode, uid and
    // gid. The revision is derived from that stamp together with the raw bytes.
    RemoteFileStamp stamp{5 + 1, static_cast<std::uint32_t>(st.st_mtime), st.st_mode, st.st_uid, st.st_gid};
    EXPECT_EQ(doc.revision, remote_text_revision(stamp, "a\r\nb\r\n"));
    // The io error carries the server's own status message as its detail.
    EXPECT_EQ(rig.read(d / "missing").error->detail, "No such file");
}

TEST(SftpEditRead, UnusablePathsAndOversizedTextsSendNothing) {
    Rig rig;
    // Drops the requests sent while the rig was set up, so the final check sees only those from
    // this test.
    rig.take_requests();
    // (A name holding U+FFFD is a real name: the driver hands over the server's own bytes.)
    for (std::string path : {std::string(), std::string("/tmp/a\0b", 8)}) {
        EXPECT_EQ(code_of(rig.run(read_remote_text(rig.session, path))), Code::not_regular);
        EXPECT_EQ(code_of(rig.run(save_remote_text(rig.session, path, "r", "t", std::nullopt))), Code::not_regular);
    }
    // A text over the limit is refused before the file is looked at.
    write_file(rig.dir / "f", "x");
    // A text one byte over the limit, refused even though the target exists.
    auto huge = std::string(max_remote_text_bytes + 1, 'a');
    EXPECT_EQ(code_of(rig.run(save_remote_text(rig.session, (rig.dir / "f").string(), "r", huge, std::nullopt))),
              Code::too_large);
    // None of the operations above reached the server.
    EXPECT_TRUE(rig.take_requests().empty());
}

TEST(SftpEditRead, ChangeDuringTheReadIsAConflict) {
    // The file changes while the relay holds the CLOSE: the last LSTAT differs.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> touch;
    };
    const Case cases[] = {
        {"content", [](const fs::path& p) { write_file(p, "other text"); }},
        {"mtime", [](const fs::path& p) { set_mtime(p, 1000); }},
        {"mode", [](const fs::path& p) { ::chmod(p.c_str(), 0600); }},
        {"owner", [](const fs::path& p) { ::chown(p.c_str(), 65534, 65534); }},
    };
    for (const auto& c : cases) {
        // Shared because the hook is built before the rig, and so before its folder exists; the
        // path is filled in afterwards.
        auto target = std::make_shared<fs::path>();
        PeerOptions options;
        // CLOSE comes after the reads, so the file is changed between the first snapshot and the
        // last LSTAT.
        options.on_request = [target, touch = c.touch](Packet& p) -> std::optional<Packet> {
            if (type_of(p) == sftp::fxp_close) touch(*target);
            return std::nullopt;
        };
        Rig rig(options);
        *target = rig.dir / "f";
        write_file(*target, "some text");
        ::chmod(target->c_str(), 0644);
        EXPECT_EQ(code_of(rig.read(*target)), Code::conflict) << c.name;
    }
}

// Every ATTRS reply loses its size, yet an oversized file is still refused and a small one still
// reads.
TEST(SftpEditRead, OversizedFileWithoutReportedSize) {
    PeerOptions options;
    options.on_reply = [](Packet p) { return std::vector<Packet>{strip_size(std::move(p))}; };
    Rig rig(options);
    write_file(rig.dir / "big", std::string(max_remote_text_bytes + 1, 'x'));
    write_file(rig.dir / "small", "fits");
    EXPECT_EQ(code_of(rig.read(rig.dir / "big")), Code::too_large);
    EXPECT_EQ(rig.read(rig.dir / "small").document->text, "fits");
}

// ---- saves on the real server ----

TEST(SftpEditSave, ReplacesKeepingModeThenRefusesTheOldRevision) {
    Rig rig;
    auto target = rig.dir / "notes.txt";
    // The file starts with a UTF-8 BOM and uses CRLF endings; the save below sends LF text and no
    // encoding.
    write_file(target, "\xEF\xBB\xBFone\r\ntwo\r\n");
    ::chmod(target.c_str(), 0640);
    ::chown(target.c_str(), 65534, 65534);
    auto old = rig.read(target).document.value();

    auto saved = rig.save(target, old.revision, "one\ntwo\nthree\n");
    ASSERT_TRUE(saved.document) << saved.other << (saved.error ? write_json(*saved.error) : "");
    // With no encoding given, the BOM and CRLF endings of the file as read are put back.
    EXPECT_EQ(read_file(target), "\xEF\xBB\xBFone\r\ntwo\r\nthree\r\n");
    auto after = state_of(target);
    // Mode includes the regular-file type bits, so 0640 shows up as 0100640.
    EXPECT_EQ(after.mode, 0100640u);
    EXPECT_EQ(after.uid, 65534u);
    EXPECT_EQ(after.gid, 65534u);
    // The staged file is gone after a successful save.
    EXPECT_TRUE(staged_in(rig.dir.path()).empty());
    // The answer is the document a fresh read gives.
    auto reread = rig.read(target).document.value();
    EXPECT_EQ(saved.document->revision, reread.revision);
    EXPECT_EQ(saved.document->text, "one\ntwo\nthree\n");

    auto before = state_of(target);
    // The revision read before the save no longer matches, and the refused save changes nothing.
    EXPECT_EQ(code_of(rig.save(target, old.revision, "stale edit\n")), Code::conflict);
    EXPECT_EQ(state_of(target), before);

    // A restore with its own encoding.
    auto restored = rig.save(target, reread.revision, "one\n", RemoteTextEncoding{LineEndings::lf, false});
    // The given encoding overrides the file's: LF and no BOM.
    ASSERT_TRUE(restored.document);
    EXPECT_EQ(read_file(target), "one\n");
}

TEST(SftpEditSave, UnchangedContentSendsOneSnapshotAndTouchesNothing) {
    Rig rig;
    auto target = rig.dir / "same";
    write_file(target, "a\r\nb");
    // A fixed mtime, so any rewrite would show up in the snapshot.
    set_mtime(target, 1234567);
    auto doc = rig.read(target).document.value();
    auto before = state_of(target);
    rig.take_requests();
    // LF text equal to the CRLF file once its endings are normalised.
    auto r = rig.save(target, doc.revision, "a\nb");
    ASSERT_TRUE(r.document);
    EXPECT_EQ(r.document->revision, doc.revision);
    EXPECT_EQ(state_of(target), before);
    // Counts requests by type: the save only looks at the file (two LSTATs, one OPEN, FSTAT and
    // CLOSE, any number of READs) and sends no write, setstat or rename.
    std::map<std::uint8_t, int> sent;
    for (auto t : rig.take_requests()) ++sent[t];
    EXPECT_EQ(sent[sftp::fxp_lstat], 2);
    EXPECT_EQ(sent[sftp::fxp_open], 1);
    EXPECT_EQ(sent[sftp::fxp_fstat], 1);
    EXPECT_EQ(sent[sftp::fxp_close], 1);
    for (auto [type, n] : sent)
        EXPECT_TRUE(type == sftp::fxp_lstat || type == sftp::fxp_open || type == sftp::fxp_fstat ||
                    type == sftp::fxp_read || type == sftp::fxp_close)
            << int(type);
}

TEST(SftpEditSave, DeletedOrChangedTargetIsAConflict) {
    Rig rig;
    auto target = rig.dir / "f";
    write_file(target, "v1");
    // Taken before someone else rewrites the file, so the save must see the change.
    auto rev = rig.revision_of(target);
    write_file(target, "v2 by someone else");
    EXPECT_EQ(code_of(rig.save(target, rev, "mine")), Code::conflict);
    EXPECT_EQ(read_file(target), "v2 by someone else");
    rev = rig.revision_of(target);
    fs::remove(target);
    // A target removed after its revision was read is a conflict too, and the save does not create
    // it again.
    EXPECT_EQ(code_of(rig.save(target, rev, "mine")), Code::conflict);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(staged_in(rig.dir.path()).empty());
}

TEST(SftpEditSave, ServerRefusalsLeaveTheTargetAndNoStagedFile) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool as_nobody;
        std::uint32_t mode;
        std::uint32_t owner; // of the target and its folder
        std::optional<Code> code;
    };
    // `-P` makes sftp-server deny the named requests. Without fsync the save still succeeds, while
    // without posix-rename it is unsupported.
    const Case cases[] = {
        {"without posix-rename", {"-P", "posix-rename"}, false, 0644, 0, Code::unsupported},
        {"without fsync", {"-P", "fsync"}, false, 0644, 0, std::nullopt},
        {"read-only target as nobody", {}, true, 0444, 65534, Code::permission},
        {"root's target as nobody", {}, true, 0644, 0, Code::metadata},
        {"own target as nobody", {}, true, 0600, 65534, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh server started with its own arguments, as nobody where asked.
        Rig rig({.args = c.args, .as_nobody = c.as_nobody});
        auto target = rig.dir / "t";
        write_file(target, "old\n");
        ::chmod(target.c_str(), c.mode);
        ::chown(target.c_str(), c.owner, c.owner);
        ::chown(rig.dir.path().c_str(), 65534, 65534);
        auto rev = rig.revision_of(target);
        auto before = state_of(target);
        auto r = rig.save(target, rev, "new\n");
        EXPECT_EQ(code_of(r), c.code) << c.name << " " << r.other;
        // A refused save leaves the target's full state untouched; a successful one writes the
        // text and keeps the permission bits.
        if (c.code) {
            EXPECT_EQ(state_of(target), before) << c.name;
        } else {
            EXPECT_EQ(read_file(target), "new\n") << c.name;
            EXPECT_EQ(state_of(target).mode & 07777, c.mode) << c.name;
        }
        EXPECT_TRUE(staged_in(rig.dir.path()).empty()) << c.name;
    }
}

// ---- saves through the relay ----

TEST(SftpEditSave, FaultsTheServerNeverMakes) {
    struct Case {
        const char* name;
        std::function<std::optional<Packet>(Packet&, const fs::path& target)> on_request;
        std::function<bool(const Packet&)> cut;
        std::optional<Code> code;
        bool staged_left;
    };
    // Each case makes the relay alter, answer or cut one request; staged_left says whether a
    // staged file is expected to remain.
    const Case cases[] = {
        {"staged created 0644",
         [](Packet& p, const fs::path&) -> std::optional<Packet> {
             // pflags follow the path string in OPEN; only an OPEN carrying open_creat has its
             // attributes stripped.
             if (type_of(p) == sftp::fxp_open && sftp::load_be32(p.data() + after_string(p, 9)) & sftp::open_creat)
                 strip_open_attrs(p);
             return std::nullopt;
         },
         nullptr, Code::metadata, false},
        {"owner change ignored",
         [](Packet& p, const fs::path&) -> std::optional<Packet> {
             if (type_of(p) == sftp::fxp_fsetstat) strip_owner(p);
             return std::nullopt;
         },
         nullptr, Code::metadata, false},
        {"fsync refused",
         [](Packet& p, const fs::path&) -> std::optional<Packet> {
             if (extended_name(p) == "fsync@openssh.com") return status_reply(id_of(p), sftp::fx_permission_denied);
             return std::nullopt;
         },
         nullptr, Code::permission, false},
        {"touched before the last check",
         [](Packet& p, const fs::path& target) -> std::optional<Packet> {
             // Matches an OPEN whose pflags are exactly 0x03, not the one carrying open_creat. The
             // target is rewritten at that moment, just before the last check.
             if (type_of(p) == sftp::fxp_open && sftp::load_be32(p.data() + after_string(p, 9)) == 0x03)
                 write_file(target, "changed meanwhile\n");
             return std::nullopt;
         },
         nullptr, Code::conflict, false},
        {"cut at the write", nullptr, [](const Packet& p) { return type_of(p) == sftp::fxp_write; },
         Code::cleanup, true},
        {"cut at the rename", nullptr,
         [](const Packet& p) { return extended_name(p) == "posix-rename@openssh.com"; }, Code::commit_unknown, true},
    };
    ::umask(022); // what a server without our mode creates: 0644
    for (const auto& c : cases) {
        auto target = std::make_shared<fs::path>();
        PeerOptions options;
        if (c.on_request)
            options.on_request = [target, f = c.on_request](Packet& p) { return f(p, *target); };
        options.cut_at_request = c.cut;
        Rig rig(options);
        *target = rig.dir / "t";
        write_file(*target, "old\n");
        ::chmod(target->c_str(), 0644);
        ::chown(target->c_str(), 65534, 65534);
        auto rev = rig.revision_of(*target);
        auto before = state_of(*target);
        auto r = rig.save(*target, rev, "new\n");
        EXPECT_EQ(code_of(r), c.code) << c.name << " " << r.other;
        auto staged = staged_in(rig.dir.path());
        EXPECT_EQ(staged.size(), c.staged_left ? 1u : 0u) << c.name;
        // A cleanup error names the staged file that was left, by its full path.
        if (c.code == Code::cleanup && r.error && !staged.empty()) {
            EXPECT_EQ(r.error->path, staged.front());
        }
        // In the conflict case the target was rewritten on purpose, so only the other cases
        // compare its state.
        if (c.code != Code::conflict) {
            EXPECT_EQ(state_of(*target), before) << c.name;
        }
    }
}

// ---- the commands and the save lock ----

TEST(SftpEditCommands, SavesOnTwoConnectionsRunOneAfterTheOther) {
    // Requests of both servers stamped in one order. The lock is released
    // before the first save's answer is sent, so the second save may start
    // before that answer: what counts is that it sends nothing before the
    // first save's last request.
    auto sequence = std::make_shared<std::atomic<int>>(0);
    // One counter stamps the requests of both servers. first_last_request ends as the stamp of the
    // first server's last request.
    auto first_last_request = std::make_shared<std::atomic<int>>(0);
    // Only the first request of the second server sets this, through a compare-exchange from 0.
    auto second_first_request = std::make_shared<std::atomic<int>>(0);
    auto held = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto release_wait = release->get_future().share();

    PeerOptions holding;
    holding.on_request = [sequence, first_last_request, held, release_wait](Packet& p) -> std::optional<Packet> {
        if (type_of(p) == sftp::fxp_write) {
            // The relay stops at the first server's WRITE and tells the test, then blocks until
            // release.
            held->set_value();
            release_wait.wait();
        }
        first_last_request->store(++*sequence);
        return std::nullopt;
    };
    PeerOptions watching;
    watching.on_request = [sequence, second_first_request](Packet&) -> std::optional<Packet> {
        int stamp = ++*sequence;
        int none = 0;
        // Succeeds only while still 0, so later requests keep the first stamp.
        second_first_request->compare_exchange_strong(none, stamp);
        return std::nullopt;
    };
    Rig a(holding);
    Rig b(watching);
    for (auto* rig : {&a, &b}) write_file(rig->dir / "f", "old\n");
    auto rev_a = a.revision_of(a.dir / "f");
    auto rev_b = b.revision_of(b.dir / "f");
    // The revision reads above sent requests too; resetting means only the save is measured.
    second_first_request->store(0);

    AppHarness h;
    auto state = std::make_shared<AppState>();
    state->transfers = TransferManager::create();
    h.app.states().manage(state);
    // Both drivers are given the rig sessions; the null pointer and default executor are passed as
    // they stand.
    auto id_a = state->transfers->insert(std::make_shared<SftpDriver>(nullptr, a.session, asio::any_io_executor{}));
    auto id_b = state->transfers->insert(std::make_shared<SftpDriver>(nullptr, b.session, asio::any_io_executor{}));

    auto start = [&](const std::string& id, const fs::path& p, const std::string& rev,
                     std::function<void()> on_answer) {
        auto answer = std::make_shared<std::promise<Answer>>();
        auto future = answer->get_future();
        Invocation inv;
        inv.command = "save_remote_text";
        inv.payload = json::Value{{"connId", id}, {"path", p.string()}, {"revision", rev}, {"text", "new\n"}};
        inv.window = "main";
        // Answers arrive through respond; on_answer runs just before the promise is set.
        inv.respond = [answer, on_answer](bool ok, std::string text) {
            if (on_answer) on_answer();
            answer->set_value({ok, json::Value::parse(text)});
        };
        h.router.route(std::move(inv));
        return future;
    };
    // The second save starts only once the first is held inside its WRITE.
    auto answer_a = start(id_a, a.dir / "f", rev_a, nullptr);
    held->get_future().wait();
    auto answer_b = start(id_b, b.dir / "f", rev_b, nullptr);
    // Time for a save that ignored the lock to reach its server.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Nothing from the second save reached its server while the first one was held.
    EXPECT_EQ(second_first_request->load(), 0);
    release->set_value();
    auto ra = answer_a.get();
    auto rb = answer_b.get();
    EXPECT_TRUE(ra.ok) << ra.value.dump();
    EXPECT_TRUE(rb.ok) << rb.value.dump();
    EXPECT_GT(second_first_request->load(), 0);
    // Every request of the second save comes after the last request of the first.
    EXPECT_LT(first_last_request->load(), second_first_request->load());
    EXPECT_EQ(read_file(a.dir / "f"), "new\n");
    EXPECT_EQ(read_file(b.dir / "f"), "new\n");
}

TEST(SftpEditCommands, AnswersAndArgumentErrors) {
    Rig rig;
    write_file(rig.dir / "f", "x\n");
    AppHarness h;
    auto state = std::make_shared<AppState>();
    state->transfers = TransferManager::create();
    h.app.states().manage(state);
    auto id = state->transfers->insert(std::make_shared<SftpDriver>(nullptr, rig.session, asio::any_io_executor{}));
    auto path = (rig.dir / "f").string();

    struct Case {
        std::string command;
        json::Value args;
        bool ok;
        json::Value answer; // for failures
    };
    // The connection id is checked before the revision, and the arguments before the connection:
    // the encoding case uses "nope" yet fails on hasBom, not with disconnected.
    const Case cases[] = {
        {"read_remote_text", {{"connId", "nope"}, {"path", path}}, false, {{"code", "disconnected"}}},
        {"save_remote_text", {{"connId", "nope"}, {"path", path}, {"revision", "r"}, {"text", "t"}}, false,
         {{"code", "disconnected"}}},
        {"save_remote_text", {{"connId", id}, {"path", path}, {"revision", "r"}, {"text", "t"}}, false,
         {{"code", "conflict"}}},
        {"read_remote_text", {{"connId", id}, {"path", path + ".missing"}}, false,
         {{"code", "io"}, {"detail", "No such file"}}},
        {"read_remote_text", {{"path", path}}, false,
         "invalid args `connId` for command `read_remote_text`: command read_remote_text missing required key connId"},
        {"save_remote_text",
         {{"connId", "nope"}, {"path", path}, {"revision", "r"}, {"text", "t"}, {"encoding", {{"lineEndings", "lf"}}}},
         false, "invalid args `encoding` for command `save_remote_text`: missing field `hasBom`"},
        {"read_remote_text", {{"connId", id}, {"path", path}}, true, nullptr},
    };
    for (const auto& c : cases) {
        auto a = h.call_payload(c.command, c.args, std::string("main"));
        EXPECT_EQ(a.ok, c.ok) << c.args.dump() << a.value.dump();
        if (!c.ok) {
            EXPECT_EQ(a.value, c.answer) << c.args.dump();
        }
    }
    // A repeated key in `encoding`, as the page's parse sees it.
    auto repeated = json::parse_bounded(R"({"connId":"nope","path":"/x","revision":"r","text":"t",)"
                                        R"("encoding":{"lineEndings":"lf","hasBom":true,"hasBom":false}})");
    auto a = h.call_payload("save_remote_text", repeated, std::string("main"));
    EXPECT_EQ(a.value, "invalid args `encoding` for command `save_remote_text`: duplicate field `hasBom`");
}

} // namespace
} // namespace brackwen::testing
