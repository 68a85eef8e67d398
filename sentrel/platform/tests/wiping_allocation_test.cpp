// The program's own allocation functions, linked into this test as into the programs that hold
// secrets: an aligned request gets a block of at least its size at its alignment, or fails as
// every allocation does (the new_handler first, then std::bad_alloc or null), and every aligned
// block is zeroed before it is freed.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace {

// An aligned allocation form and the release form its blocks are given back with, so that
// every release form is taken by one of them.
struct AlignedForm {
    const char* name;
    bool throws;
    void* (*allocate)(std::size_t size, std::align_val_t alignment);
    void (*release)(void* block, std::size_t size, std::align_val_t alignment);
};

const AlignedForm ALIGNED_FORMS[] = {
    {"operator new, released unsized", true,
     [](std::size_t size, std::align_val_t alignment) { return ::operator new(size, alignment); },
     [](void* block, std::size_t, std::align_val_t alignment) { ::operator delete(block, alignment); }},
    {"operator new, released sized", true,
     [](std::size_t size, std::align_val_t alignment) { return ::operator new(size, alignment); },
     [](void* block, std::size_t size, std::align_val_t alignment) { ::operator delete(block, size, alignment); }},
    {"operator new[], released unsized", true,
     [](std::size_t size, std::align_val_t alignment) { return ::operator new[](size, alignment); },
     [](void* block, std::size_t, std::align_val_t alignment) { ::operator delete[](block, alignment); }},
    {"operator new[], released sized", true,
     [](std::size_t size, std::align_val_t alignment) { return ::operator new[](size, alignment); },
     [](void* block, std::size_t size, std::align_val_t alignment) { ::operator delete[](block, size, alignment); }},
    {"nothrow operator new", false,
     [](std::size_t size, std::align_val_t alignment) { return ::operator new(size, alignment, std::nothrow); },
     [](void* block, std::size_t, std::align_val_t alignment) { ::operator delete(block, alignment, std::nothrow); }},
    {"nothrow operator new[]", false,
     [](std::size_t size, std::align_val_t alignment) { return ::operator new[](size, alignment, std::nothrow); },
     [](void* block, std::size_t, std::align_val_t alignment) { ::operator delete[](block, alignment, std::nothrow); }},
};

struct AlignedRequest {
    const char* name;
    std::size_t size;
    std::size_t alignment;
};

constexpr std::size_t PAGE = 4096;

// Requests no block can meet: rounded up to the alignment, the size would wrap past SIZE_MAX (a
// tiny block for an enormous request), passes every memory there is, or the alignment is not a
// power of two.
const AlignedRequest UNMEETABLE[] = {
    {"SIZE_MAX at 64", SIZE_MAX, 64},
    {"the smallest size that wraps at 64", SIZE_MAX - 62, 64},
    {"SIZE_MAX at a page", SIZE_MAX, PAGE},
    {"the smallest size that wraps at a page", SIZE_MAX - PAGE + 2, PAGE},
    {"the largest size that rounds at 64, beyond all memory", SIZE_MAX - 63, 64},
    {"an alignment of 48", 96, 48},
    {"an alignment of three pages", 3 * PAGE, 3 * PAGE},
    {"an alignment of 0", 16, 0},
};

const AlignedRequest MEETABLE[] = {
    {"zero bytes at 64", 0, 64},
    {"a byte under a multiple of 64", 127, 64},
    {"a multiple of 64", 128, 64},
    {"a byte over a multiple of 64", 129, 64},
    {"a byte over a page at a page", PAGE + 1, PAGE},
    {"a byte at a mebibyte", 1, std::size_t{1} << 20},
};

int newHandlerCalls = 0;

// Counts its call and removes itself, so that the next failed attempt ends the loop.
void countedNewHandler() {
    ++newHandlerCalls;
    std::set_new_handler(nullptr);
}

TEST(WipingAllocation, AnAlignedRequestNoBlockCanMeetFailsAfterOneCallOfTheNewHandler) {
    for (const AlignedForm& form : ALIGNED_FORMS) {
        for (const AlignedRequest& request : UNMEETABLE) {
            SCOPED_TRACE(std::string(form.name) + ", " + request.name);
            newHandlerCalls = 0;
            std::set_new_handler(countedNewHandler);
            const auto alignment = static_cast<std::align_val_t>(request.alignment);
            void* block = nullptr;
            if (form.throws) {
                EXPECT_THROW(block = form.allocate(request.size, alignment), std::bad_alloc);
            } else {
                block = form.allocate(request.size, alignment);
            }
            std::set_new_handler(nullptr);
            EXPECT_EQ(block, nullptr) << "a block of " << (block ? malloc_usable_size(block) : 0) << " bytes";
            EXPECT_EQ(newHandlerCalls, 1);
        }
    }
}

TEST(WipingAllocation, AnAlignedRequestThatCanBeMetGetsAnAlignedBlockOfAtLeastItsSize) {
    for (const AlignedForm& form : ALIGNED_FORMS) {
        for (const AlignedRequest& request : MEETABLE) {
            SCOPED_TRACE(std::string(form.name) + ", " + request.name);
            const auto alignment = static_cast<std::align_val_t>(request.alignment);
            void* first = form.allocate(request.size, alignment);
            void* second = form.allocate(request.size, alignment);
            ASSERT_NE(first, nullptr);
            ASSERT_NE(second, nullptr);
            EXPECT_NE(first, second) << "two live blocks share an address";
            for (void* block : {first, second}) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % request.alignment, 0u);
                EXPECT_GE(malloc_usable_size(block), request.size);
                std::memset(block, 0x5a, request.size);
                form.release(block, request.size, alignment);
            }
        }
    }
}

// Read through /proc/self/mem, which shows what the freed block holds without touching it as an
// object. The C library keeps its own bookkeeping in a freed block's first bytes; past those, a
// block that was not zeroed still holds what was written.
TEST(WipingAllocation, EveryAlignedReleaseZeroesTheBlockBeforeItIsFreed) {
    constexpr std::size_t SIZE = 256;
    constexpr std::size_t BOOKKEEPING = 64;
    const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(memory, 0);
    for (const AlignedForm& form : ALIGNED_FORMS) {
        SCOPED_TRACE(form.name);
        const auto alignment = std::align_val_t{64};
        auto* block = static_cast<unsigned char*>(form.allocate(SIZE, alignment));
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5a, SIZE);
        const auto address = reinterpret_cast<std::uintptr_t>(block);
        form.release(block, SIZE, alignment);
        unsigned char after[SIZE - BOOKKEEPING];
        ASSERT_EQ(::pread(memory, after, sizeof after, static_cast<off_t>(address + BOOKKEEPING)),
                  static_cast<ssize_t>(sizeof after));
        std::size_t left = 0;
        for (unsigned char byte : after) left += byte == 0x5a ? 1 : 0;
        EXPECT_EQ(left, 0u) << "bytes still written in the freed block";
    }
    ::close(memory);
}

}  // namespace
