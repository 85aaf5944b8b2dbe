/*
 * Opens the local side of an upload and wraps the staged download file, turning each nonzero
 * system code into a thrown Error with the system's text. An upload source is checked twice: stat
 * on the path refuses directories and other non-regular files before anything is opened, then
 * fstat on the opened descriptor confirms that the file actually opened is still regular. A staged
 * file is made by create, filled by append, finished by sync_and_close, then put_in_place.
 */
#include "transfer/local_file.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brackwen::transfer {

UploadSource open_upload_source(const std::string& path, std::string_view metadata_context,
                                std::string_view open_context) {
    // An empty context gives the system's text alone; otherwise the error is wrapped under that
    // context.
    auto os_failure = [](int code, std::string_view context) {
        auto e = os_error(code);
        return context.empty() ? e : e.wrap(std::string(context));
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw os_failure(errno, metadata_context);
    // A directory is reported as EISDIR under the open context, without trying the open.
    if (S_ISDIR(st.st_mode)) throw os_failure(EISDIR, open_context);
    if (!S_ISREG(st.st_mode)) throw Error(std::string(not_regular_upload_text));
    // Non-blocking, so a FIFO put in its place since the stat cannot hold the open.
    UploadSource source;
    source.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!source.fd) throw os_failure(errno, open_context);
    // The path may have been replaced between the stat and the open, so the opened descriptor
    // itself is checked, and its size is the one reported.
    if (::fstat(source.fd.get(), &st) != 0) throw os_failure(errno, metadata_context);
    if (!S_ISREG(st.st_mode)) throw Error(std::string(not_regular_upload_text));
    source.size = static_cast<std::uint64_t>(st.st_size);
    return source;
}

StagedLocalFile StagedLocalFile::create(const std::string& destination) {
    std::filesystem::path dest(destination);
    auto parent = dest.parent_path();
    // "report.txt" has an empty parent and "/tmp/out/" has no filename, so both are refused here.
    if (destination.empty() || parent.empty() || !dest.has_filename())
        throw Error("Invalid destination file path");
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    // Parents that already exist are not an error for create_directories.
    if (ec) throw os_error(ec.value());
    StagedLocalFile staged;
    // Returns zero on success, otherwise the system's error code.
    if (int e = staged.file_.open(dest, 0644)) throw os_error(e).wrap("Failed to create staged local file");
    return staged;
}

void StagedLocalFile::append(const void* bytes, std::size_t len) {
    if (int e = file_.append(bytes, len)) throw os_error(e);
}

void StagedLocalFile::sync_and_close() {
    if (int e = file_.sync()) throw os_error(e);
    if (int e = file_.close()) throw os_error(e);
}

void StagedLocalFile::put_in_place(const std::string& destination) {
    if (int e = file_.put_in_place(destination)) throw os_error(e);
}

} // namespace brackwen::transfer
