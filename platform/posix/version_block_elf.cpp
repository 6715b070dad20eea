/*
 * Reads a version block from a named section of an ELF file and looks values up in it.
 * FindVersionSection checks the ELF headers against the file size and locates the section.
 * GetFileVersionInfoSize and GetFileVersionInfo each run it again, the first to report the size,
 * the second to copy the bytes into the caller's buffer. QueryTranslation and QueryVersionString
 * then search that buffer, which holds a magic prefix followed by NUL-terminated key and value
 * strings.
 */
#include "platform/version_block.h"

#include "platform/ascii.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace platform {
namespace {

// Where the version section lies in the file, found from the section headers.
struct SectionSpan {
    // Byte position and length within the file; when returned, the length is nonzero and fits in
    // 32 bits.
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// A failed seek or short read leaves the stream failed, so callers stop at the first false.
template <typename T>
bool ReadAt(std::ifstream& in, std::uint64_t offset, T& out)
{
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(&out), sizeof out);
    return static_cast<bool>(in);
}

// Only 64-bit little-endian ELF is produced here; anything else has no block.
std::optional<SectionSpan> FindVersionSection(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    // Every offset is checked against this size as "size > fileSize - offset", which cannot
    // overflow. Example: e_shoff 1000 with 10 headers of 64 bytes in a 1500-byte file gives 640 >
    // 500, so it is rejected.
    const auto fileSize = static_cast<std::uint64_t>(in.tellg());

    Elf64_Ehdr eh{};
    if (!ReadAt(in, 0, eh)) return std::nullopt;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;
    // Headers are read straight into Elf64_Shdr, so any other entry size is refused.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum)
        return std::nullopt;
    if (eh.e_shoff > fileSize || std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > fileSize - eh.e_shoff)
        return std::nullopt;

    auto header = [&](unsigned i, Elf64_Shdr& sh) {
        return ReadAt(in, eh.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr), sh);
    };
    Elf64_Shdr names{};
    if (!header(eh.e_shstrndx, names) || names.sh_offset > fileSize ||
        names.sh_size > fileSize - names.sh_offset)
        return std::nullopt;
    std::string strtab(names.sh_size, '\0');
    in.seekg(static_cast<std::streamoff>(names.sh_offset));
    in.read(strtab.data(), static_cast<std::streamsize>(strtab.size()));
    if (!in) return std::nullopt;

    const std::string_view wanted{kVersionSection};
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh{};
        if (!header(i, sh)) return std::nullopt;
        // A name offset past the table is skipped, and SHT_NOBITS sections have no bytes in the
        // file.
        if (sh.sh_name >= strtab.size() || sh.sh_type == SHT_NOBITS) continue;
        // The std::string's own terminator ends the name even if the table lacks a final NUL.
        const std::string_view name{strtab.c_str() + sh.sh_name};
        if (name != wanted) continue;
        if (sh.sh_offset > fileSize || sh.sh_size > fileSize - sh.sh_offset) return std::nullopt;
        // Only the first section with the wanted name is tried; the 32-bit limit matches
        // GetFileVersionInfoSize's return type.
        if (sh.sh_size == 0 || sh.sh_size > 0xFFFF'FFFFu) return std::nullopt;
        return SectionSpan{sh.sh_offset, sh.sh_size};
    }
    return std::nullopt;
}

// Resource paths compare like the platform's version API: case-insensitive,
// the leading backslash optional.
bool SameKey(std::string_view a, std::string_view b)
{
    if (!a.empty() && a.front() == '\\') a.remove_prefix(1);
    if (!b.empty() && b.front() == '\\') b.remove_prefix(1);
    return Equals_No_Case(a, b);
}

// Walks the key/value table; a block that ends before a terminator is cut
// off and yields what was complete.
std::optional<std::string_view> Lookup(std::span<const char> block, std::string_view key)
{
    const std::string_view all{block.data(), block.size()};
    if (!all.starts_with(kVersionMagic)) return std::nullopt;
    std::size_t pos = kVersionMagic.size();
    // Returns the text from pos up to the next NUL and moves past it; no NUL left means the block
    // was cut off.
    auto next = [&]() -> std::optional<std::string_view> {
        const std::size_t end = all.find('\0', pos);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view field = all.substr(pos, end - pos);
        pos = end + 1;
        return field;
    };
    while (true) {
        const auto k = next();
        // An empty key is the terminator. Example: magic, "k1\0v1\0\0" finds no match for "k2" and
        // ends at the empty key.
        if (!k || k->empty()) return std::nullopt;
        const auto v = next();
        if (!v) return std::nullopt;
        // The first matching key wins; later duplicates are never seen.
        if (SameKey(*k, key)) return v;
    }
}

std::optional<std::uint16_t> Hex16(std::string_view s)
{
    // Exactly four hex digits in either case, so the value cannot exceed 0xFFFF; "0409" gives
    // 1033.
    if (s.size() != 4) return std::nullopt;
    std::uint16_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = static_cast<std::uint16_t>(v * 16 + d);
    }
    return v;
}

}  // namespace

std::uint32_t GetFileVersionInfoSize(const std::string& path)
{
    const auto span = FindVersionSection(path);
    return span ? static_cast<std::uint32_t>(span->size) : 0;
}

bool GetFileVersionInfo(const std::string& path, std::span<char> buffer)
{
    const auto span = FindVersionSection(path);
    if (!span || span->size > buffer.size()) return false;
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(span->offset));
    in.read(buffer.data(), static_cast<std::streamsize>(span->size));
    return static_cast<bool>(in);
}

std::optional<Translation> QueryTranslation(std::span<const char> block)
{
    const auto v = Lookup(block, "\\VarFileInfo\\Translation");
    // Language then code page as eight hex digits: "040904B0" gives 0x0409 and 0x04B0.
    if (!v || v->size() != 8) return std::nullopt;
    const auto lang = Hex16(v->substr(0, 4));
    const auto cp = Hex16(v->substr(4, 4));
    if (!lang || !cp) return std::nullopt;
    return Translation{*lang, *cp};
}

std::optional<std::string> QueryVersionString(std::span<const char> block, std::string_view subBlock)
{
    const auto v = Lookup(block, subBlock);
    if (!v) return std::nullopt;
    return std::string{*v};
}

std::string OwnExecutablePath()
{
    std::string buf(4096, '\0');
    // readlink writes no terminator; resizing to n gives the exact path, and any failure yields an
    // empty string.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

}  // namespace platform
