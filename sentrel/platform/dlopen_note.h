// ELF dlopen metadata: a ".note.dlopen" note that names the libraries a program loads by soname
// at run time, which its dynamic section cannot list, so that packaging tools that read the note
// find them as they find the linked ones.
//
// The note is an ordinary ELF note: three 32-bit words (owner length, description length, type
// 0x407c0c0a), the owner "FDO" with its NUL, then the description, a NUL-terminated JSON array
// with one object per library ("soname", a list; "feature"; "description"; "priority"), padded
// with zeros to a multiple of four bytes. Its section is allocated, read-only and aligned to four,
// so that it lies in a note segment beside the loader's own notes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace sentrel::platform {

// How much a program needs a library, as packagers map it onto their dependency kinds.
enum class DlopenPriority {
    required,     // a command cannot run without it
    recommended,  // important work needs it; the program runs without it
    suggested,    // only a secondary feature needs it
};

inline constexpr std::array<std::pair<DlopenPriority, const char*>, 3> DLOPEN_PRIORITY_TEXTS = {{
    {DlopenPriority::required, "required"},
    {DlopenPriority::recommended, "recommended"},
    {DlopenPriority::suggested, "suggested"},
}};

[[nodiscard]] constexpr const char* dlopenPriorityText(DlopenPriority priority) {
    for (const auto& [value, text] : DLOPEN_PRIORITY_TEXTS) {
        if (value == priority) return text;
    }
    return "";
}

// One library a program loads at run time. The texts go into the note as they are: a quotation
// mark, a backslash or a control character in one stops the build.
struct DlopenDependency {
    const char* soname;  // the name the program hands the loader, such as "libacl.so.1"
    const char* feature;
    const char* description;
    DlopenPriority priority;
};

inline constexpr char DLOPEN_NOTE_OWNER[4] = "FDO";
inline constexpr std::uint32_t DLOPEN_NOTE_TYPE = 0x407c0c0a;

namespace dlopen_note_layout {

constexpr void putText(auto& put, const char* text) {
    for (; *text != '\0'; ++text) put(*text);
}

constexpr void putString(auto& put, const char* text) {
    put('"');
    for (; *text != '\0'; ++text) {
        const auto byte = static_cast<unsigned char>(*text);
        if (byte == '"' || byte == '\\' || byte < 0x20) throw "a dlopen note text that JSON would have to escape";
        put(*text);
    }
    put('"');
}

template <std::size_t Count>
constexpr void putJson(auto& put, const std::array<DlopenDependency, Count>& dependencies) {
    put('[');
    for (std::size_t index = 0; index < Count; ++index) {
        const DlopenDependency& dependency = dependencies[index];
        if (index > 0) put(',');
        putText(put, "{\"soname\":[");
        putString(put, dependency.soname);
        putText(put, "],\"feature\":");
        putString(put, dependency.feature);
        putText(put, ",\"description\":");
        putString(put, dependency.description);
        putText(put, ",\"priority\":");
        putString(put, dlopenPriorityText(dependency.priority));
        put('}');
    }
    put(']');
}

}  // namespace dlopen_note_layout

// The length of the note's description for these libraries: the JSON text and its NUL.
template <std::size_t Count>
[[nodiscard]] consteval std::uint32_t dlopenNoteTextBytes(const std::array<DlopenDependency, Count>& dependencies) {
    std::uint32_t bytes = 1;
    auto count = [&bytes](char) { ++bytes; };
    dlopen_note_layout::putJson(count, dependencies);
    return bytes;
}

// One note as it lies in the file; TextBytes is dlopenNoteTextBytes of its libraries.
template <std::uint32_t TextBytes>
struct DlopenNote {
    std::uint32_t ownerBytes;
    std::uint32_t textBytes;
    std::uint32_t type;
    std::array<char, sizeof DLOPEN_NOTE_OWNER> owner;
    std::array<char, (TextBytes + 3) / 4 * 4> text;  // the NUL and the padding are zeros
};

template <std::uint32_t TextBytes, std::size_t Count>
[[nodiscard]] consteval DlopenNote<TextBytes> dlopenNote(const std::array<DlopenDependency, Count>& dependencies) {
    static_assert(sizeof DLOPEN_NOTE_OWNER % 4 == 0, "the owner needs no padding");
    DlopenNote<TextBytes> note{sizeof DLOPEN_NOTE_OWNER, TextBytes, DLOPEN_NOTE_TYPE, {}, {}};
    for (std::size_t index = 0; index < sizeof DLOPEN_NOTE_OWNER; ++index) note.owner[index] = DLOPEN_NOTE_OWNER[index];
    std::size_t at = 0;
    auto write = [&note, &at](char byte) { note.text[at++] = byte; };
    dlopen_note_layout::putJson(write, dependencies);
    return note;
}

}  // namespace sentrel::platform

// Puts into the program, under the variable name given, one note naming the libraries of
// `dependencies` (a constexpr std::array of DlopenDependency), built while compiling. Kept by the
// compiler, the link-time optimiser and the linker's section collection although nothing reads
// it: "used" for the first two, and the linker keeps every note section.
#define SENTREL_DLOPEN_NOTE(name, dependencies)                                                                    \
    [[gnu::used, gnu::section(".note.dlopen")]] alignas(4) constexpr ::sentrel::platform::DlopenNote<              \
        ::sentrel::platform::dlopenNoteTextBytes(dependencies)>                                                    \
        name = ::sentrel::platform::dlopenNote<::sentrel::platform::dlopenNoteTextBytes(dependencies)>(dependencies)
