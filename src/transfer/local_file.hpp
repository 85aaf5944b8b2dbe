#pragma once

// The local side of a transfer, one copy for every driver: the upload
// source and the staged download file that is removed unless it was put in
// place, both with the system's error text. Reads and writes are
// core/local_file.hpp's; the drivers hand this work to the blocking pool
// with run_on (core/run_on.hpp).

#include "core/error.hpp"
#include "core/local_file.hpp"
#include "core/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brackwen::transfer {

// One chunk of a copy: the unit of progress and of each read and write.
inline constexpr std::size_t chunk_size = 64 * 1024;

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

// A download's file, a StagedFile beside its destination, renamed over it
// only when complete. Dropped before that, it is closed and removed: whatever
// ends the copy, no half-written file stays behind.
class StagedLocalFile {
public:
    // Makes the destination's parents and the staged file beside it.
    static StagedLocalFile create(const std::string& destination);

    void append(const void* bytes, std::size_t len);
    // fsync, then close; the system's error as it is.
    void sync_and_close();
    // Renames it over the destination; on failure it is still removed when dropped.
    void put_in_place(const std::string& destination);
    // Closes and removes it now.
    void discard() { file_.discard(); }

private:
    StagedFile file_;
};

} // namespace brackwen::transfer
