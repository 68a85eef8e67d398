// Keeping secrets out of core dumps and swap: no core file at all for this process, and storage
// for the one long-lived secret (the unlocked token) that the kernel leaves out of any dump it
// writes and, where the memory-lock limit allows it, never writes to swap.
//
// What this can promise on Linux: with the core limit at zero the kernel writes no core file,
// and a process of the same user cannot raise the limit again (only a privileged one can). A
// core_pattern that pipes dumps to a program ignores the limit; the program is told it and
// systemd-coredump then stores nothing, but the dump itself still carries this process's
// memory, except the pages of ExcludedFromDumps. The process stays dumpable: a same-user process
// that may trace it still reads its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sentrel::platform {

// Sets this process's core file limit to zero, soft and hard; lowering a limit cannot fail.
void disableCoreDumps();

// Bytes in pages of their own that core dumps leave out, locked in memory (mlock) when the
// process's memory-lock limit (RLIMIT_MEMLOCK) allows it; wiped, then unmapped, when they go.
class ExcludedFromDumps {
public:
    // A copy of bytes; absent when the pages cannot be mapped or excluded from dumps. Pages that
    // cannot be locked still hold the copy, unlocked: lockedInMemory() tells which.
    [[nodiscard]] static std::optional<ExcludedFromDumps> copyOf(std::string_view bytes);

    ExcludedFromDumps(ExcludedFromDumps&& other) noexcept;
    ExcludedFromDumps& operator=(ExcludedFromDumps&& other) noexcept;
    ExcludedFromDumps(const ExcludedFromDumps&) = delete;
    ExcludedFromDumps& operator=(const ExcludedFromDumps&) = delete;
    ~ExcludedFromDumps();

    [[nodiscard]] const std::uint8_t* data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
    // Whether the pages are locked in memory, so that they are never written to swap.
    [[nodiscard]] bool lockedInMemory() const { return locked_; }

    // Zeroes every byte of the pages in place and releases them.
    void wipe();

private:
    ExcludedFromDumps(std::uint8_t* data, std::size_t size, std::size_t mapped, bool locked)
        : data_(data), size_(size), mapped_(mapped), locked_(locked) {}

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
    bool locked_ = false;
};

}  // namespace sentrel::platform
