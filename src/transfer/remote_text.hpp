#pragma once

// The remote text editor's values and the pure steps between a remote file's
// bytes and the document the interface edits. No I/O here: sftp_edit reads
// and writes the file and hands its snapshots to these functions.

#include "core/error.hpp"
#include "transfer/edit_records.hpp"
#include "transfer/sftp_wire.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brackwen::transfer {

// For the file, the edited text and the encoded output alike.
inline constexpr std::uint64_t max_remote_text_bytes = 524288;

// One version of a remote file as its SFTP attributes tell it; access time left out.
struct RemoteFileStamp {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> mtime;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;

    static RemoteFileStamp from_attrs(const sftp::Attrs& attrs);
    bool operator==(const RemoteFileStamp&) const = default;
};

// One consistent read: the open file's stamp and its whole content.
struct RemoteFileSnapshot {
    RemoteFileStamp stamp;
    std::string bytes;
};

struct EncodedEdit {
    RemoteTextDocument current; // decoded from the snapshot the edit was checked against
    std::optional<std::string> bytes; // absent when equal to the snapshot's bytes
};

// A value or the editor's failure.
template <class T>
using EditResult = std::variant<T, RemoteEditError>;

RemoteEditError edit_error(RemoteEditCode code);
RemoteEditError io_error(std::string_view detail); // detail sanitised to 180 characters
// "io" from a chained error's outermost message.
RemoteEditError edit_error_from_error(const Error& error);
// "io" from an I/O failure's message (reading, writing, flushing or closing a file).
RemoteEditError edit_error_from_io(const std::exception& error);
// "io" from an SFTP failure's own text.
RemoteEditError edit_error_from_sftp(const std::exception_ptr& error);
// "permission" for a status reply PERMISSION_DENIED, else as edit_error_from_sftp.
RemoteEditError edit_error_from_sftp_status(const std::exception_ptr& error);

// True when an SFTP failure is a status reply NO_SUCH_FILE.
bool is_no_such_file(const std::exception_ptr& error);

EditResult<std::string> validate_text(std::string_view bytes);
// SHA-256 over 45 stamp bytes (a presence tag and a big-endian u64 per field) and the content.
std::string remote_text_revision(const RemoteFileStamp& stamp, std::string_view bytes);
EditResult<RemoteTextDocument> decode_remote_text(const RemoteFileSnapshot& snapshot);
EditResult<EncodedEdit> encode_edited_text(const RemoteFileSnapshot& snapshot, std::string_view revision,
                                           std::string_view text, const std::optional<RemoteTextEncoding>& encoding);
// The checks on a file's attributes before it is read.
std::optional<RemoteEditError> check_editable_stamp(const RemoteFileStamp& stamp);

// The editor's failure as thrown; the router answers the record's JSON object.
class RemoteEditFailure : public ObjectAnswerError {
public:
    explicit RemoteEditFailure(RemoteEditError error);
    const RemoteEditError& error() const { return error_; }

private:
    RemoteEditError error_;
};

template <class T>
T value_or_throw(EditResult<T> result) {
    if (auto* e = std::get_if<RemoteEditError>(&result)) throw RemoteEditFailure(std::move(*e));
    return std::get<T>(std::move(result));
}

} // namespace brackwen::transfer
