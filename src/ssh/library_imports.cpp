/*
 * Finds, by name prefix, a shared library the program itself lists as needed, and collects its
 * import slots so that calls from that library alone can be redirected. An import slot is the
 * target of a RELA or PLT relocation for an undefined, named symbol with a zero addend. linked
 * first asks the loader which object answers to the needed name. It then walks every loaded object
 * and reads symbols, relocations, SONAME and the RELRO range only from the object whose dynamic
 * section is that one. bound and rebind read and write slots atomically, and rebind opens a RELRO
 * page only for the duration of the store.
 */
#include "ssh/library_imports.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace brackwen::ssh {
namespace {

#if defined(__x86_64__)
// Relocation kinds whose target is one pointer holding a symbol's address: PLT jump slot, GOT
// entry and absolute 64-bit.
constexpr unsigned slot_types[] = {R_X86_64_JUMP_SLOT, R_X86_64_GLOB_DAT, R_X86_64_64};
#elif defined(__aarch64__)
constexpr unsigned slot_types[] = {R_AARCH64_JUMP_SLOT, R_AARCH64_GLOB_DAT, R_AARCH64_ABS64};
#else
#error "import slots are read for x86_64 and aarch64 only"
#endif

bool is_slot_type(unsigned type) {
    for (unsigned t : slot_types)
        if (t == type) return true;
    return false;
}

// The loaded object the loader bound to the program's needed library whose
// name begins with `prefix`: its dynamic section (null when none), with that
// name in `needed`.
const ElfW(Dyn)* needed_by_program(std::string_view prefix, std::string& needed) {
    // A handle to the program itself; its link map gives the program's own dynamic section and
    // load address.
    void* self = ::dlopen(nullptr, RTLD_LAZY);
    link_map* program = nullptr;
    if (!self || ::dlinfo(self, RTLD_DI_LINKMAP, &program) != 0 || !program) {
        if (self) ::dlclose(self);
        return nullptr;
    }
    const ElfW(Addr) base = program->l_addr;
    // Values below the load address are still offsets and get the base added. A non-PIE program
    // has base 0, so its values are used as they stand.
    auto address = [base](ElfW(Addr) value) { return value < base ? base + value : value; };
    ElfW(Addr) strtab = 0;
    for (const ElfW(Dyn)* d = program->l_ld; d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_STRTAB) strtab = address(d->d_un.d_ptr);
    const ElfW(Dyn)* found = nullptr;
    for (const ElfW(Dyn)* d = program->l_ld; strtab && !found && d->d_tag != DT_NULL; ++d) {
        if (d->d_tag != DT_NEEDED) continue;
        const char* name = reinterpret_cast<const char*>(strtab) + d->d_un.d_val;
        if (!std::string_view(name).starts_with(prefix)) continue;
        // The loader's own answer to the name: the object it bound the program to.
        void* library = ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
        link_map* map = nullptr;
        if (library && ::dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map) {
            // The object is identified by the address of its dynamic section, which visit compares
            // against.
            found = map->l_ld;
            needed = name;
        }
        // Drops the reference that the no-load open took.
        if (library) ::dlclose(library);
    }
    ::dlclose(self);
    return found;
}

// Input is the dynamic section to find. Outputs are the SONAME, the named slots, the RELRO page
// range, and whether the object was found.
struct Search {
    const ElfW(Dyn)* dynamic = nullptr;
    std::string soname;
    std::vector<std::pair<std::string, void**>> slots;
    std::uintptr_t relro_begin = 0;
    std::uintptr_t relro_end = 0;
    bool matched = false;
};

int visit(dl_phdr_info* info, std::size_t, void* data) {
    auto& search = *static_cast<Search*>(data);
    const ElfW(Addr) base = info->dlpi_addr;
    const ElfW(Dyn)* dynamic = nullptr;
    const ElfW(Phdr)* relro = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + info->dlpi_phdr[i].p_vaddr);
        else if (info->dlpi_phdr[i].p_type == PT_GNU_RELRO)
            relro = &info->dlpi_phdr[i];
    }
    // Returning 0 moves on to the next object; returning 1 ends the walk.
    if (!dynamic || dynamic != search.dynamic) return 0;
    // The loader relocates most addresses of the dynamic section in place; a
    // value below the load address is still an offset.
    auto address = [base](ElfW(Addr) value) { return value < base ? base + value : value; };
    ElfW(Addr) strtab = 0, symtab = 0, rela = 0, jmprel = 0;
    std::size_t rela_size = 0, jmprel_size = 0, soname = 0;
    bool has_soname = false, plt_rela = true;
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_STRTAB: strtab = address(d->d_un.d_ptr); break;
        case DT_SYMTAB: symtab = address(d->d_un.d_ptr); break;
        case DT_RELA: rela = address(d->d_un.d_ptr); break;
        case DT_RELASZ: rela_size = d->d_un.d_val; break;
        case DT_JMPREL: jmprel = address(d->d_un.d_ptr); break;
        case DT_PLTRELSZ: jmprel_size = d->d_un.d_val; break;
        // Only RELA-format PLT tables are read, because entries are read as ElfW(Rela).
        case DT_PLTREL: plt_rela = d->d_un.d_val == DT_RELA; break;
        case DT_SONAME: soname = d->d_un.d_val; has_soname = true; break;
        default: break;
        }
    }
    // Without symbol or string tables the walk ends with matched still false, and linked returns
    // none.
    if (!strtab || !symtab) return 1;
    const char* strings = reinterpret_cast<const char*>(strtab);
    search.matched = true;
    // The object's own SONAME replaces the needed name when it has one.
    if (has_soname) search.soname = strings + soname;
    const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(symtab);
    auto take = [&](ElfW(Addr) table, std::size_t size) {
        const auto* entries = reinterpret_cast<const ElfW(Rela)*>(table);
        for (std::size_t i = 0; i < size / sizeof(ElfW(Rela)); ++i) {
            const ElfW(Rela)& r = entries[i];
            // A nonzero addend means the slot holds the symbol's address plus an offset, so it is
            // not a plain pointer to the function.
            if (!is_slot_type(ELF64_R_TYPE(r.r_info)) || r.r_addend != 0) continue;
            const ElfW(Sym)& symbol = symbols[ELF64_R_SYM(r.r_info)];
            // Symbols the library defines itself are skipped. One name can yield several slots,
            // such as both a jump slot and a GOT entry.
            if (symbol.st_shndx != SHN_UNDEF || symbol.st_name == 0) continue;
            search.slots.emplace_back(strings + symbol.st_name, reinterpret_cast<void**>(base + r.r_offset));
        }
    };
    if (rela) take(rela, rela_size);
    if (jmprel && plt_rela) take(jmprel, jmprel_size);
    if (relro) {
        const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        // The loader protects whole pages: a last partial page stays writable.
        search.relro_begin = (base + relro->p_vaddr) & ~(page - 1);
        // Both ends are rounded down. For example, with 4096-byte pages, RELRO at 0x1000 of size
        // 0x1800 gives 0x1000 to 0x2000, and a slot at 0x2400 is treated as already writable.
        search.relro_end = (base + relro->p_vaddr + relro->p_memsz) & ~(page - 1);
    }
    return 1;
}

} // namespace

