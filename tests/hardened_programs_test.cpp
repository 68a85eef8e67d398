// The shipped programs as the build leaves them, read from their files the way the loader and a
// distribution's checks read them: position independent, bound at start with a read-only
// relocation segment, a stack that cannot run code, stack-protected and calling the C library's
// fortified functions. A fixture built with each of those turned off shows that the reader
// finds every lack.
#include <elf.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// What the file says of each protection, or why it could not be read.
struct Protections {
    std::string problem;
    bool positionIndependent = false;
    bool boundAtStart = false;
    bool relroSegment = false;
    bool stackNotExecutable = false;
    bool stackProtector = false;
    bool fortifiedCalls = false;
};

// A T at the given offset of the file, if the whole of it lies inside.
template <typename T>
std::optional<T> at(const std::vector<char>& file, std::uint64_t offset) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, file.data() + offset, sizeof value);
    return value;
}

bool isFortifiedCall(const std::string& name) {
    return name.size() > 6 && name.starts_with("__") && name.ends_with("_chk");
}

// The undefined symbols of the dynamic symbol table, which is what the program imports.
std::vector<std::string> importsOf(const std::vector<char>& file, const Elf64_Ehdr& header) {
    std::vector<std::string> imports;
    for (unsigned index = 0; index < header.e_shnum; ++index) {
        const auto section = at<Elf64_Shdr>(file, header.e_shoff + std::uint64_t{index} * header.e_shentsize);
        if (!section || section->sh_type != SHT_DYNSYM || section->sh_entsize != sizeof(Elf64_Sym)) continue;
        const auto strings =
            at<Elf64_Shdr>(file, header.e_shoff + std::uint64_t{section->sh_link} * header.e_shentsize);
        if (!strings || section->sh_link >= header.e_shnum) continue;
        for (std::uint64_t offset = 0; offset + sizeof(Elf64_Sym) <= section->sh_size; offset += sizeof(Elf64_Sym)) {
            const auto symbol = at<Elf64_Sym>(file, section->sh_offset + offset);
            if (!symbol || symbol->st_shndx != SHN_UNDEF || symbol->st_name >= strings->sh_size) continue;
            const std::uint64_t start = strings->sh_offset + symbol->st_name;
            if (start >= file.size()) continue;
            const char* name = file.data() + start;
            imports.emplace_back(name, strnlen(name, file.size() - start));
        }
    }
    return imports;
}

Protections protectionsOf(const std::string& path) {
    Protections found;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        found.problem = "cannot be read (" + std::string(std::strerror(errno)) + "): is it built?";
        return found;
    }
    const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto header = at<Elf64_Ehdr>(file, 0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_phentsize != sizeof(Elf64_Phdr)) {
        found.problem = "is not a 64-bit ELF file";
        return found;
    }
    bool interpreter = false;
    std::optional<Elf64_Phdr> dynamic;
    for (unsigned index = 0; index < header->e_phnum; ++index) {
        const auto segment = at<Elf64_Phdr>(file, header->e_phoff + std::uint64_t{index} * sizeof(Elf64_Phdr));
        if (!segment) {
            found.problem = "has a program header table that runs past its end";
            return found;
        }
        if (segment->p_type == PT_INTERP) interpreter = true;
        if (segment->p_type == PT_DYNAMIC) dynamic = segment;
        if (segment->p_type == PT_GNU_RELRO) found.relroSegment = true;
        // Without the segment the loader makes the stack executable.
        if (segment->p_type == PT_GNU_STACK) found.stackNotExecutable = (segment->p_flags & PF_X) == 0;
    }
    bool pieFlag = false;
    if (dynamic) {
        for (std::uint64_t offset = 0; offset + sizeof(Elf64_Dyn) <= dynamic->p_filesz; offset += sizeof(Elf64_Dyn)) {
            const auto entry = at<Elf64_Dyn>(file, dynamic->p_offset + offset);
            if (!entry || entry->d_tag == DT_NULL) break;
            if (entry->d_tag == DT_BIND_NOW) found.boundAtStart = true;
            if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_BIND_NOW) != 0) found.boundAtStart = true;
            if (entry->d_tag == DT_FLAGS_1 && (entry->d_un.d_val & DF_1_NOW) != 0) found.boundAtStart = true;
            if (entry->d_tag == DT_FLAGS_1 && (entry->d_un.d_val & DF_1_PIE) != 0) pieFlag = true;
        }
    }
    // A shared object with an interpreter is an executable loaded at a random address.
    found.positionIndependent = header->e_type == ET_DYN && (pieFlag || interpreter);
    for (const std::string& name : importsOf(file, *header)) {
        if (name == "__stack_chk_fail") found.stackProtector = true;
        if (isFortifiedCall(name)) found.fortifiedCalls = true;
    }
    return found;
}

// What the file lacks, in words, comma-separated; empty when it has everything.
std::string lacksOf(const Protections& found) {
    if (!found.problem.empty()) return found.problem;
    const std::pair<bool, const char*> checks[] = {
        {found.positionIndependent, "position independence (PIE)"},
        {found.boundAtStart, "binding at start (BIND_NOW)"},
        {found.relroSegment, "a read-only relocation segment (PT_GNU_RELRO)"},
        {found.stackNotExecutable, "a non-executable stack (PT_GNU_STACK without execute)"},
        {found.stackProtector, "the stack protector (an import of __stack_chk_fail)"},
        {found.fortifiedCalls, "fortified C library calls (an import of __*_chk)"}};
    std::string lacks;
    for (const auto& [present, what] : checks) {
        if (present) continue;
        if (!lacks.empty()) lacks += ", ";
        lacks += what;
    }
    return lacks;
}

struct Program {
    const char* name;
    const char* path;
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

class HardenedProgram : public ::testing::TestWithParam<Program> {};

TEST_P(HardenedProgram, CarriesEveryProtection) {
    const Program& program = GetParam();
    const std::string lacks = lacksOf(protectionsOf(program.path));
    EXPECT_TRUE(lacks.empty()) << program.name << " (" << program.path << ") lacks " << lacks;
}

// Every program the build ships; the installer's where this build makes it.
std::vector<Program> shippedPrograms() {
    std::vector<Program> programs = {{"sentrel", SENTREL_PROGRAM}, {"sentrel_sign", SENTREL_SIGN_PROGRAM}};
#ifdef INSTALLER_PROGRAM
    programs.push_back({"qvor_core_installer", INSTALLER_PROGRAM});
#endif
    return programs;
}

std::string programName(const ::testing::TestParamInfo<Program>& tested) { return tested.param.name; }

INSTANTIATE_TEST_SUITE_P(Shipped, HardenedProgram, ::testing::ValuesIn(shippedPrograms()), programName);

TEST(HardenedProgramReader, NamesEveryLackOfAProgramBuiltWithoutProtections) {
    EXPECT_EQ(lacksOf(protectionsOf(UNHARDENED_PROGRAM)),
              "position independence (PIE), binding at start (BIND_NOW), "
              "a read-only relocation segment (PT_GNU_RELRO), "
              "a non-executable stack (PT_GNU_STACK without execute), "
              "the stack protector (an import of __stack_chk_fail), "
              "fortified C library calls (an import of __*_chk)");
}

TEST(HardenedProgramReader, NamesAMissingProgram) {
    EXPECT_EQ(lacksOf(protectionsOf(std::string(UNHARDENED_PROGRAM) + ".missing")),
              "cannot be read (No such file or directory): is it built?");
}

}  // namespace
