#include "commands/local_files.hpp"

#include "commands/commands.hpp"
#include "commands/local_file_commands.hpp"
#include "platform/paths.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "transfer/remote_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <memory>

namespace brackwen {

namespace {

std::string join_path(const std::string& dir, const char* name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Removes everything below the directory open at `dir_fd`, never following a
// symbolic link: each level is opened relative to its parent with O_NOFOLLOW.
void remove_contents(int dir_fd) {
    UniqueFd dup_fd(dup(dir_fd));
    if (!dup_fd) throw os_error(errno);
    DirPtr dir(fdopendir(dup_fd.get()));
    if (!dir) throw os_error(errno);
    dup_fd.release(); // the DIR's now
    while (true) {
        errno = 0;
        dirent* ent = readdir(dir.get());
        if (!ent) {
            if (errno) throw os_error(errno);
            break;
        }
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        if (unlinkat(dir_fd, ent->d_name, 0) == 0) continue;
        int unlink_error = errno;
        if (unlink_error != EISDIR && unlink_error != EPERM) throw os_error(unlink_error);
        UniqueFd child(openat(dir_fd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Not a directory after all: the entry simply may not be removed.
        if (!child) throw os_error(unlink_error == EPERM ? EPERM : errno);
        remove_contents(child.get());
        if (unlinkat(dir_fd, ent->d_name, AT_REMOVEDIR) != 0) throw os_error(errno);
    }
}

// Works from the open parent and the last name: a path ending in "/" would
// make the system follow a link in its last component.
void remove_tree(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") throw os_error(EINVAL);
    UniqueFd parent_fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd) throw os_error(errno);
    struct stat st {};
    if (fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw os_error(errno);
    if (S_ISLNK(st.st_mode)) {
        // A link to a directory goes, its target stays.
        if (unlinkat(parent_fd.get(), name.c_str(), 0) != 0) throw os_error(errno);
        return;
    }
    UniqueFd dir(openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) throw os_error(errno);
    remove_contents(dir.get());
    if (unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) != 0) throw os_error(errno);
}

} // namespace

// Local paths travel to the page and back by the rule of remote names
// (transfer/remote_path.hpp): a file whose name is not UTF-8 is reached by
// its own bytes, never by a readable stand-in that may name another file.
std::string local_path_bytes(const std::string& text) {
    try {
        return transfer::remote_bytes(text);
    } catch (const Error&) {
        throw Error("Invalid local path");
    }
}

std::string local_home_dir() {
    auto home = paths::home_dir();
    if (!home) throw Error("Unable to determine local home directory");
    return transfer::remote_text(home->string());
}

std::vector<std::string> list_local_drives() {
    // One file-system root on this platform.
    struct stat st {};
    if (stat("/", &st) == 0) return {"/"};
    return {};
}

std::vector<FileEntry> list_local_dir(const std::string& text) {
    auto path = local_path_bytes(text);
    DirPtr dir(opendir(path.c_str()));
    if (!dir) throw os_error(errno);
    std::vector<FileEntry> entries;
    while (true) {
        errno = 0;
        dirent* ent = readdir(dir.get());
        if (!ent) break; // a read error ends the listing with what it has
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        std::string full = join_path(path, ent->d_name);
        FileEntry e;
        e.name = lossy_utf8(ent->d_name);
        e.path = transfer::remote_text(full);
        struct stat st {};
        if (stat(full.c_str(), &st) == 0) {
            e.is_dir = S_ISDIR(st.st_mode);
            e.size = static_cast<std::uint64_t>(st.st_size);
            auto t = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            e.modified = format_listing_time(t);
        }
        entries.push_back(std::move(e));
    }
    sort_file_entries(entries);
    return entries;
}

bool is_local_dir(const std::string& text) {
    std::string path;
    try {
        path = local_path_bytes(text);
    } catch (const Error&) {
        return false;
    }
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void local_mkdir(const std::string& text) {
    auto path = local_path_bytes(text);
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) throw os_error(ec.value());
}

void local_rename(const std::string& old_text, const std::string& new_text) {
    auto old_path = local_path_bytes(old_text);
    auto new_path = local_path_bytes(new_text);
    if (std::rename(old_path.c_str(), new_path.c_str()) != 0) throw os_error(errno);
}

void local_delete(const std::string& text, bool is_dir) {
    auto path = local_path_bytes(text);
    if (is_dir) {
        remove_tree(path);
    } else if (unlink(path.c_str()) != 0) {
        throw os_error(errno);
    }
}

void register_local_file_commands(CommandTable& table) {
    table.add_loop<GetLocalHomeDir>([](auto&) { return local_home_dir(); });
    table.add_loop<ListLocalDrives>([](auto&) { return list_local_drives(); });
    table.add_loop<ListLocalDir>([](auto& c) { return list_local_dir(c.args().path); });
    table.add_loop<IsLocalDir>([](auto& c) { return is_local_dir(c.args().path); });
    table.add_loop<LocalMkdir>([](auto& c) { local_mkdir(c.args().path); });
    table.add_loop<LocalRename>([](auto& c) {
        auto args = c.args();
        local_rename(args.old_path, args.new_path);
    });
    table.add_loop<LocalDelete>([](auto& c) {
        auto args = c.args();
        local_delete(args.path, args.is_dir);
    });
}

} // namespace brackwen
