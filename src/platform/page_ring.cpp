#include "platform/page_ring.hpp"

#include "core/error.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace brackwen::shell {

namespace {

Error system_error(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

} // namespace

PageRing::PageRing(std::size_t size) : size_(size) {
    if (size == 0) throw Error("The page ring needs a size");
    fd_.reset(::memfd_create("brackwen-page-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd_) throw system_error("Creating the page ring");
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) throw system_error("Sizing the page ring");
    // Whoever holds a descriptor of it, its size stays what we map.
    if (::fcntl(fd_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        throw system_error("Sealing the page ring");
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
    if (memory == MAP_FAILED) throw system_error("Mapping the page ring");
    memory_ = static_cast<std::uint8_t*>(memory);
}

PageRing::~PageRing() {
    if (memory_) ::munmap(memory_, size_);
}

UniqueFd PageRing::read_only_fd() const {
    // Opened anew through /proc: a duplicate would share our read-write access.
    auto path = "/proc/self/fd/" + std::to_string(fd_.get());
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw system_error("Opening the page ring to read");
    return fd;
}

std::optional<std::size_t> PageRing::room_for(std::size_t n) const {
    if (n == 0 || n > size_) return std::nullopt;
    if (live_.empty()) return 0;
    std::size_t oldest = live_.front().start;
    std::size_t next = live_.back().end;
    if (live_.back().start >= oldest) {
        // Everything out lies in [oldest, next): free at the end, then at the start.
        if (size_ - next >= n) return next;
        if (oldest >= n) return 0;
        return std::nullopt;
    }
    // Wrapped: the only free space lies between the newest and the oldest.
    if (oldest - next >= n) return next;
    return std::nullopt;
}

std::optional<std::size_t> PageRing::place(std::span<const std::uint8_t> bytes) {
    auto at = room_for(bytes.size());
    if (!at) return std::nullopt;
    std::memcpy(memory_ + *at, bytes.data(), bytes.size());
    live_.push_back({*at, *at + bytes.size(), false});
    return at;
}

void PageRing::release(std::size_t offset) {
    auto it = std::find_if(live_.begin(), live_.end(), [&](const Piece& p) { return p.start == offset && !p.released; });
    if (it == live_.end()) return;
    it->released = true;
    while (!live_.empty() && live_.front().released) live_.pop_front();
}

} // namespace brackwen::shell
