#include "installer/host/shell_command_runner.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace installer::shell {
namespace {

// One child run to its end on a main loop of the test's own, every event recorded as it came.
struct RecordedRun {
  CommandStart start;
  std::vector<CommandEvent> events;
  // Whether the child's pid still named a process (running, or a zombie not yet reaped) when the
  // termination event arrived.
  bool childStillThereAtTermination = true;
};

RecordedRun runToEnd(const CommandSpec& spec) {
  RecordedRun run;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  run.start = startCommand(spec, [&run, loop](const CommandEvent& event) {
    run.events.push_back(event);
    if (endsRun(event)) {
      run.childStillThereAtTermination = kill(run.start.pid, 0) == 0 || errno != ESRCH;
      g_main_loop_quit(loop);
    }
  });
  if (run.start.started) {
    const guint timeout = g_timeout_add_seconds(
        120, [](gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); return G_SOURCE_REMOVE; }, loop);
    g_main_loop_run(loop);
    if (run.events.empty() || !endsRun(run.events.back())) {
      ADD_FAILURE() << "the child's run did not end within 120 seconds";
    } else {
      g_source_remove(timeout);
    }
  }
  g_main_loop_unref(loop);
  return run;
}

CommandSpec shell(const std::string& script, std::vector<std::string> extra = {}) {
  CommandSpec spec{"/bin/sh", {"-c", script, "sh"}, {}};
  for (auto& argument : extra) spec.arguments.push_back(std::move(argument));
  return spec;
}

std::vector<std::string> linesOf(const RecordedRun& run, CommandEventKind kind) {
  std::vector<std::string> lines;
  for (const auto& event : run.events) {
    if (event.kind == kind) lines.push_back(event.text);
  }
  return lines;
}

TEST(CommandRunner, StreamsBothOutputsAndEndsWithOneTerminationAfterReaping) {
  const RecordedRun run = runToEnd(shell(
      "echo out1; echo err1 >&2; sleep 0.1; echo out2; printf 'err2' >&2; sleep 0.1; printf 'tail'; exit 7"));
  ASSERT_TRUE(run.start.started) << run.start.error;
  EXPECT_GT(run.start.pid, 0);
  EXPECT_EQ(linesOf(run, CommandEventKind::stdoutLine), (std::vector<std::string>{"out1\n", "out2\n", "tail"}));
  EXPECT_EQ(linesOf(run, CommandEventKind::stderrLine), (std::vector<std::string>{"err1\n", "err2"}));
  ASSERT_FALSE(run.events.empty());
  const CommandEvent& last = run.events.back();
  ASSERT_EQ(last.kind, CommandEventKind::terminated);
  EXPECT_EQ(last.exitCode, 7);
  EXPECT_FALSE(last.signal.has_value());
  EXPECT_FALSE(run.childStillThereAtTermination) << "termination was sent before the child was reaped";
  int terminations = 0;
  for (const auto& event : run.events) terminations += event.kind == CommandEventKind::terminated;
  EXPECT_EQ(terminations, 1);
}

TEST(CommandRunner, AChildThatCannotBeWaitedForEndsWithOneErrorNamingTheWait) {
  // With SIGCHLD ignored the kernel reaps the child itself, and the wait fails with ECHILD once it
  // has ended: the run must end all the same, and not pass the failure off as an exit status.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
  const RecordedRun run = runToEnd(shell("echo out; echo err >&2"));
  ASSERT_EQ(sigaction(SIGCHLD, &previous, nullptr), 0);
  ASSERT_TRUE(run.start.started) << run.start.error;
  EXPECT_EQ(linesOf(run, CommandEventKind::stdoutLine), std::vector<std::string>{"out\n"});
  EXPECT_EQ(linesOf(run, CommandEventKind::stderrLine), std::vector<std::string>{"err\n"});
  EXPECT_TRUE(linesOf(run, CommandEventKind::terminated).empty()) << "a failed wait was reported as a termination";
  ASSERT_FALSE(run.events.empty());
  const CommandEvent& last = run.events.back();
  ASSERT_EQ(last.kind, CommandEventKind::error);
  EXPECT_EQ(last.text, std::string(WAIT_FAILURE_PREFIX) + std::strerror(ECHILD));
  int ends = 0;
  for (const auto& event : run.events) ends += endsRun(event);
  EXPECT_EQ(ends, 1);
}

