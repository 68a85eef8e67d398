#include "installer/host/shell_command_runner.h"

#include "installer/host/shell_lines.h"

#include <gio/gio.h>

#include <csignal>
#include <cstdlib>
#include <memory>

namespace installer::shell {

namespace {

constexpr gsize READ_CHUNK_BYTES = 8192;

// Runs in the child between fork and exec, so it may only make async-signal-safe calls. An ignored
// signal stays ignored across exec; the worker is to see broken pipes the ordinary way.
void restoreChildSignals(gpointer) { signal(SIGPIPE, SIG_DFL); }

// One running child: owned by its own pending operations, freed once the termination was sent.
class Run {
 public:
  Run(GSubprocess* process, CommandEventSink sink) : process_(process), sink_(std::move(sink)) {}
  ~Run() { g_object_unref(process_); }

  void begin() {
    pendingOperations_ = 3;
    readNext(stdout_);
    readNext(stderr_);
    g_subprocess_wait_async(process_, nullptr, &Run::onWaited, this);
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
      run->streamEnded(*stream);
      return;
    }
    gsize size = 0;
    const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (size == 0) {
      g_bytes_unref(bytes);
      run->sendLines(*stream, stream->splitter.finish());
      run->streamEnded(*stream);
      return;
    }
    run->sendLines(*stream, stream->splitter.feed(std::string_view(chunk, size)));
    g_bytes_unref(bytes);
    run->readNext(*stream);
  }

  static void onWaited(GObject* source, GAsyncResult* result, gpointer data) {
    auto* run = static_cast<Run*>(data);
    GError* error = nullptr;
    if (g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error)) {
      run->waited_ = true;
    } else {
      run->waitError_ = error->message;
      g_error_free(error);
    }
    run->operationDone();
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

  void streamEnded(Stream&) { operationDone(); }

  void operationDone() {
    if (--pendingOperations_ > 0) return;
    if (waited_) {
      CommandEvent end{CommandEventKind::terminated, {}, {}, {}};
      if (g_subprocess_get_if_exited(process_)) end.exitCode = g_subprocess_get_exit_status(process_);
      if (g_subprocess_get_if_signaled(process_)) end.signal = g_subprocess_get_term_sig(process_);
      send(end);
    } else {
      send(CommandEvent{CommandEventKind::error, "cannot wait for the command: " + waitError_, {}, {}});
    }
    delete this;
  }

  void send(const CommandEvent& event) {
    if (sink_) sink_(event);
  }

  GSubprocess* process_;
  CommandEventSink sink_;
  Stream stdout_{this, CommandEventKind::stdoutLine, g_subprocess_get_stdout_pipe(process_), {}};
  Stream stderr_{this, CommandEventKind::stderrLine, g_subprocess_get_stderr_pipe(process_), {}};
  int pendingOperations_ = 0;
  bool waited_ = false;
  std::string waitError_;
};

}  // namespace

CommandStart startCommand(const CommandSpec& spec, CommandEventSink sink) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  for (const auto& [name, value] : spec.environment) {
    g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
  }
  g_subprocess_launcher_set_child_setup(launcher, &restoreChildSignals, nullptr, nullptr);

  std::vector<const gchar*> argv;
  argv.push_back(spec.program.c_str());
  for (const auto& argument : spec.arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);

  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  if (process == nullptr) {
    CommandStart failed{false, 0, error->message};
    g_error_free(error);
    return failed;
  }
  const gchar* identifier = g_subprocess_get_identifier(process);
  const int pid = identifier != nullptr ? std::atoi(identifier) : 0;
  (new Run(process, std::move(sink)))->begin();
  return CommandStart{true, pid, {}};
}

}  // namespace installer::shell