std::optional<LibraryImports> LibraryImports::linked(std::string_view soname_prefix) {
    Search search;
    search.dynamic = needed_by_program(soname_prefix, search.soname);
    if (!search.dynamic) return std::nullopt;
    ::dl_iterate_phdr(visit, &search);
    if (!search.matched) return std::nullopt;
    std::optional<LibraryImports> found(std::in_place);
    found->soname_ = std::move(search.soname);
    for (auto& [name, at] : search.slots) found->slots_.push_back({std::move(name), at});
    found->relro_begin_ = search.relro_begin;
    found->relro_end_ = search.relro_end;
    return found;
}

bool LibraryImports::imports(std::string_view name) const {
    for (const auto& slot : slots_)
        if (slot.name == name) return true;
    return false;
}

// Every slot of the name must agree. A jump slot and a GOT entry pointing to different places
// yield null.
void* LibraryImports::bound(std::string_view name) const {
    void* to = nullptr;
    for (const auto& slot : slots_) {
        if (slot.name != name) continue;
        void* here = __atomic_load_n(slot.at, __ATOMIC_ACQUIRE);
        if (to && here != to) return nullptr;
        to = here;
    }
    return to;
}

bool LibraryImports::rebind(std::string_view name, void* to) {
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    bool any = false;
    for (const auto& slot : slots_) {
        if (slot.name != name) continue;
        auto where = reinterpret_cast<std::uintptr_t>(slot.at);
        void* start = reinterpret_cast<void*>(where & ~(page - 1));
        bool sealed = where >= relro_begin_ && where < relro_end_;
        // Only the page holding the slot is opened. A failure returns at once, and slots already
        // stored keep the new target.
        if (sealed && ::mprotect(start, page, PROT_READ | PROT_WRITE) != 0) return false;
        // Other threads may be calling through the slot: one whole store.
        __atomic_store_n(slot.at, to, __ATOMIC_RELEASE);
        // The page is sealed again right after the store; the result of this call is not checked.
        if (sealed) ::mprotect(start, page, PROT_READ);
        any = true;
    }
    return any;
}

} // namespace brackwen::ssh
