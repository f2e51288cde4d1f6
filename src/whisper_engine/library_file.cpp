#include "whisper_engine/library_file.h"

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace voxtrel::whisper_engine {
namespace {

bool read_at(int fd, void* out, size_t size, uint64_t offset) {
    auto* bytes = static_cast<char*>(out);
    for (size_t got = 0; got < size;) {
        const ssize_t n = ::pread(fd, bytes + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// [offset, offset + length) inside a file of `size` bytes, without overflowing.
bool fits(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

support::Error cut_short(const std::string& part, uint64_t offset, uint64_t length, uint64_t size) {
    const std::string end = fits(offset, length, UINT64_MAX) ? std::to_string(offset + length) : "beyond 2^64";
    return support::err("cut short: the file has " + std::to_string(size) + " bytes; " + part + " takes bytes up to " +
                        end);
}

}  // namespace

support::Status check_library_file(const support::RegularFile& file) {
    const uint64_t size = file.size();
    Elf64_Ehdr header{};
    if (size < sizeof header) return cut_short("the ELF header", 0, sizeof header, size);
    if (!read_at(file.fd(), &header, sizeof header, 0))
        return support::err(std::string("unreadable: ") + std::strerror(errno));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return support::err("not an ELF file");
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
        return support::err("not a 64-bit little-endian ELF file");
    if (header.e_type != ET_DYN) return support::err("not a shared library");
    if (header.e_phentsize != sizeof(Elf64_Phdr)) return support::err("a bad ELF header: program header size");
    if (header.e_phnum == 0) return support::err("a bad ELF header: no program headers");

    const uint64_t table = uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
    if (!fits(header.e_phoff, table, size)) return cut_short("the program header table", header.e_phoff, table, size);
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!read_at(file.fd(), segments.data(), table, header.e_phoff))
        return support::err(std::string("unreadable: ") + std::strerror(errno));
    for (size_t i = 0; i < segments.size(); ++i) {
        const Elf64_Phdr& s = segments[i];
        // Every segment with file contents is mapped or read from the file: the loadable ones,
        // and the dynamic, note and property ones that lie inside them.
        if (s.p_filesz > 0 && !fits(s.p_offset, s.p_filesz, size))
            return cut_short("segment " + std::to_string(i) + (s.p_type == PT_LOAD ? " (loadable)" : ""), s.p_offset,
                             s.p_filesz, size);
    }
    // The loader does not read the section headers, but they come last: a file missing them lost
    // its end, whatever its segments say.
    if (header.e_shnum > 0) {
        if (header.e_shentsize != sizeof(Elf64_Shdr)) return support::err("a bad ELF header: section header size");
        const uint64_t sections = uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
        if (!fits(header.e_shoff, sections, size))
            return cut_short("the section header table", header.e_shoff, sections, size);
    }
    return {};
}

}  // namespace voxtrel::whisper_engine
