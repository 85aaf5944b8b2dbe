#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen {

// A 128-bit UUID value; text forms differ, the value is what compares.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random_v4();
    // Accepts 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in
    // braces or after "urn:uuid:"; hex digits in either case.
    static std::optional<Uuid> parse(std::string_view text);

    [[nodiscard]] std::string to_string() const; // lower-case hyphenated
    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// A new random version 4 id in lower-case hyphenated text.
std::string new_uuid_text();

// Fills `out` from the operating system's secure random source; throws Error on failure.
void secure_random(std::uint8_t* out, std::size_t len);

} // namespace brackwen
