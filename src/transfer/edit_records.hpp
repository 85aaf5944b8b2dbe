#pragma once

// The remote text editor's boundary records, declared like the others (the
// TypeScript generator writes them after those of commands/declared_records.hpp),
// and the failure that is answered as a record's JSON object instead of a text.

#include "core/error.hpp"
#include "core/record_decl.hpp"

namespace brackwen {

enum class LineEndings { lf, crlf, cr, mixed };
enum class RemoteEditCode {
    unavailable, disconnected, not_regular, not_text, too_large, read_only, permission,
    conflict, unsupported, metadata, commit_unknown, cleanup, io,
};

template <>
struct EnumDecl<LineEndings> {
    static constexpr std::string_view name = "LineEndings";
    static constexpr std::array<std::string_view, 4> texts{"lf", "crlf", "cr", "mixed"};
    static constexpr bool read = true;
};
template <>
struct EnumDecl<RemoteEditCode> {
    static constexpr std::string_view name = "RemoteEditCode";
    static constexpr std::array<std::string_view, 13> texts{
        "unavailable", "disconnected", "notRegular", "notText",       "tooLarge", "readOnly", "permission",
        "conflict",    "unsupported",  "metadata",   "commitUnknown", "cleanup",  "io"};
    static constexpr bool read = false;
};

// How an edited text is stored. Read by its own reader: a repeated key is
// refused, which the generic record reader cannot see.
struct RemoteTextEncoding {
    LineEndings line_endings = LineEndings::lf;
    bool has_bom = false;
};
template <>
struct RecordDecl<RemoteTextEncoding> {
    using R = RemoteTextEncoding;
    static constexpr std::string_view name = "RemoteTextEncoding";
    static constexpr Crosses crosses = Crosses::in;
    static constexpr auto fields = std::tuple{
        field("lineEndings", &R::line_endings),
        field("hasBom", &R::has_bom),
    };
};

struct RemoteTextDocument {
    std::string text;
    std::string revision;
    LineEndings line_endings = LineEndings::lf;
    bool has_bom = false;
    bool read_only = false;
};
template <>
struct RecordDecl<RemoteTextDocument> {
    using R = RemoteTextDocument;
    static constexpr std::string_view name = "RemoteTextDocument";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("text", &R::text),
        field("revision", &R::revision),
        field("lineEndings", &R::line_endings),
        field("hasBom", &R::has_bom),
        field("readOnly", &R::read_only),
    };
};

// "cleanup" carries `path`, "io" carries `detail`.
struct RemoteEditError {
    RemoteEditCode code = RemoteEditCode::io;
    std::optional<std::string> path;
    std::optional<std::string> detail;
    bool operator==(const RemoteEditError&) const = default;
};
template <>
struct RecordDecl<RemoteEditError> {
    using R = RemoteEditError;
    static constexpr std::string_view name = "RemoteEditError";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("code", &R::code),
        field("path", &R::path, WhenAbsent::omitted),
        field("detail", &R::detail, WhenAbsent::omitted),
    };
};

using DeclaredEditEnums = std::tuple<LineEndings, RemoteEditCode>;
using DeclaredEditRecords = std::tuple<RemoteTextEncoding, RemoteTextDocument, RemoteEditError>;

// A failure whose answer is a record's JSON object; the router sends its
// message (that object's compact text) as it is.
class ObjectAnswerError : public Error {
public:
    explicit ObjectAnswerError(std::string json) : Error(std::move(json)) {}
};

} // namespace brackwen

namespace brackwen::json {

// An object with both keys (a repeated key refused, others ignored) or a
// two-element array.
template <>
struct Reader<RemoteTextEncoding> {
    static RemoteTextEncoding read(const Value& v);
};

} // namespace brackwen::json
