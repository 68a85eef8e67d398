// The program's own allocation functions: every block that C++ code gives back (a string's
// buffer as it grows or goes, a container's, the JSON library's lexer buffers and values) is
// zeroed before it returns to the C library. A secret passes through many such blocks that no
// caller sees (a parser's token buffer, a temporary in a braced list, a string's smaller buffer
// left behind as it grew); wiping them where they are freed leaves no copy in freed memory,
// whichever code made it. Linked into the programs that hold secrets, not into the core: a test
// program may replace these functions with its own.
#include <malloc.h>
#include <string.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// The loop of every throwing form: while an attempt finds no block, the new_handler is called to
// make room (it may also throw or remove itself), and without one std::bad_alloc is thrown.
template <typename Attempt>
[[nodiscard]] void* allocateWithHandler(Attempt attempt) {
    for (;;) {
        if (void* block = attempt()) return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

[[nodiscard]] void* allocate(std::size_t size) {
    return allocateWithHandler([size] { return std::malloc(size == 0 ? 1 : size); });
}

// One attempt at an aligned block of at least size bytes; null when there is none. An alignment
// that is not a power of two, and a size that no multiple of the alignment can hold, are
// attempts that fail like any other, so that no caller ever gets a block smaller than it asked.
[[nodiscard]] void* tryAllocateAligned(std::size_t size, std::size_t align) noexcept {
    if (!std::has_single_bit(align)) return nullptr;
    if (size > SIZE_MAX - (align - 1)) return nullptr;
    // aligned_alloc takes only sizes that are a multiple of the alignment.
    return std::aligned_alloc(align, size == 0 ? align : (size + align - 1) / align * align);
}

[[nodiscard]] void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    return allocateWithHandler([size, align] { return tryAllocateAligned(size, align); });
}

// The whole usable block, not only the size asked for: a string's spare capacity holds bytes too.
// Every block freed passes here, so the zeroing is the C library's own vectorised one, which it
// never optimises away either, at a tenth of the cost of a word-by-word wipe.
void release(void* block) noexcept {
    if (block == nullptr) return;
    // The usable size may exceed the size asked for. Where the optimiser sees the allocation
    // (inlined across the whole program), the fortified zeroing would check against that asked
    // size and end the program: the pointer passes through an empty asm, after which its origin
    // and so its size are unknown, and the check takes the block as large as the C library says.
    asm("" : "+r"(block));
    ::explicit_bzero(block, malloc_usable_size(block));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    return operator new(size, alignment, tag);
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
