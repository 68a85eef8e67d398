#include "sentrel/platform/core_dumps.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "sentrel/platform/secure_memory.h"

namespace sentrel::platform {

void disableCoreDumps() {
    const rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
}

std::optional<ExcludedFromDumps> ExcludedFromDumps::copyOf(std::string_view bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // At least one page, so that even empty bytes have storage of their own.
    const std::size_t mapped = (bytes.size() / page + 1) * page;
    void* pages = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return std::nullopt;
    // Excluded before the secret is copied in, so that no dump taken meanwhile can hold it.
    if (::madvise(pages, mapped, MADV_DONTDUMP) != 0) {
        ::munmap(pages, mapped);
        return std::nullopt;
    }
    // Locked before the secret is copied in, for the same reason. A limit that refuses it leaves
    // the token usable, as on a machine without swap, rather than the broker unable to unlock.
    const bool locked = ::mlock(pages, mapped) == 0;
    if (!bytes.empty()) std::memcpy(pages, bytes.data(), bytes.size());
    return ExcludedFromDumps(static_cast<std::uint8_t*>(pages), bytes.size(), mapped, locked);
}

ExcludedFromDumps::ExcludedFromDumps(ExcludedFromDumps&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)), locked_(std::exchange(other.locked_, false)) {}

ExcludedFromDumps& ExcludedFromDumps::operator=(ExcludedFromDumps&& other) noexcept {
    if (this != &other) {
        wipe();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

ExcludedFromDumps::~ExcludedFromDumps() { wipe(); }

void ExcludedFromDumps::wipe() {
    if (data_ == nullptr) return;
    wipeMemory(data_, mapped_);
    // Unmapping also unlocks.
    ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
    locked_ = false;
}

}  // namespace sentrel::platform
