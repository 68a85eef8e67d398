// The shipped programs as the build leaves them, read from their files the way the loader and a
// distribution's checks read them: position independent, bound at start with a read-only
// relocation segment, a stack that cannot run code, stack-protected and calling the C library's
// fortified functions. A fixture built with each of those turned off shows that the reader
// finds every lack. sentrel also names the libraries it loads at run time in its dlopen note,
// which packaging tools read in place of the dynamic section that cannot list them.
#include <elf.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sentrel/platform/run_time_libraries.h"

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

// The whole file, or absent with the problem set.
std::optional<std::vector<char>> fileBytes(const std::string& path, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = "cannot be read (" + std::string(std::strerror(errno)) + "): is it built?";
        return std::nullopt;
    }
    return std::vector<char>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file's ELF header, if it is a 64-bit ELF file whose tables have the entry sizes read here.
std::optional<Elf64_Ehdr> elfHeader(const std::vector<char>& file) {
    const auto header = at<Elf64_Ehdr>(file, 0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_phentsize != sizeof(Elf64_Phdr) || (header->e_shnum != 0 && header->e_shentsize != sizeof(Elf64_Shdr))) {
        return std::nullopt;
    }
    return header;
}

Protections protectionsOf(const std::string& path) {
    Protections found;
    const std::optional<std::vector<char>> bytes = fileBytes(path, found.problem);
    if (!bytes) return found;
    const std::vector<char>& file = *bytes;
    const auto header = elfHeader(file);
    if (!header) {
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

// Whether this build's type is one the build gives fortified C library calls (those whose flags
// optimise, which the checks need); the programs of any other are not expected to make them.
constexpr bool FORTIFIED_CALLS_EXPECTED = FORTIFIED_BUILD != 0;

// What the file lacks, in words, comma-separated; empty when it has everything it is expected to
// have (fortified calls only where fortifiedCallsExpected).
std::string lacksOf(const Protections& found, bool fortifiedCallsExpected = true) {
    if (!found.problem.empty()) return found.problem;
    const std::pair<bool, const char*> checks[] = {
        {found.positionIndependent, "position independence (PIE)"},
        {found.boundAtStart, "binding at start (BIND_NOW)"},
        {found.relroSegment, "a read-only relocation segment (PT_GNU_RELRO)"},
        {found.stackNotExecutable, "a non-executable stack (PT_GNU_STACK without execute)"},
        {found.stackProtector, "the stack protector (an import of __stack_chk_fail)"},
        {found.fortifiedCalls || !fortifiedCallsExpected, "fortified C library calls (an import of __*_chk)"}};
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
    if (!FORTIFIED_CALLS_EXPECTED) {
        std::cout << "note: the " << BUILD_TYPE << " build is made without fortified C library calls (its flags do "
                  << "not optimise, or compiler and C library offer none), so " << program.name
                  << " is checked for every other protection, not for those calls\n";
    }
    const std::string lacks = lacksOf(protectionsOf(program.path), FORTIFIED_CALLS_EXPECTED);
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

// What a program declares in its ".note.dlopen" section: every library object of every dlopen
// note in it, or why the section is unfit for the tools that read it.
struct DlopenNotes {
    std::string problem;
    std::vector<nlohmann::json> libraries;
};

constexpr std::uint64_t noteAligned(std::uint64_t bytes) { return (bytes + 3) / 4 * 4; }

bool allZero(const std::vector<char>& file, std::uint64_t from, std::uint64_t to) {
    return std::all_of(file.begin() + static_cast<std::ptrdiff_t>(from), file.begin() + static_cast<std::ptrdiff_t>(to),
                       [](char byte) { return byte == '\0'; });
}

// The library objects of one note's text, or absent with the problem set.
std::optional<std::vector<nlohmann::json>> librariesOf(std::string_view text, std::string& problem) {
    if (text.empty() || text.back() != '\0' || text.find('\0') != text.size() - 1) {
        problem = "a dlopen note whose text is not one NUL-terminated string";
        return std::nullopt;
    }
    text.remove_suffix(1);
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) {
        problem = "a dlopen note whose text is not a JSON array: " + std::string(text);
        return std::nullopt;
    }
    for (const nlohmann::json& library : parsed) {
        const bool wellFormed = library.is_object() && library.contains("soname") && library["soname"].is_array() &&
                                !library["soname"].empty() &&
                                std::all_of(library["soname"].begin(), library["soname"].end(),
                                            [](const nlohmann::json& name) { return name.is_string(); }) &&
                                library.contains("feature") && library["feature"].is_string() &&
                                library.contains("description") && library["description"].is_string() &&
                                library.contains("priority") && library["priority"].is_string();
        if (!wellFormed) {
            problem = "a dlopen note with a malformed library: " + library.dump();
            return std::nullopt;
        }
    }
    return parsed.get<std::vector<nlohmann::json>>();
}

DlopenNotes dlopenNotesOf(const std::string& path) {
    DlopenNotes found;
    const std::optional<std::vector<char>> bytes = fileBytes(path, found.problem);
    if (!bytes) return found;
    const std::vector<char>& file = *bytes;
    const auto header = elfHeader(file);
    const auto names = header ? at<Elf64_Shdr>(file, header->e_shoff + std::uint64_t{header->e_shstrndx} *
                                                                           sizeof(Elf64_Shdr))
                              : std::nullopt;
    if (!header || !names || header->e_shstrndx >= header->e_shnum) {
        found.problem = "is not a 64-bit ELF file with section names";
        return found;
    }
    std::optional<Elf64_Shdr> section;
    for (unsigned index = 0; index < header->e_shnum && !section; ++index) {
        const auto candidate = at<Elf64_Shdr>(file, header->e_shoff + std::uint64_t{index} * sizeof(Elf64_Shdr));
        if (!candidate || candidate->sh_name >= names->sh_size) continue;
        const std::uint64_t start = names->sh_offset + candidate->sh_name;
        if (start >= file.size()) continue;
        if (std::string_view(file.data() + start, strnlen(file.data() + start, file.size() - start)) == ".note.dlopen") {
            section = candidate;
        }
    }
    if (!section) {
        found.problem = "has no .note.dlopen section";
        return found;
    }
    if (section->sh_type != SHT_NOTE || (section->sh_flags & SHF_ALLOC) == 0 || (section->sh_flags & SHF_WRITE) != 0 ||
        section->sh_addralign != 4) {
        found.problem = "has a .note.dlopen section that is not a read-only, allocated note section aligned to 4";
        return found;
    }
    const std::uint64_t end = section->sh_offset + section->sh_size;
    if (end > file.size() || end < section->sh_offset) {
        found.problem = "has a .note.dlopen section that runs past the file's end";
        return found;
    }
    for (std::uint64_t offset = section->sh_offset; offset < end;) {
        const auto note = at<Elf64_Nhdr>(file, offset);
        const std::uint64_t owner = offset + sizeof(Elf64_Nhdr);
        const std::uint64_t text = note ? owner + noteAligned(note->n_namesz) : end;
        const std::uint64_t next = note ? text + noteAligned(note->n_descsz) : end;
        if (!note || next > end) {
            found.problem = "has a note that runs past the end of .note.dlopen";
            return found;
        }
        if (!allZero(file, owner + note->n_namesz, text) || !allZero(file, text + note->n_descsz, next)) {
            found.problem = "has a note padded with other bytes than zeros";
            return found;
        }
        const std::string_view ownerName(file.data() + owner, note->n_namesz);
        // Readers look for the note by its type and owner; others may share the section.
        if (note->n_type == sentrel::platform::DLOPEN_NOTE_TYPE && ownerName == std::string_view("FDO", 4)) {
            std::optional<std::vector<nlohmann::json>> libraries =
                librariesOf(std::string_view(file.data() + text, note->n_descsz), found.problem);
            if (!libraries) return found;
            found.libraries.insert(found.libraries.end(), libraries->begin(), libraries->end());
        }
        offset = next;
    }
    if (found.libraries.empty()) found.problem = "names no library in its dlopen notes";
    return found;
}

std::vector<std::string> sonamesOf(const std::vector<nlohmann::json>& libraries) {
    std::vector<std::string> sonames;
    for (const nlohmann::json& library : libraries) {
        for (const nlohmann::json& soname : library["soname"]) sonames.push_back(soname.get<std::string>());
    }
    std::sort(sonames.begin(), sonames.end());
    return sonames;
}

TEST(DeclaredLibraries, SentrelNamesExactlyTheLibrariesItLoadsAtRunTime) {
    const DlopenNotes found = dlopenNotesOf(SENTREL_PROGRAM);
    ASSERT_EQ(found.problem, "") << SENTREL_PROGRAM;
    std::vector<nlohmann::json> loaded;
    for (const sentrel::platform::DlopenDependency& library : sentrel::platform::RUN_TIME_LIBRARIES) {
        loaded.push_back({{"soname", {library.soname}},
                          {"feature", library.feature},
                          {"description", library.description},
                          {"priority", sentrel::platform::dlopenPriorityText(library.priority)}});
    }
    EXPECT_EQ(sonamesOf(found.libraries), sonamesOf(loaded));
    std::vector<nlohmann::json> declared = found.libraries;
    std::sort(declared.begin(), declared.end());
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(nlohmann::json(declared).dump(1), nlohmann::json(loaded).dump(1));
    for (const nlohmann::json& library : declared) {
        const std::string priority = library["priority"].get<std::string>();
        EXPECT_TRUE(priority == "required" || priority == "recommended" || priority == "suggested") << library.dump();
    }
}

TEST(DeclaredLibraries, TheReaderNamesAProgramWithoutTheNote) {
    EXPECT_EQ(dlopenNotesOf(UNHARDENED_PROGRAM).problem, "has no .note.dlopen section");
    EXPECT_EQ(dlopenNotesOf(std::string(UNHARDENED_PROGRAM) + ".missing").problem,
              "cannot be read (No such file or directory): is it built?");
}

}  // namespace
