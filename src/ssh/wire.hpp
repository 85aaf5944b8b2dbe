#pragma once

// The SSH wire form (RFC 4251 section 5): big-endian integers and
// length-prefixed strings. Keys, certificates, the agent protocol and SFTP
// packets are all made of it.

#include "core/error.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brackwen::ssh {

inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Reads fields from a buffer it does not own; strings are views into it.
// A field cut short calls `cut_short`, which throws the error of the format
// being read (a damaged key file, a malformed SFTP reply, ...).
class WireReader {
public:
    using CutShort = void (*)();

    WireReader(std::span<const std::uint8_t> data, CutShort cut_short) : data_(data), cut_short_(cut_short) {}

    std::uint8_t u8() { return take(1)[0]; }
    std::uint32_t u32() { return load_be32(take(4).data()); }
    std::uint64_t u64() {
        std::uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    std::span<const std::uint8_t> string() {
        auto n = u32();
        return take(n);
    }
    std::string_view text() {
        auto s = string();
        return {reinterpret_cast<const char*>(s.data()), s.size()};
    }
    std::vector<std::uint8_t> bytes() {
        auto s = string();
        return {s.begin(), s.end()};
    }
    std::size_t position() const { return pos_; }
    bool done() const { return pos_ == data_.size(); }

private:
    std::span<const std::uint8_t> take(std::size_t n) {
        if (data_.size() - pos_ < n) {
            cut_short_();
            throw Error("SSH data cut short"); // only if `cut_short` forgot to throw
        }
        auto out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    std::span<const std::uint8_t> data_;
    CutShort cut_short_;
    std::size_t pos_ = 0;
};

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_string(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

inline void put_string(std::vector<std::uint8_t>& out, std::string_view s) {
    put_string(out, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

} // namespace brackwen::ssh
