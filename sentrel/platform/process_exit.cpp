#include "sentrel/platform/process_exit.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sentrel::platform {

UniqueFd openProcessExitWatch(pid_t child) {
    // pidfd_open (Linux 5.3) has no glibc wrapper on Debian 12; its descriptors are close-on-exec.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
}

void waitForProcessExit(const UniqueFd& watch, int milliseconds) {
    if (!watch.valid()) {
        ::usleep(static_cast<useconds_t>(milliseconds) * 1000);
        return;
    }
    pollfd exited{watch.get(), POLLIN, 0};
    (void)::poll(&exited, 1, milliseconds);
}

}  // namespace sentrel::platform
