// Starts one program as a child with piped standard streams and reports what it does as events:
// one event per output line of either stream, then exactly one end: a termination event, sent only
// after both output streams have ended and the child has been reaped, or, when the child cannot be
// waited for, an error event naming the failed wait in its place. Events are delivered on the main
// context of the thread that started the child (the shell's event loop), in the order they were read.
// Where the events' receiver has too many of them waiting, the run stops reading until it has room
// again: the child then waits on its own writes, and no output is lost or held twice.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace installer::shell {

enum class CommandEventKind { stdoutLine, stderrLine, error, terminated };

struct CommandEvent {
  CommandEventKind kind;
  std::string text;               // the line (ending included) or the error description
  std::optional<int> exitCode;    // terminated: present when the child exited normally
  std::optional<int> signal;      // terminated: present when a signal ended the child
};

// The text of the error event that ends a run whose child could not be waited for begins so; any
// other error event stands for one lost output line or a stream that could not be read.
inline constexpr std::string_view WAIT_FAILURE_PREFIX = "waiting for the process failed: ";

[[nodiscard]] inline bool endsRun(const CommandEvent& event) {
  return event.kind == CommandEventKind::terminated ||
         (event.kind == CommandEventKind::error && std::string_view(event.text).starts_with(WAIT_FAILURE_PREFIX));
}

using CommandEventSink = std::function<void(const CommandEvent&)>;

// What holds a run's reading back while the receiver of its events is full. Asked after each read
// has been handed on; a run held back reads again only when `whenRoom`'s call comes, exactly once,
// on the event loop, never from inside `whenRoom` itself.
class OutputGate {
 public:
  virtual ~OutputGate() = default;
  [[nodiscard]] virtual bool hasRoom() const = 0;
  virtual void whenRoom(std::function<void()> resume) = 0;
};

struct CommandSpec {
  std::string program;                                        // path of the file to execute
  std::vector<std::string> arguments;                         // passed as given, nothing expanded
  std::vector<std::pair<std::string, std::string>> environment;  // laid over the host's own
};

struct CommandStart {
  bool started = false;
  int pid = 0;
  std::string error;  // why the child could not be started
};

// Starts the child. Its standard input is a pipe held open, and never written, until it ends; it
// gets the default SIGPIPE disposition back, whatever the host has set for itself. The sink is
// called from the event loop until (and including) the run's end, and never after it. A gate, when
// given, must outlive the run; without one the run reads as fast as the child writes.
[[nodiscard]] CommandStart startCommand(const CommandSpec& spec, CommandEventSink sink,
                                        OutputGate* gate = nullptr);

}  // namespace installer::shell
