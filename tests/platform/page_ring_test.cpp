#include "platform/page_ring.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace brackwen::shell {
namespace {

std::vector<std::uint8_t> piece(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// The web process's view: the ring mapped through the read-only descriptor.
struct Reader {
    explicit Reader(const PageRing& ring) : fd(ring.read_only_fd()), size(ring.size()) {
        void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
        EXPECT_NE(m, MAP_FAILED) << std::strerror(errno);
        memory = static_cast<const std::uint8_t*>(m);
    }
    ~Reader() { ::munmap(const_cast<std::uint8_t*>(memory), size); }
    std::vector<std::uint8_t> at(std::size_t offset, std::size_t n) const {
        return {memory + offset, memory + offset + n};
    }
    UniqueFd fd;
    std::size_t size;
    const std::uint8_t* memory = nullptr;
};

TEST(PageRing, PlacesWholePiecesAndReusesSpaceFromTheOldest) {
    // Ring of 100: each step places (size → expected offset, or none) or releases the piece at an offset.
    struct Step {
        char op; // 'p' place, 'r' release
        std::size_t value;
        std::optional<std::size_t> expect = std::nullopt;
    };
    std::vector<Step> steps = {
        {'p', 40, 0},  {'p', 40, 40}, {'p', 30},     // no room at the end, none at the start
        {'r', 40},                                   // a younger piece freed first frees nothing yet
        {'p', 30},     {'r', 0},                     // now both are free: empty ring
        {'p', 30, 0},  {'p', 50, 30}, {'r', 0},      // [30,80) out
        {'p', 25, 0},                                // the end has 20: wraps to the start
        {'p', 5, 25},  {'p', 1},                     // wrapped: only [25,30) lay between newest and oldest
        {'r', 30},     {'p', 70, 30},                // oldest gone: [0,30) out, the end fits 70 exactly
        {'p', 101},                                  // larger than the ring
        {'r', 0},      {'r', 25},     {'r', 30},     // all back, in order
        {'p', 100, 0},                               // empty again: the whole ring
    };
    PageRing ring(100);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        if (s.op == 'r') {
            ring.release(s.value);
            continue;
        }
        auto bytes = piece(s.value, static_cast<std::uint8_t>(i));
        EXPECT_EQ(ring.place(bytes), s.expect) << "step " << i;
    }
    EXPECT_EQ(ring.pieces_out(), 1u);
}

TEST(PageRing, PiecesOutKeepTheirBytesWhateverOrderTheyAreTaken) {
    // Random sizes and random order of release: every piece still out reads
    // back as placed, through the reader's mapping.
    PageRing ring(64 * 1024);
    Reader reader(ring);
    std::mt19937 random(7);
    std::map<std::size_t, std::vector<std::uint8_t>> out;
    std::size_t placed_bytes = 0, refused = 0;
    for (int round = 0; round < 20000; ++round) {
        if (!out.empty() && random() % 3 == 0) {
            auto it = std::next(out.begin(), static_cast<long>(random() % out.size()));
            ring.release(it->first);
            out.erase(it);
            continue;
        }
        auto bytes = piece(1 + random() % 9000, static_cast<std::uint8_t>(round));
        auto at = ring.place(bytes);
        if (!at) {
            ++refused;
            continue;
        }
        placed_bytes += bytes.size();
        ASSERT_LE(*at + bytes.size(), ring.size());
        for (const auto& [start, held] : out)
            ASSERT_TRUE(*at + bytes.size() <= start || start + held.size() <= *at) << "overlaps the piece at " << start;
        out.emplace(*at, std::move(bytes));
        if (round % 97 == 0) {
            for (const auto& [start, held] : out) ASSERT_EQ(reader.at(start, held.size()), held) << "at " << start;
        }
    }
    EXPECT_GT(placed_bytes, 100 * ring.size()); // the space went round many times
    EXPECT_GT(refused, 0u);
    for (const auto& [start, held] : out) ASSERT_EQ(reader.at(start, held.size()), held);
}

TEST(PageRing, TheReadersDescriptorCanNeitherWriteNorResize) {
    PageRing ring(4096);
    auto fd = ring.read_only_fd();
    errno = 0;
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0), MAP_FAILED);
    EXPECT_EQ(errno, EACCES);
    EXPECT_NE(::ftruncate(fd.get(), 0), 0);
    EXPECT_NE(::write(fd.get(), "x", 1), 1);
    auto bytes = piece(10, 1);
    ASSERT_EQ(ring.place(bytes), std::optional<std::size_t>(0));
    Reader reader(ring);
    EXPECT_EQ(reader.at(0, 10), bytes);
}

} // namespace
} // namespace brackwen::shell
