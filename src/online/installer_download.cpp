#include "online/installer_download.hpp"

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/local_file.hpp"
#include "core/openssl_handles.hpp"
#include "core/race.hpp"
#include "core/run_on.hpp"
#include "core/signal.hpp"
#include "core/text.hpp"
#include "online/update_client.hpp"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace brackwen::online {
namespace {

constexpr std::size_t read_block = 32768;
constexpr std::size_t write_batch = 1 << 20;
constexpr auto progress_interval = std::chrono::milliseconds(120);
constexpr std::string_view fallback_name = "Olvam-update-setup.exe";
constexpr int max_name_tries = 100;

// One message, "what: the system's text".
Error step_failed(std::string_view what, int error) { return Error(std::string(what) + ": " + std::strerror(error)); }

// The installer's texts for its StagedFile's steps.
void write_installer(StagedFile& file, std::string_view bytes) {
    if (int e = file.append(bytes)) throw step_failed("Writing the installer failed", e);
}

void finish_installer(StagedFile& file) {
    if (int e = file.sync()) throw step_failed("Flushing the installer failed", e);
    if (int e = file.close()) throw step_failed("Closing the installer failed", e);
}

// Moves it to the first free name of `dir`/`name`, "name (1).ext" and on;
// never replaces a file.
std::filesystem::path move_into_place(StagedFile& file, const std::filesystem::path& dir, const std::string& name) {
    for (int n = 0; n < max_name_tries; ++n) {
        auto target = dir / numbered_name(name, n);
        int e = file.put_in_place_new(target);
        if (e == 0) return target;
        if (e != EEXIST) throw step_failed("Cannot rename " + file.path().string(), e);
    }
    throw Error("No free name for the installer in " + dir.string());
}

// The body is hashed and written behind the reads: batches go in order to
// the file pool, up to `batches_ahead` at once, hashed on one strand and
// written on another, while the next ones are read. Read alone, the body
// comes as fast as curl takes it in; the reads no longer wait for each
// write or for the digest.
template <class File>
class WriteBehind {
public:
    WriteBehind(File& file, EVP_MD_CTX* digest, const asio::any_io_executor& pool,
                const asio::any_io_executor& home)
        : file_(&file), digest_(digest), hasher_(asio::make_strand(pool)), writer_(asio::make_strand(pool)),
          done_(std::make_shared<Done>(home)) {
        pending_.reserve(write_batch);
    }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    asio::awaitable<void> take(std::string_view bytes) {
        while (!bytes.empty()) {
            auto part = bytes.substr(0, write_batch - pending_.size());
            pending_.append(part);
            bytes.remove_prefix(part.size());
            if (pending_.size() == write_batch) {
                auto handed = hand_off();
                co_await std::move(handed);
            }
        }
    }
    // Hands off the rest and waits for every batch; the first failure is thrown.
    asio::awaitable<void> finish() {
        if (!pending_.empty()) {
            auto handed = hand_off();
            co_await std::move(handed);
        }
        while (in_flight_ > 0) {
            auto landed = land();
            co_await std::move(landed);
        }
    }
    // Waits for every batch handed off, whatever became of it.
    asio::awaitable<void> drain() {
        failed_ = nullptr;
        while (in_flight_ > 0) {
            try {
                auto landed = land();
                co_await std::move(landed);
            } catch (...) {
            }
        }
    }

private:
    static constexpr std::size_t batches_ahead = 4;
    // A batch's end: its failure, if any, and its buffer back for reuse.
    struct Landed {
        std::exception_ptr error;
        std::string buffer;
    };
    using Done = Mailbox<Landed>;
    struct Batch {
        Batch(std::string b, std::shared_ptr<Done> d) : bytes(std::move(b)), done(std::move(d)) {}
        std::string bytes;
        std::shared_ptr<Done> done;
        std::exception_ptr error; // the write's, seen by whichever side lands last
        std::atomic<int> left{2};
        void landed() {
            if (left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
            bytes.clear();
            done->put(Landed{error, std::move(bytes)});
        }
    };

