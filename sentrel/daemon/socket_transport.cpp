#include "sentrel/daemon/socket_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "sentrel/platform/deadlines.h"
#include "sentrel/platform/secure_memory.h"

namespace sentrel {

namespace {

// Wipes a buffer that held frame bytes (a request may carry a password, a reply a secret) on
// every way out of the scope.
class WipeOnExit {
public:
    WipeOnExit(void* data, std::size_t size) : data_(data), size_(size) {}
    ~WipeOnExit() { platform::wipeMemory(data_, size_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    void* data_;
    std::size_t size_;
};

// A listener with a full backlog is retried this often until the connect deadline.
constexpr double BUSY_LISTENER_RETRY_SECONDS = 0.005;

void sleepSeconds(double seconds) {
    timespec interval{};
    interval.tv_sec = static_cast<time_t>(seconds);
    interval.tv_nsec = static_cast<long>((seconds - static_cast<double>(interval.tv_sec)) * 1e9);
    // An interrupted sleep just ends early: the caller measures against its own deadline.
    nanosleep(&interval, nullptr);
}

[[nodiscard]] UnixSocketConnectResult classifyConnectError(int error) {
    switch (error) {
        case ECONNREFUSED: return UnixSocketConnectResult::refused;
        case ENOENT: return UnixSocketConnectResult::notFound;
        default: return UnixSocketConnectResult::failed;
    }
}

// Linux's non-blocking connect on a Unix socket never answers "in progress": with the listener's
// backlog full it answers EAGAIN and leaves the socket unconnected, so poll would report it
// writable at once (with SO_ERROR 0) and the wait would spin or, worse, call it connected.
// The listener is alive but busy: try again on the same socket until the deadline.
[[nodiscard]] UnixSocketConnectResult retryBusyListener(int fd, const sockaddr_un& address, double deadline) {
    for (;;) {
        double remaining = deadline - platform::monotonicSeconds();
        if (remaining <= 0) return UnixSocketConnectResult::timedOut;
        sleepSeconds(std::min(BUSY_LISTENER_RETRY_SECONDS, remaining));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return UnixSocketConnectResult::connected;
        }
        if (errno == EAGAIN || errno == EINTR) continue;
        return classifyConnectError(errno);
    }
}

[[nodiscard]] UnixSocketConnectResult awaitConnectInProgress(int fd, double deadline) {
    for (;;) {
        double remaining = deadline - platform::monotonicSeconds();
        if (remaining <= 0) return UnixSocketConnectResult::timedOut;
        pollfd entry{fd, POLLOUT, 0};
        int ready = ::poll(&entry, 1, platform::pollTimeoutMilliseconds(remaining));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return UnixSocketConnectResult::failed;
        }
        if (ready == 0) return UnixSocketConnectResult::timedOut;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return UnixSocketConnectResult::failed;
        if (error == 0) return UnixSocketConnectResult::connected;
        if (error == EINPROGRESS || error == EALREADY) continue;
        return classifyConnectError(error);
    }
}

}  // namespace

bool configureSocketIO(int fd) {
    if (!setDescriptorCloseOnExec(fd)) return false;
    // There is no per-socket "no SIGPIPE" option here: writeFrame passes MSG_NOSIGNAL on every
    // send instead, which leaves the process's SIGPIPE disposition (inherited by children) alone.
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(SOCKET_FRAME_TIMEOUT_SECONDS);
    timeout.tv_usec = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return false;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) return false;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool setDescriptorCloseOnExec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

UnixSocketConnectResult connectUnixSocket(int fd, const sockaddr_un& address, double timeoutSeconds) {
    // There is no length field inside the address; the whole structure's size is passed, and the
    // zero bytes after the path end it.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return UnixSocketConnectResult::connected;
    }
    int error = errno;
    if (error == EAGAIN) return retryBusyListener(fd, address, platform::monotonicSeconds() + timeoutSeconds);
    if (error == EINPROGRESS || error == EALREADY) {
        return awaitConnectInProgress(fd, platform::monotonicSeconds() + timeoutSeconds);
    }
    return classifyConnectError(error);
}

std::optional<std::string> readFrame(int fd, std::int64_t maxBytes, double timeoutSeconds) {
    const double deadline = platform::monotonicSeconds() + timeoutSeconds;
    std::array<char, 4096> buffer;
    WipeOnExit wipeBuffer(buffer.data(), buffer.size());
    std::string body;
    auto refuse = [&body]() -> std::optional<std::string> {
        platform::wipeString(body);
        return std::nullopt;
    };
    for (;;) {
        if (static_cast<std::int64_t>(body.size()) > maxBytes) return refuse();
        if (!platform::pollUntil(fd, POLLIN, deadline)) return refuse();
        ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return refuse();
        }
        if (count == 0) return refuse();
        const auto received = static_cast<std::size_t>(count);
        const char* lineFeed = static_cast<const char*>(std::memchr(buffer.data(), '\n', received));
        if (lineFeed != nullptr) {
            platform::appendWiping(body, buffer.data(), static_cast<std::size_t>(lineFeed - buffer.data()));
            if (static_cast<std::int64_t>(body.size()) > maxBytes) return refuse();
            return std::optional<std::string>(std::move(body));
        }
        platform::appendWiping(body, buffer.data(), received);
    }
}

bool writeFrame(std::string_view data, int fd, std::int64_t maxBytes) {
    if (static_cast<std::int64_t>(data.size()) > maxBytes) return false;
    std::string frame;
    frame.reserve(data.size() + 1);
    frame.append(data);
    frame.push_back('\n');
    WipeOnExit wipeFrame(frame.data(), frame.size());
    const double deadline = platform::monotonicSeconds() + SOCKET_FRAME_TIMEOUT_SECONDS;
    std::size_t offset = 0;
    while (offset < frame.size()) {
        if (!platform::pollUntil(fd, POLLOUT, deadline)) return false;
        ssize_t sent = ::send(fd, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        if (sent == 0) return false;
        offset += static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace sentrel
