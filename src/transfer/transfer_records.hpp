/*
 * Declares the file subsystem's records and the two enums they use. Each is paired with a
 * RecordDecl or EnumDecl specialization that gives its wire name, its field or value texts, and
 * the way it crosses. The listing, progress and connection records are all marked Crosses::out,
 * and of the two enums only TransferDirection is marked read.
 */
#pragma once

// The file subsystem's records: listings, transfers and their progress, and
// an open remote-file connection.

#include "core/record_decl.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace brackwen {

enum class TransferDirection { upload, download };
template <>
struct EnumDecl<TransferDirection> {
    static constexpr std::string_view name = "TransferDirection";
    // The texts are listed in the enumerators' order, one per enumerator, and the array size must
    // match the enumerator count.
    static constexpr std::array<std::string_view, 2> texts{"upload", "download"};
    static constexpr bool read = true;
};
enum class TransferStatus { queued, running, completed, failed, cancelled };
template <>
struct EnumDecl<TransferStatus> {
    static constexpr std::string_view name = "TransferStatus";
    // Five texts, one per status in declaration order; read is false here, while
    // TransferDirection's is true.
    static constexpr std::array<std::string_view, 5> texts{"queued", "running", "completed", "failed", "cancelled"};
    static constexpr bool read = false;
};

struct FileEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::optional<std::string> modified;
    std::optional<std::string> permissions;
};
template <>
struct RecordDecl<FileEntry> {
    using R = FileEntry;
    static constexpr std::string_view name = "FileEntry";
    static constexpr Crosses crosses = Crosses::out;
    // Each field() pairs a camelCase wire name with a snake_case member, so is_dir crosses as
    // isDir; the optional members may be absent.
    static constexpr auto fields = std::tuple{
        field("name", &R::name),         field("path", &R::path),         field("isDir", &R::is_dir),
        field("size", &R::size),         field("modified", &R::modified), field("permissions", &R::permissions),
    };
};

struct TransferProgress {
    std::string task_id;
    std::uint64_t bytes_transferred = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t speed_bytes_per_sec = 0;
    // A new progress record starts as queued with all three counters at zero and no error text.
    TransferStatus status = TransferStatus::queued;
    std::optional<std::string> error;
};
template <>
struct RecordDecl<TransferProgress> {
    using R = TransferProgress;
    static constexpr std::string_view name = "TransferProgress";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("taskId", &R::task_id),
        field("bytesTransferred", &R::bytes_transferred),
        field("totalBytes", &R::total_bytes),
        field("speedBytesPerSec", &R::speed_bytes_per_sec),
        field("status", &R::status),
        field("error", &R::error),
    };
};

struct RemoteFilesConnection {
    std::string conn_id;
    std::string initial_dir;
};
template <>
struct RecordDecl<RemoteFilesConnection> {
    using R = RemoteFilesConnection;
    static constexpr std::string_view name = "RemoteFilesConnection";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("connId", &R::conn_id),
        field("initialDir", &R::initial_dir),
    };
};

} // namespace brackwen
