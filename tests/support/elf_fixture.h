#pragma once
// Writes a minimal 64-bit ELF file with one named section, so that the
// version-block reader can be tested on files the test controls.

#include <elf.h>

#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace testsupport {

inline void WriteElfWithSection(const std::string& path, std::string_view sectionName,
                                std::string_view contents)
{
    // Layout: ELF header | contents | section names | section headers.
    std::string names{"\0.shstrtab\0", 11};
    const auto nameOffset = static_cast<Elf64_Word>(names.size());
    names.append(sectionName).push_back('\0');

    const std::uint64_t dataOff = sizeof(Elf64_Ehdr);
    const std::uint64_t namesOff = dataOff + contents.size();
    const std::uint64_t shOff = namesOff + names.size();

    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shoff = shOff;
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = 3;
    eh.e_shstrndx = 1;

    Elf64_Shdr sh[3]{};
    sh[1].sh_name = 1;
    sh[1].sh_type = SHT_STRTAB;
    sh[1].sh_offset = namesOff;
    sh[1].sh_size = names.size();
    sh[2].sh_name = nameOffset;
    sh[2].sh_type = SHT_PROGBITS;
    sh[2].sh_offset = dataOff;
    sh[2].sh_size = contents.size();

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&eh), sizeof eh);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.write(names.data(), static_cast<std::streamsize>(names.size()));
    out.write(reinterpret_cast<const char*>(sh), sizeof sh);
}

// A version block in the embedded layout: magic, key/value pairs, terminator.
inline std::string VersionBlock(std::initializer_list<std::pair<std::string_view, std::string_view>> entries)
{
    std::string b{"ORVVER1\0", 8};
    for (const auto& [k, v] : entries) {
        b.append(k).push_back('\0');
        b.append(v).push_back('\0');
    }
    b.push_back('\0');
    return b;
}

}  // namespace testsupport
