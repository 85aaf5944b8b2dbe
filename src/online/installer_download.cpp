#include "online/installer_download.hpp"

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/openssl_handles.hpp"
#include "core/race.hpp"
#include "core/text.hpp"
#include "online/update_client.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace brackwen::online {
namespace {

constexpr std::size_t read_block = 32768;
constexpr std::size_t write_batch = 1 << 20;
constexpr auto progress_interval = std::chrono::milliseconds(120);
constexpr std::string_view fallback_name = "Olvam-update-setup.exe";
constexpr int max_name_tries = 100;

// Runs a blocking step on the file executor and resumes the caller on its
// own executor with the value or the exception.
template <class F>
auto on_pool(asio::any_io_executor ex, F f) {
    using R = std::invoke_result_t<F>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        [ex](auto handler, F f) {
            asio::post(ex, [handler = std::move(handler), f = std::move(f)]() mutable {
                std::exception_ptr error;
                R value{};
                try {
                    value = f();
                } catch (...) {
                    error = std::current_exception();
                }
                auto home = asio::get_associated_executor(handler);
                asio::dispatch(home, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                    handler(error, std::move(value));
                });
            });
        },
        asio::use_awaitable, std::move(f));
}

Error errno_error(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// Our staged file: created exclusively (a planted file or link at the name
// is never opened, let alone truncated), removed unless moved into place.
class StagedFile {
public:
    StagedFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!moved_) ::unlink(path_.c_str());
    }

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw errno_error("Writing the installer failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void finish() {
        if (::fdatasync(fd_) != 0) throw errno_error("Flushing the installer failed");
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw errno_error("Closing the installer failed");
    }
    // Moves to the first free name of `dir`/`name`, "name (1).ext" and on;
    // never replaces a file.
    std::filesystem::path move_into_place(const std::filesystem::path& dir, const std::string& name) {
        for (int n = 0; n < max_name_tries; ++n) {
            auto target = dir / numbered_name(name, n);
            if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
                moved_ = true;
                return target;
            }
            if (errno == EEXIST) continue;
            if (errno != EINVAL && errno != ENOSYS) throw errno_error("Cannot rename " + path_.string());
            // A file system without the flag: a hard link never replaces either.
            if (::link(path_.c_str(), target.c_str()) == 0) {
                moved_ = true;
                ::unlink(path_.c_str());
                return target;
            }
            if (errno == EEXIST) continue;
            throw errno_error("Cannot rename " + path_.string());
        }
        throw Error("No free name for the installer in " + dir.string());
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool moved_ = false;
};

std::unique_ptr<StagedFile> create_staged(const std::filesystem::path& dir, const std::string& name) {
    for (int n = 0; n < max_name_tries; ++n) {
        auto path = dir / (numbered_name(name, n) + ".part");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return std::make_unique<StagedFile>(path, fd);
        if (errno != EEXIST) throw errno_error(path.string());
    }
    throw Error("No free name for the installer in " + dir.string());
}

} // namespace

std::string sanitize_file_name(std::string_view text) {
    std::string out;
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
            out += c;
    return out;
}

std::string installer_file_name(std::string_view url) {
    url = url.substr(0, url.find('?'));
    auto slash = url.rfind('/');
    auto last = slash == std::string_view::npos ? url : url.substr(slash + 1);
    auto name = sanitize_file_name(last);
    if (name.empty() || name.front() == '.') return std::string(fallback_name);
    return name;
}

std::string numbered_name(std::string_view name, int n) {
    if (n == 0) return std::string(name);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name) + " (" + std::to_string(n) + ")";
    return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" + std::string(name.substr(dot));
}

bool sha256_hex_equal(std::string_view a, std::string_view b) {
    return equals_ascii_nocase(a, b);
}

