#pragma once

// The import slots of one loaded shared library: the entries of its global
// offset table through which its calls to functions of other objects go.
// Pointing a slot elsewhere changes that library's calls alone; every other
// caller in the process still reaches the C library's definition.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::ssh {

class LibraryImports {
public:
    // The shared library the program itself links (one of its own needed
    // libraries) whose name begins with `soname_prefix`, as the loader bound
    // it; none when the program links no such library. A library loaded
    // beside it under a like name (a preloaded one, say) is never taken.
    static std::optional<LibraryImports> linked(std::string_view soname_prefix);

    const std::string& soname() const { return soname_; }
    // Whether the library calls `name` through a slot of its own.
    bool imports(std::string_view name) const;
    // Where the library's slots for `name` lead now; null when it has none or
    // they lead to different places.
    void* bound(std::string_view name) const;
    // Points every slot of `name` at `to`; false when the library has none
    // or a slot could not be made writable.
    bool rebind(std::string_view name, void* to);

private:
    struct Slot {
        std::string name;
        void** at = nullptr;
    };
    std::string soname_;
    std::vector<Slot> slots_;
    // Made read-only by the loader once relocated.
    std::uintptr_t relro_begin_ = 0;
    std::uintptr_t relro_end_ = 0;
};

} // namespace brackwen::ssh
