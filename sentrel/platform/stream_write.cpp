#include "sentrel/platform/stream_write.h"

#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace sentrel::platform {
namespace {

// Writes what is left of the pieces, dropping each one as it is written.
int writeEvery(int fd, std::vector<iovec>& pieces) {
    std::size_t first = 0;
    while (first < pieces.size()) {
        const ssize_t written = ::writev(fd, pieces.data() + first, static_cast<int>(pieces.size() - first));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A descriptor that takes nothing without an error would be tried for ever.
        if (written == 0) return EIO;
        auto left = static_cast<std::size_t>(written);
        while (first < pieces.size() && left >= pieces[first].iov_len) {
            left -= pieces[first].iov_len;
            ++first;
        }
        if (first < pieces.size()) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    return 0;
}

}  // namespace

int writeWithoutSigpipe(int fd, std::initializer_list<std::string_view> pieces) {
    std::vector<iovec> vector;
    vector.reserve(pieces.size());
    for (std::string_view piece : pieces) {
        // writev only reads the bytes.
        if (!piece.empty()) vector.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) != 0) return writeEvery(fd, vector);
    // A SIGPIPE that was already pending is not this write's to take off.
    sigset_t pendingBefore;
    sigemptyset(&pendingBefore);
    sigpending(&pendingBefore);
    const int error = writeEvery(fd, vector);
    if (error == EPIPE && sigismember(&pendingBefore, SIGPIPE) != 1) {
        timespec none{};
        while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

}  // namespace sentrel::platform