TEST(CommandRunner, TerminationWaitsWhileABackgroundProcessHoldsAStreamOpen) {
  // The child itself ends at once; its background process keeps standard output open for a while.
  const RecordedRun run = runToEnd(shell("(sleep 0.5; echo late) & echo early; exit 0"));
  ASSERT_TRUE(run.start.started) << run.start.error;
  ASSERT_EQ(run.events.size(), 3u);
  EXPECT_EQ(run.events[0].text, "early\n");
  EXPECT_EQ(run.events[1].text, "late\n");
  EXPECT_EQ(run.events[2].kind, CommandEventKind::terminated);
  EXPECT_EQ(run.events[2].exitCode, 0);
}

TEST(CommandRunner, ASignalEndsTheChildWithoutExitCode) {
  const RecordedRun run = runToEnd(shell("echo before; kill -TERM $$; echo after"));
  ASSERT_TRUE(run.start.started) << run.start.error;
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(linesOf(run, CommandEventKind::stdoutLine), std::vector<std::string>{"before\n"});
  EXPECT_EQ(run.events.back().kind, CommandEventKind::terminated);
  EXPECT_FALSE(run.events.back().exitCode.has_value());
  EXPECT_EQ(run.events.back().signal, SIGTERM);
}

TEST(CommandRunner, ChildGetsTheDefaultSigpipeDispositionBack) {
  ASSERT_NE(std::signal(SIGPIPE, SIG_IGN), SIG_ERR);
  const RecordedRun run = runToEnd(shell("exec grep SigIgn /proc/self/status"));
  ASSERT_TRUE(run.start.started) << run.start.error;
  const auto lines = linesOf(run, CommandEventKind::stdoutLine);
  ASSERT_EQ(lines.size(), 1u);
  const unsigned long long ignored = std::strtoull(lines[0].substr(lines[0].find(':') + 1).c_str(), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << lines[0];
  std::signal(SIGPIPE, SIG_DFL);
}

TEST(CommandRunner, ArgumentsPassUnchangedAndEnvironmentIsLaidOverTheHostsOwn) {
  ASSERT_EQ(setenv("RUNNER_TEST_INHERITED", "kept", 1), 0);
  ASSERT_EQ(setenv("RUNNER_TEST_REPLACED", "old", 1), 0);
  CommandSpec spec = shell(
      "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; "
      "echo \"$RUNNER_TEST_INHERITED $RUNNER_TEST_REPLACED $RUNNER_TEST_ADDED\"",
      {"two words", "", "*", "$HOME", "--flag=\"q\""});
  spec.environment = {{"RUNNER_TEST_REPLACED", "new"}, {"RUNNER_TEST_ADDED", "added"}};
  const RecordedRun run = runToEnd(spec);
  ASSERT_TRUE(run.start.started) << run.start.error;
  EXPECT_EQ(linesOf(run, CommandEventKind::stdoutLine),
            (std::vector<std::string>{"[two words]\n", "[]\n", "[*]\n", "[$HOME]\n", "[--flag=\"q\"]\n",
                                      "kept new added\n"}));
}

TEST(CommandRunner, StandardInputStaysOpenAndEmpty) {
  // A read of standard input would see end-of-file if the pipe were closed; it must time out instead.
  const RecordedRun run = runToEnd(shell("if timeout 0.3 cat; then echo closed; else echo open; fi"));
  ASSERT_TRUE(run.start.started) << run.start.error;
  EXPECT_EQ(linesOf(run, CommandEventKind::stdoutLine), std::vector<std::string>{"open\n"});
}

TEST(CommandRunner, LineThatIsNotUtf8BecomesAnErrorEventInItsPlace) {
  const RecordedRun run = runToEnd(shell("echo good; printf 'bad\\377\\n'; echo fine"));
  ASSERT_TRUE(run.start.started) << run.start.error;
  ASSERT_EQ(run.events.size(), 4u);
  EXPECT_EQ(run.events[0].text, "good\n");
  EXPECT_EQ(run.events[1].kind, CommandEventKind::error);
  EXPECT_EQ(run.events[2].text, "fine\n");
  EXPECT_EQ(run.events[3].kind, CommandEventKind::terminated);
}

// The thread of this process that sleeps in a wait for a child, as /proc shows it, or nothing.
std::optional<std::string> threadWaitingForAChild() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream syscallFile(entry.path() / "syscall");
    long number = -1;
    if (syscallFile >> number && number == SYS_wait4) return entry.path().filename().string();
  }
  return std::nullopt;
}

