// Runs one program as a whole process and prints the CPU time the kernel accounted to it (user
// plus system, in microseconds), the figure /usr/bin/time gives, without its 10 ms rounding.
// The start-up benchmark times every command it compares through this helper, so both sides
// pay the same spawn.
//
// Usage: child_cpu PROGRAM [ARG...]
// The program runs with this helper's environment and its input, output and errors on
// /dev/null. A program that does not exit with status 0 is not a measurement: the helper says
// why on its standard error and exits 1, printing nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

long long microseconds(const timeval& time) {
  return static_cast<long long>(time.tv_sec) * 1'000'000 + time.tv_usec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: child_cpu PROGRAM [ARG...]\n");
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  // glibc spawns with a vfork-like clone, so almost nothing of the helper is counted to the child.
  const int spawned = posix_spawnp(&child, argv[1], &actions, nullptr, argv + 1, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "child_cpu: cannot run %s: %s\n", argv[1], std::strerror(spawned));
    return 1;
  }
  int status = 0;
  rusage usage{};
  pid_t waited = 0;
  do {
    waited = ::wait4(child, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  if (waited != child) {
    std::fprintf(stderr, "child_cpu: waiting for %s failed: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "child_cpu: %s was killed by signal %d\n", argv[1], WTERMSIG(status));
    return 1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child_cpu: %s exited with status %d\n", argv[1], WEXITSTATUS(status));
    return 1;
  }
  std::printf("%lld\n", microseconds(usage.ru_utime) + microseconds(usage.ru_stime));
  return 0;
}
