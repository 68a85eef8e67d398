/*
 * Reads a descriptor from offset 0 to end of file in 64 KiB pread steps, growing the buffer before
 * each read and trimming it to the bytes received. A zero-byte read ends the loop, EINTR retries,
 * and any other error gives nothing.
 */
#include "sentrel/trust/whole_file.h"

#include <cerrno>

#include "sentrel/trust/system_calls.h"

namespace sentrel {

std::optional<Bytes> readWholeFile(int fd) {
    constexpr std::size_t CHUNK = 65536;
    Bytes contents;
    for (;;) {
        const std::size_t filled = contents.size();
        contents.resize(filled + CHUNK);
        ssize_t count = sys::pread(fd, contents.data() + filled, CHUNK, static_cast<off_t>(filled));
        if (count < 0) {
            contents.resize(filled);
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        contents.resize(filled + static_cast<std::size_t>(count));
        if (count == 0) return contents;
    }
}

}  // namespace sentrel
