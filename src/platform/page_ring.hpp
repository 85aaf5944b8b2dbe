#pragma once

// Terminal output on its way to the page's web process, in memory both
// processes map. A batch message then names where its bytes lie instead of
// carrying them: a message that large would cross as a fresh shared-memory
// file per batch (made, faulted in and copied on both sides), where the ring's
// pages are made once and reused.
//
// The web process gets a read-only descriptor: it can read what is placed
// here and nothing else, neither write nor resize the memory under us.
//
// Pieces are placed whole (never split at the end) and given back in any
// order; space is reused from the oldest piece still out.

#include "core/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

namespace brackwen::shell {

class PageRing {
public:
    // Throws Error when the memory cannot be made.
    explicit PageRing(std::size_t size);
    ~PageRing();
    PageRing(const PageRing&) = delete;
    PageRing& operator=(const PageRing&) = delete;

    std::size_t size() const { return size_; }

    // A new descriptor of the memory that allows reading only.
    UniqueFd read_only_fd() const;

    // Copies `bytes` in and returns where they start, or nothing while the
    // pieces still out leave no room for them whole.
    std::optional<std::size_t> place(std::span<const std::uint8_t> bytes);

    // The piece placed at `offset` was taken; its space is free once every
    // piece placed before it is free too.
    void release(std::size_t offset);

    std::size_t pieces_out() const { return live_.size(); }

private:
    struct Piece {
        std::size_t start = 0;
        std::size_t end = 0;
        bool released = false;
    };
    std::optional<std::size_t> room_for(std::size_t n) const;

    std::size_t size_ = 0;
    UniqueFd fd_;
    std::uint8_t* memory_ = nullptr;
    std::deque<Piece> live_; // in the order placed
};

} // namespace brackwen::shell