// Polls, without running the loop, until the condition holds or a minute has passed.
template <typename Condition>
bool pollFor(Condition condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The reap is reported by a thread of the run's own. Here the loop is idle at that moment, its
// thread between two iterations (as a GTK main loop is between events, or as the page's fetch
// leaves it): the end must still wait for the loop, and be sent on the thread that started the child.
TEST(CommandRunner, TheEndIsSentFromTheLoopEvenWhenTheReapIsReportedWhileTheLoopIsIdle) {
  const std::thread::id loopThread = std::this_thread::get_id();
  std::vector<CommandEvent> events;
  std::vector<std::thread::id> senders;
  const CommandStart start = startCommand(
      shell("exec >&- 2>&-; exec sleep 600"), [&events, &senders](const CommandEvent& event) {
        events.push_back(event);
        senders.push_back(std::this_thread::get_id());
      });
  ASSERT_TRUE(start.started) << start.error;
  const std::string descriptors = "/proc/" + std::to_string(start.pid) + "/fd/";
  // Both streams end at the loop first, so that the reap is all that is left of the run.
  ASSERT_TRUE(pollFor([&descriptors] {
    return !std::filesystem::exists(descriptors + "1") && !std::filesystem::exists(descriptors + "2");
  })) << "the child did not close its output";
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(events.empty());

  std::optional<std::string> waiter;
  ASSERT_TRUE(pollFor([&waiter] { return (waiter = threadWaitingForAChild()).has_value(); }))
      << "no thread waits for the child";
  ASSERT_EQ(kill(start.pid, SIGTERM), 0);
  ASSERT_TRUE(pollFor([&start] { return kill(start.pid, 0) != 0 && errno == ESRCH; })) << "not reaped";
  ASSERT_TRUE(pollFor([&waiter] { return !std::filesystem::exists("/proc/self/task/" + *waiter); }))
      << "the thread that reaped the child did not finish";

  bool timedOut = false;
  const guint timeout = g_timeout_add_seconds(
      120, [](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &timedOut);
  while (!timedOut && (events.empty() || !endsRun(events.back()))) g_main_context_iteration(nullptr, TRUE);
  if (!timedOut) g_source_remove(timeout);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, CommandEventKind::terminated);
  EXPECT_EQ(events[0].signal, SIGTERM);
  EXPECT_EQ(senders[0], loopThread) << "the end was sent from the thread that reaped the child";
}

TEST(CommandRunner, MissingProgramIsNotStarted) {
  bool called = false;
  const CommandStart start =
      startCommand(CommandSpec{"/nonexistent/bootstrap.sh", {}, {}}, [&called](const CommandEvent&) { called = true; });
  EXPECT_FALSE(start.started);
  EXPECT_FALSE(start.error.empty());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace installer::shell
