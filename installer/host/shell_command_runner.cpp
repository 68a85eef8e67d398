#include "installer/host/shell_command_runner.h"

#include "installer/host/shell_lines.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace installer::shell {

namespace {

constexpr gsize READ_CHUNK_BYTES = 8192;

// Runs in the child between fork and exec, so it may only make async-signal-safe calls. An ignored
// signal stays ignored across exec; the worker is to see broken pipes the ordinary way.
void restoreChildSignals(gpointer) { signal(SIGPIPE, SIG_DFL); }

// One running child: owned by its own pending operations (two stream readers and the child watch),
// freed once the termination was sent.
class Run {
 public:
  Run(GPid pid, int stdinFd, int stdoutFd, int stderrFd, CommandEventSink sink, OutputGate* gate)
      : pid_(pid),
        stdinFd_(stdinFd),
        sink_(std::move(sink)),
        gate_(gate),
        stdout_{this, CommandEventKind::stdoutLine, g_unix_input_stream_new(stdoutFd, TRUE), {}},
        stderr_{this, CommandEventKind::stderrLine, g_unix_input_stream_new(stderrFd, TRUE), {}} {}

  ~Run() {
    g_object_unref(stdout_.input);
    g_object_unref(stderr_.input);
    // Standard input stays open, unwritten, until the child has ended.
    if (stdinFd_ >= 0) close(stdinFd_);
    g_spawn_close_pid(pid_);
  }

  void begin() {
    pendingOperations_ = 3;
    readNext(stdout_);
    readNext(stderr_);
    waitOnThread();
  }

 private:
  struct Stream {
    Run* owner;
    CommandEventKind kind;
    GInputStream* input;
    LineSplitter splitter;
  };

  void readNext(Stream& stream) {
    g_input_stream_read_bytes_async(stream.input, READ_CHUNK_BYTES, G_PRIORITY_DEFAULT, nullptr,
                                    &Run::onRead, &stream);
  }

  static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    auto* stream = static_cast<Stream*>(data);
    Run* run = stream->owner;
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (bytes == nullptr) {
      run->send(CommandEvent{CommandEventKind::error, error->message, {}, {}});
      g_error_free(error);
      run->operationDone();
      return;
    }
    gsize size = 0;
    const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (size == 0) {
      g_bytes_unref(bytes);
      run->sendLines(*stream, stream->splitter.finish());
      run->operationDone();
      return;
    }
    run->sendLines(*stream, stream->splitter.feed(std::string_view(chunk, size)));
    g_bytes_unref(bytes);
    // The stream's read stays outstanding (as a pending operation) while it is held back, so the
    // run cannot end, and be freed, before the gate lets it go on.
    if (run->gate_ != nullptr && !run->gate_->hasRoom()) {
      run->gate_->whenRoom([stream] { stream->owner->readNext(*stream); });
    } else {
      run->readNext(*stream);
    }
  }

  struct WaitOutcome {
    Run* run;
    int status;
    int error;  // errno of the failed wait, or 0
  };

  // The child is reaped on a thread of its own, so that a wait that fails (the child reaped
  // elsewhere, or SIGCHLD ignored) is known as such instead of passing for an exit with status 0.
  // The run outlives the thread's report: it is freed only after the wait is done.
  void waitOnThread() {
    GMainContext* context = g_main_context_ref_thread_default();
    std::thread([this, pid = pid_, context] {
      int status = 0;
      pid_t reaped;
      do {
        reaped = waitpid(pid, &status, 0);
      } while (reaped < 0 && errno == EINTR);
      auto* outcome = new WaitOutcome{this, status, reaped < 0 ? errno : 0};
      // Always queued on the context, never g_main_context_invoke: that runs the report right here
      // whenever the context is free at this moment (its thread between two iterations), and the
      // run's end would then be sent from this thread, racing the loop's own handling of the run.
      GSource* report = g_idle_source_new();
      g_source_set_priority(report, G_PRIORITY_DEFAULT);
      g_source_set_callback(report, &Run::onWaited, outcome,
                            [](gpointer data) { delete static_cast<WaitOutcome*>(data); });
      g_source_attach(report, context);
      g_source_unref(report);
      g_main_context_unref(context);
    }).detach();
  }

  static gboolean onWaited(gpointer data) {
    const auto* outcome = static_cast<const WaitOutcome*>(data);
    outcome->run->waitStatus_ = outcome->status;
    outcome->run->waitError_ = outcome->error;
    outcome->run->operationDone();
    return G_SOURCE_REMOVE;
  }

  void sendLines(const Stream& stream, const std::vector<OutputLine>& lines) {
    for (const auto& line : lines) {
      if (line.validUtf8) {
        send(CommandEvent{stream.kind, line.bytes, {}, {}});
      } else {
        send(CommandEvent{CommandEventKind::error, "output line is not valid UTF-8", {}, {}});
      }
    }
  }

  void operationDone() {
    if (--pendingOperations_ > 0) return;
    CommandEvent end{CommandEventKind::terminated, {}, {}, {}};
    if (waitError_ != 0) {
      end = CommandEvent{CommandEventKind::error, std::string(WAIT_FAILURE_PREFIX) + std::strerror(waitError_), {}, {}};
    } else {
      if (WIFEXITED(waitStatus_)) end.exitCode = WEXITSTATUS(waitStatus_);
      if (WIFSIGNALED(waitStatus_)) end.signal = WTERMSIG(waitStatus_);
    }
    send(end);
    delete this;
  }

  void send(const CommandEvent& event) {
    if (sink_) sink_(event);
  }

  GPid pid_;
  int stdinFd_;
  CommandEventSink sink_;
  OutputGate* gate_;
  Stream stdout_;
  Stream stderr_;
  int pendingOperations_ = 0;
  int waitStatus_ = 0;
  int waitError_ = 0;
};

}  // namespace

CommandStart startCommand(const CommandSpec& spec, CommandEventSink sink, OutputGate* gate) {
  gchar** environment = g_get_environ();
  for (const auto& [name, value] : spec.environment) {
    environment = g_environ_setenv(environment, name.c_str(), value.c_str(), TRUE);
  }
  std::vector<const gchar*> argv;
  argv.push_back(spec.program.c_str());
  for (const auto& argument : spec.arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);

  GPid pid = 0;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  GError* error = nullptr;
  // The child is reaped by the run's own waiter, so its pid stays valid until the run ends.
  const gboolean spawned = g_spawn_async_with_pipes_and_fds(
      nullptr, argv.data(), environment, G_SPAWN_DO_NOT_REAP_CHILD, &restoreChildSignals, nullptr, -1, -1,
      -1, nullptr, nullptr, 0, &pid, &stdinFd, &stdoutFd, &stderrFd, &error);
  g_strfreev(environment);
  if (!spawned) {
    CommandStart failed{false, 0, error->message};
    g_error_free(error);
    return failed;
  }
  (new Run(pid, stdinFd, stdoutFd, stderrFd, std::move(sink), gate))->begin();
  return CommandStart{true, static_cast<int>(pid), {}};
}

}  // namespace installer::shell