asio::awaitable<std::string> download_installer(DownloadJob job) {
    auto response = co_await get_following_redirects(job.url, job.anchors_pem);
    if (response.status < 200 || response.status > 299)
        throw Error(format("Download server returned HTTP {}", response.status));
    auto total = net::content_length(response.headers);
    if (total && *total > max_installer_bytes) throw Error("Installer exceeds maximum size");
    if (net::is_chunked(response.headers))
        throw Error("Chunked installer download is not supported; serve static files with Content-Length");

    std::string name = installer_file_name(response.final_url);
    auto dir = job.directory;
    std::unique_ptr<StagedFile> staged;
    try {
        // Named first: g++ 12 corrupts a capturing lambda made inside a co_await expression.
        auto create = [dir, name] { return create_staged(dir, name); };
        staged = co_await on_pool(job.file_executor, std::move(create));
    } catch (const Error& e) {
        throw e.wrap("Unable to create installer file");
    }

    openssl::DigestContext digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 is not available");
    std::uint64_t count = 0;
    auto progress = [&](std::string stage, std::optional<std::uint32_t> percent) {
        if (job.progress) job.progress(UpdateProgress{count, total, percent, std::move(stage)});
    };
    StagedFile* file = staged.get();
    // Blocks are gathered into one write per MiB: a trip to the pool per
    // 32 KiB read cost a third of the rate.
    std::string pending;
    pending.reserve(write_batch);
    auto flush = [&]() -> asio::awaitable<void> {
        if (pending.empty()) co_return;
        std::string_view bytes = pending;
        auto write = [file, bytes] {
            file->write(bytes);
            return 0;
        };
        co_await on_pool(job.file_executor, std::move(write));
        pending.clear();
    };
    // Takes in body bytes; the block past the size limit is never written.
    auto take = [&](std::string_view bytes) -> asio::awaitable<void> {
        if (bytes.empty()) co_return;
        if (count + bytes.size() > max_installer_bytes) throw Error("Installer exceeded size limit");
        count += bytes.size();
        EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size());
        pending.append(bytes);
        if (pending.size() >= write_batch) co_await flush();
    };

    std::string_view prefix = response.body_prefix;
    // Exactly Content-Length bytes are the installer; a longer reply's rest is not.
    if (total && prefix.size() > *total) prefix = prefix.substr(0, static_cast<std::size_t>(*total));
    co_await take(prefix);
    auto last_progress = job.clock();
    std::vector<char> block(read_block);
    while (!total || count < *total) {
        std::size_t want = read_block;
        if (total) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *total - count));
        std::size_t n = co_await response.stream->read_some(std::span<char>(block.data(), want));
        if (n == 0) break;
        co_await take(std::string_view(block.data(), n));
        auto now = job.clock();
        if (now - last_progress >= progress_interval) {
            last_progress = now;
            std::optional<std::uint32_t> percent;
            if (total && *total != 0) percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(100, count * 100 / *total));
            progress("downloading", percent);
        }
    }
    response.stream->close();
    if (total && count < *total) throw Error(format("Installer download ended early: {} of {} bytes", count, *total));
    co_await flush();
    auto finish = [file] {
        file->finish();
        return 0;
    };
    co_await on_pool(job.file_executor, std::move(finish));

    if (job.expected_sha256) {
        auto expected = trim_unicode(*job.expected_sha256);
        if (!expected.empty()) {
            progress("verifying", 100);
            std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
            unsigned int md_len = 0;
            EVP_DigestFinal_ex(digest.get(), md.data(), &md_len);
            if (!sha256_hex_equal(hex_lower(std::span(md.data(), md_len)), expected))
                throw Error("SHA-256 verification failed for downloaded update");
        }
    }

    std::filesystem::path final_path;
    try {
        auto move = [file, dir, name] { return file->move_into_place(dir, name); };
        final_path = co_await on_pool(job.file_executor, std::move(move));
    } catch (const Error& e) {
        throw e.wrap("Failed to finalize downloaded installer");
    }
    staged.reset();
    progress("launching", 100);
    std::string path_text = lossy_utf8(final_path.string());
    if (job.launch) {
        try {
            auto launch = [launch = job.launch, p = final_path.string()] {
                launch(p);
                return 0;
            };
            co_await on_pool(job.file_executor, std::move(launch));
        } catch (const std::exception& e) {
            throw Error(e.what()).wrap("Failed to launch Windows installer");
        }
    }
    co_return path_text;
}

asio::awaitable<std::string> download_and_launch(DownloadJob job, std::chrono::milliseconds limit) {
    parse_update_url(job.url);
    if (job.progress) job.progress(UpdateProgress{0, std::nullopt, 0, "connecting"});
    auto done = co_await within(capture(download_installer(std::move(job))), limit);
    if (!done) throw Error("Timed out downloading update");
    co_return done->take();
}

} // namespace brackwen::online
