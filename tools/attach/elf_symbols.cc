// elf_symbols.cc - the firmware's symbols and writable RAM range, read through libelf.
#include "attach/elf_symbols.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

bool LoadElfImage(const std::string &path, ElfImage *image, std::string *error) {
    *image = ElfImage{};
    if (elf_version(EV_CURRENT) == EV_NONE) {
        *error = "libelf is too old";
        return false;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
        *error = path + ": not an ELF file";
        if (elf) elf_end(elf);
        close(fd);
        return false;
    }
    ElfImage out;
    uint64_t low = UINT64_MAX, high = 0;
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr) continue;
        if ((sh.sh_flags & SHF_ALLOC) && (sh.sh_flags & SHF_WRITE) && sh.sh_size > 0 &&
            sh.sh_addr + sh.sh_size <= 0x100000000ull) {
            if (sh.sh_addr < low) low = sh.sh_addr;
            if (sh.sh_addr + sh.sh_size > high) high = sh.sh_addr + sh.sh_size;
        }
        if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (data == nullptr) continue;
        size_t count = sh.sh_size / sh.sh_entsize;
        for (size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (gelf_getsym(data, (int)i, &sym) == nullptr || sym.st_shndx == SHN_UNDEF) continue;
            int type = GELF_ST_TYPE(sym.st_info);
            if (type != STT_OBJECT && type != STT_FUNC && type != STT_NOTYPE) continue;
            if (sym.st_value > 0xFFFFFFFFull) continue;
            const char *name = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (name == nullptr || name[0] == 0) continue;
            // A global wins over a local of the same name.
            bool global = GELF_ST_BIND(sym.st_info) != STB_LOCAL;
            if (global || out.symbols.find(name) == out.symbols.end()) out.symbols[name] = (uint32_t)sym.st_value;
        }
    }
    elf_end(elf);
    close(fd);
    if (high > low) {
        out.ramStart = (uint32_t)low;
        out.ramLength = (uint32_t)(high - low);
    }
    out.loaded = true;
    *image = std::move(out);
    return true;
}

bool ResolveAddress(const std::string &text, const ElfImage &image, uint32_t *address, std::string *error) {
    if (text.empty()) {
        *error = "empty address";
        return false;
    }
    char *end = nullptr;
    errno = 0;
    if (text[0] >= '0' && text[0] <= '9') {
        unsigned long long v = std::strtoull(text.c_str(), &end, 0);
        if (errno == 0 && *end == 0 && v <= 0xFFFFFFFFull) {
            *address = (uint32_t)v;
            return true;
        }
        *error = "not an address: " + text;
        return false;
    }
    size_t sign = text.find_first_of("+-");
    std::string name = text.substr(0, sign);
    auto it = image.symbols.find(name);
    if (it == image.symbols.end()) {
        *error = image.loaded ? "no symbol " + name + " in the ELF file" : "a symbol (" + name + ") needs --elf";
        return false;
    }
    uint64_t value = it->second;
    if (sign != std::string::npos) {
        std::string off = text.substr(sign + 1);
        unsigned long long v = off.empty() ? ULLONG_MAX : std::strtoull(off.c_str(), &end, 0);
        if (off.empty() || errno != 0 || *end != 0 || v > 0xFFFFFFFFull) {
            *error = "bad offset in " + text;
            return false;
        }
        if (text[sign] == '+') value += v;
        else if (v <= value) value -= v;
        else value = UINT64_MAX;
    }
    if (value > 0xFFFFFFFFull) {
        *error = text + " lies outside the 32-bit address space";
        return false;
    }
    *address = (uint32_t)value;
    return true;
}
