#pragma once

// The local side of a transfer, one copy for every driver: reads and writes
// that retry when a signal interrupts them, the system's error text, the
// upload source, the staged download file that is removed unless it was put
// in place, and the hand-off of file work to the blocking pool.

#include "core/error.hpp"
#include "core/unique_fd.hpp"

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace brackwen::transfer {

// One chunk of a copy: the unit of progress and of each read and write.
inline constexpr std::size_t chunk_size = 64 * 1024;

// Up to `len` bytes; 0 at the end.
std::size_t read_some(int fd, void* buf, std::size_t len);
void write_all(int fd, const void* buf, std::size_t len);

inline constexpr std::string_view not_regular_upload_text = "Only regular files can be uploaded";

// The local side of an upload, opened and measured. Only a regular file: a
// device or a FIFO never ends (and opening a FIFO waits for a writer), so it
// is refused before anything is created on the server. Failures of the stat
// and the open carry the given contexts (none: the system's text alone).
struct UploadSource {
    UniqueFd fd;
    std::uint64_t size = 0;
};
UploadSource open_upload_source(const std::string& path, std::string_view metadata_context = {},
                                std::string_view open_context = {});

// A download's file, written as a hidden sibling of its destination and
// renamed over it only when complete. Dropped before that, it is closed and
// removed: whatever ends the copy, no half-written file stays behind.
class StagedLocalFile {
public:
    StagedLocalFile() = default;
    // Makes the destination's parents and a new ".tarnfield-part-UUID" beside it.
    static StagedLocalFile create(const std::string& destination);
    StagedLocalFile(StagedLocalFile&& o) noexcept;
    StagedLocalFile& operator=(StagedLocalFile&& o) noexcept;
    ~StagedLocalFile();

    const std::string& path() const { return path_; }
    // Appends; the disk starts on every 8 MiB behind the copy, so the sync
    // at the end waits for the last few megabytes instead of the whole file.
    void append(const void* bytes, std::size_t len);
    // fsync, then close; the system's error as it is.
    void sync_and_close();
    // Renames it over the destination; on failure it is still removed when dropped.
    void put_in_place(const std::string& destination);
    // Closes and removes it now.
    void discard();

private:
    std::string path_;
    UniqueFd fd_;
    std::uint64_t written_ = 0;
    std::uint64_t written_back_ = 0;
    bool placed_ = false;
};

namespace detail {
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_local(F f) {
    co_return f();
}
} // namespace detail

// Runs `f` on the blocking pool `files` and waits for it there; without a
// pool (tests), here.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_files(asio::any_io_executor files, F f) {
    if (!files) co_return f();
    auto running = asio::co_spawn(files, detail::run_local(std::move(f)), asio::use_awaitable);
    co_return co_await std::move(running);
}

} // namespace brackwen::transfer
