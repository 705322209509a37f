// elf_symbols.h - the firmware's symbols and writable RAM range, read through libelf.
#ifndef KOBU_TOOLS_ATTACH_ELF_SYMBOLS_H
#define KOBU_TOOLS_ATTACH_ELF_SYMBOLS_H

#include <cstdint>
#include <map>
#include <string>

struct ElfImage {
    bool loaded = false;
    std::map<std::string, uint32_t> symbols;  // defined data and function symbols
    uint32_t ramStart = 0, ramLength = 0;     // span of the allocated writable sections; 0 when none
};

// Reads the symbol table and the writable sections of a 32-bit or 64-bit ELF
// file (addresses beyond 32 bits are skipped). False with *error set when the
// file cannot be opened or is not ELF; *image is then left unloaded.
bool LoadElfImage(const std::string &path, ElfImage *image, std::string *error);

// Turns an address expression into a number: a number (0x.. or decimal), or
// SYMBOL[+OFFSET] / SYMBOL[-OFFSET] from the image. False with *error set
// when it is neither; *address is unchanged then.
bool ResolveAddress(const std::string &text, const ElfImage &image, uint32_t *address, std::string *error);

#endif