    asio::awaitable<void> hand_off() {
        if (in_flight_ == batches_ahead) {
            auto landed = land();
            co_await std::move(landed);
        }
        std::string batch = std::move(pending_);
        pending_ = spare_.empty() ? std::string() : std::move(spare_.back());
        if (!spare_.empty()) spare_.pop_back();
        pending_.clear();
        pending_.reserve(write_batch);
        ++in_flight_;
        // Hashed on one strand and written on another, at once: either alone
        // was slower than the reads. The batch comes back once both are done.
        auto shared = std::make_shared<Batch>(std::move(batch), done_);
        asio::post(hasher_, [digest = digest_, shared] {
            EVP_DigestUpdate(digest, shared->bytes.data(), shared->bytes.size());
            shared->landed();
        });
        asio::post(writer_, [file = file_, broken = broken_, shared] {
            // After a failed write the file is dropped: nothing more goes in.
            if (!*broken) {
                try {
                    write_installer(*file, shared->bytes);
                } catch (...) {
                    shared->error = std::current_exception();
                    *broken = true;
                }
            }
            shared->landed();
        });
    }
    asio::awaitable<void> land() {
        auto taking = done_->take();
        auto landed = co_await std::move(taking);
        --in_flight_;
        if (!landed.error && !failed_) spare_.push_back(std::move(landed.buffer));
        if (landed.error && !failed_) failed_ = landed.error;
        if (failed_) std::rethrow_exception(failed_);
    }

    File* file_;
    EVP_MD_CTX* digest_;
    asio::strand<asio::any_io_executor> hasher_;
    asio::strand<asio::any_io_executor> writer_;
    std::shared_ptr<Done> done_;
    std::shared_ptr<bool> broken_ = std::make_shared<bool>(false); // on the writer's strand only
    std::string pending_;
    std::vector<std::string> spare_;
    std::size_t in_flight_ = 0;
    std::exception_ptr failed_;
};

// Created exclusively: a planted file or link at the name is never opened,
// let alone truncated. Shared with each step on the pool, which goes on
// after a time limit has stopped our wait for it.
std::shared_ptr<StagedFile> create_staged(const std::filesystem::path& dir, const std::string& name) {
    auto staged = std::make_shared<StagedFile>();
    if (int e = staged->open(dir / name, 0644)) throw step_failed((dir / name).string(), e);
    return staged;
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
    std::shared_ptr<StagedFile> staged;
    try {
        // Named first (see core/race.hpp).
        auto create = [dir, name] { return create_staged(dir, name); };
        auto creating = run_on<std::shared_ptr<StagedFile>>(job.file_executor, std::move(create));
        staged = (co_await std::move(creating)).take();
    } catch (const Error& e) {
        throw e.wrap("Unable to create installer file");
    }

    openssl::DigestContext digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 is not available");
    std::uint64_t count = 0;
    auto progress = [&](std::string stage, std::optional<std::uint32_t> percent) {
        if (job.progress) job.progress(UpdateProgress{count, total, percent, std::move(stage)});
    };
    auto home = co_await asio::this_coro::executor;
    WriteBehind behind(*staged, digest.get(), job.file_executor, home);
    // Takes in body bytes; the block past the size limit is never written.
    auto take = [&](std::string_view bytes) -> asio::awaitable<void> {
        if (bytes.empty()) co_return;
        if (count + bytes.size() > max_installer_bytes) throw Error("Installer exceeded size limit");
        count += bytes.size();
        auto taken = behind.take(bytes);
        co_await std::move(taken);
    };

    std::exception_ptr failed;
    try {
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
                if (total && *total != 0)
                    percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(100, count * 100 / *total));
                progress("downloading", percent);
            }
        }
        response.stream->close();
        if (total && count < *total) throw Error(format("Installer download ended early: {} of {} bytes", count, *total));
        auto written = behind.finish();
        co_await std::move(written);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // The pool may still be writing to the staged file: it goes only once
        // that is over, even when the time limit cancels us (so no wait here
        // may be cut short).
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        auto drained = behind.drain();
        co_await std::move(drained);
        std::rethrow_exception(failed);
    }
    auto finish = [staged] { finish_installer(*staged); };
    auto finishing = run_on<Done>(job.file_executor, std::move(finish));
    (co_await std::move(finishing)).take();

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
        auto move = [staged, dir, name] { return move_into_place(*staged, dir, name); };
        auto moving = run_on<std::filesystem::path>(job.file_executor, std::move(move));
        final_path = (co_await std::move(moving)).take();
    } catch (const Error& e) {
        throw e.wrap("Failed to finalize downloaded installer");
    }
    staged.reset();
    progress("launching", 100);
    std::string path_text = lossy_utf8(final_path.string());
    if (job.launch) {
        try {
            auto launch = [launch = job.launch, p = final_path.string()] { launch(p); };
            auto launching = run_on<Done>(job.file_executor, std::move(launch));
            (co_await std::move(launching)).take();
        } catch (const std::exception& e) {
            throw Error(e.what()).wrap("Failed to open the downloaded installer");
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
