#include "installer/host/tests/accessibility_bus.h"

#include "shell_fixtures/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

extern char** environ;

namespace installer::testing {

namespace {

using Json = nlohmann::json;

constexpr const char* BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* REGISTRY = "/usr/libexec/at-spi2-registryd";
// Debian's own interpreter, where python3-gi and the Atspi bindings are installed; a python3 of
// another installation first on the PATH would lack them.
constexpr const char* PYTHON = "/usr/bin/python3";
constexpr const char* SESSION_BUS = "/usr/bin/dbus-daemon";
constexpr const char* PACKAGES_HINT = " (tools/install-deps.sh installs dbus-daemon, at-spi2-core, python3-gi and "
                                      "gir1.2-atspi-2.0)";

// A session bus of the test's own: no service directories, so the bus starts nothing by itself,
// and the one policy a private bus of one user needs.
std::string sessionConfiguration(const std::filesystem::path& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// The accessibility bus's address as the launcher announces it on the display's root window, or
// nothing yet.
std::optional<std::string> announcedBusAddress(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) return std::nullopt;
  std::optional<std::string> address;
  const Atom property = XInternAtom(display, "AT_SPI_BUS", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 8192, False, XA_STRING, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr) {
    if (items > 0) address = std::string(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  XCloseDisplay(display);
  return address;
}

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return environment;
}

}  // namespace

pid_t AccessibilityBus::spawn(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& environment, const std::string& logName,
                              int* input, int* output, int deathSignal) {
  int toChild[2] = {-1, -1};
  int fromChild[2] = {-1, -1};
  if (input != nullptr && pipe2(toChild, O_CLOEXEC) != 0) return -1;
  if (output != nullptr && pipe2(fromChild, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> texts;
  for (const auto& [name, value] : environment) texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  std::vector<char*> args;
  for (auto& argument : arguments) args.push_back(argument.data());
  args.push_back(nullptr);
  const std::string log = (logs_ / logName).string();
  const pid_t parent = getpid();
  const pid_t group = group_;
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, group);
    // Ends with the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, deathSignal);
    if (getppid() != parent) _exit(127);
    const int devNull = open("/dev/null", O_RDWR);
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(input != nullptr ? toChild[0] : devNull, STDIN_FILENO);
    dup2(output != nullptr ? fromChild[1] : logFd, STDOUT_FILENO);
    dup2(logFd, STDERR_FILENO);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (child < 0) return -1;
  setpgid(child, group == 0 ? child : group);
  if (group_ == 0) group_ = child;
  children_.push_back(child);
  if (input != nullptr) {
    close(toChild[0]);
    *input = toChild[1];
  }
  if (output != nullptr) {
    close(fromChild[1]);
    *output = fromChild[0];
  }
  return child;
}

std::string AccessibilityBus::start(const std::filesystem::path& directory, const std::filesystem::path& logs,
                                    const std::string& display, const std::filesystem::path& listener) {
  logs_ = logs;
  std::filesystem::create_directories(logs_);
  const std::filesystem::path busDirectory = directory / "session-bus";
  std::filesystem::create_directories(busDirectory);
  std::filesystem::permissions(busDirectory, std::filesystem::perms::owner_all);
  const std::filesystem::path socket = busDirectory / "socket";
  const std::filesystem::path configuration = busDirectory / "session.conf";
  std::ofstream(configuration) << sessionConfiguration(socket);
  const std::string sessionAddress = "unix:path=" + socket.string();

  for (const char* program : {SESSION_BUS, BUS_LAUNCHER, REGISTRY, PYTHON}) {
    if (access(program, X_OK) != 0) return std::string("cannot run ") + program + PACKAGES_HINT;
  }
  std::map<std::string, std::string> environment = currentEnvironment();
  for (const char* name : {"NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS", "GTK_A11Y", "DBUS_SYSTEM_BUS_ADDRESS"}) {
    environment.erase(name);
  }
  environment["DISPLAY"] = display;
  environment["DBUS_SESSION_BUS_ADDRESS"] = sessionAddress;
  environment["GSETTINGS_BACKEND"] = "memory";

  if (spawn({SESSION_BUS, "--config-file=" + configuration.string(), "--nofork", "--print-address=1"}, environment,
            "session-bus.log") < 0) {
    return "cannot start the session bus";
  }
  // The socket's file stands from the moment it is bound, a little before the bus takes calls on
  // it; the address the bus prints comes once it does.
  if (!eventually(GENEROUS_WAIT, [&] {
        return std::filesystem::exists(socket) && !readFile(logs_ / "session-bus.log").empty();
      })) {
    return "the session bus did not open its socket; its log: " + readFile(logs_ / "session-bus.log");
  }
  // Some processes of the group are children of others (the launcher's own bus daemon), and the
  // parent-death signal reaches none of them: a watchman of the group, told when the test ends
  // however it ends, kills the whole group then.
  if (spawn({"/bin/sh", "-c", "trap 'kill -KILL 0' TERM; while :; do sleep 1000 & wait $!; done"}, environment,
            "watchman.log", nullptr, nullptr, SIGTERM) < 0) {
    return "cannot start the process group's watchman";
  }
  // The launcher puts the accessibility bus's socket in the runtime directory, and announces it
  // on the display; with accessibility on from the start, as a desktop's setting would have it.
  if (spawn({BUS_LAUNCHER, "--launch-immediately", "--a11y=1"}, environment, "bus-launcher.log") < 0) {
    return "cannot start the accessibility bus launcher";
  }
  std::optional<std::string> address;
  if (!eventually(GENEROUS_WAIT, [&] { return (address = announcedBusAddress(display)).has_value(); })) {
    return "the accessibility bus launcher announced no bus on the display; its log: " +
           readFile(logs_ / "bus-launcher.log");
  }
  environment["AT_SPI_BUS_ADDRESS"] = *address;
  // Started here rather than by the bus on demand, which would leave it to nobody.
  if (spawn({REGISTRY}, environment, "registry.log") < 0) return "cannot start the accessibility registry";
  listener_ = spawn({PYTHON, listener.string()}, environment, "listener.log", &requests_, &replies_);
  if (listener_ < 0) return "cannot start the bus listener";
  fcntl(replies_, F_SETFL, fcntl(replies_, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + GENEROUS_WAIT;
  while (!listening_ && std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{replies_, POLLIN, 0};
    if (poll(&waiting, 1, 200) <= 0) continue;
    const bool hungUp = (waiting.revents & POLLHUP) != 0;
    collect();
    if (hungUp) break;
  }
  if (!listening_) return "the bus listener did not start listening: " + listenerTrouble();
  watch_ = g_unix_fd_add(replies_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
                         [](gint, GIOCondition condition, gpointer data) -> gboolean {
                           auto* self = static_cast<AccessibilityBus*>(data);
                           self->collect();
                           if ((condition & G_IO_HUP) == 0) return G_SOURCE_CONTINUE;
                           self->watch_ = 0;  // the listener has gone: nothing more to read
                           return G_SOURCE_REMOVE;
                         },
                         this);

  // The window, in this process: the same buses, and the toolkit's bridge to them.
  unsetenv("NO_AT_BRIDGE");
  unsetenv("GTK_A11Y");
  unsetenv("AT_SPI_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", sessionAddress.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  return {};
}

void AccessibilityBus::collect() {
  if (replies_ < 0) return;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(replies_, buffer, sizeof buffer);
    if (got <= 0) break;
    pending_.append(buffer, static_cast<size_t>(got));
  }
  size_t end = 0;
  while ((end = pending_.find('\n')) != std::string::npos) {
    const Json record = Json::parse(pending_.substr(0, end), nullptr, false);
    pending_.erase(0, end + 1);
    if (!record.is_object()) continue;
    if (record.contains("ready")) listening_ = true;
    if (record.contains("event")) events_.push_back(record["event"]);
    if (record.contains("answer") && record["answer"].is_number_integer()) {
      answers_[record["answer"].get<int>()] = record;
    }
  }
}

int AccessibilityBus::ask(Json request) {
  const int id = nextId_++;
  request["id"] = id;
  const std::string line = request.dump() + "\n";
  // Requests are small, and the listener reads each as it comes.
  if (requests_ >= 0 && write(requests_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    answers_[id] = Json{{"answer", id}, {"error", "the bus listener takes no more requests: " + listenerTrouble()}};
  }
  return id;
}

std::optional<Json> AccessibilityBus::answer(int id) {
  collect();
  const auto found = answers_.find(id);
  if (found == answers_.end()) return std::nullopt;
  Json result = found->second;
  answers_.erase(found);
  return result;
}

const std::vector<Json>& AccessibilityBus::events() {
  collect();
  return events_;
}

std::string AccessibilityBus::listenerTrouble() {
  siginfo_t info{};
  // Looked at, not reaped: stop() reaps it.
  const bool ended = listener_ > 0 && waitid(P_PID, static_cast<id_t>(listener_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     info.si_pid == listener_;
  return (ended ? "it ended; " : "") + std::string("its log: ") + readFile(logs_ / "listener.log");
}

void AccessibilityBus::stop() {
  if (watch_ != 0) g_source_remove(watch_);
  watch_ = 0;
  if (requests_ >= 0) close(requests_);
  if (replies_ >= 0) close(replies_);
  requests_ = replies_ = -1;
  if (group_ > 0) {
    kill(-group_, SIGTERM);
    for (const pid_t child : children_) {
      if (!waitForChild(child, std::chrono::seconds(10))) kill(child, SIGKILL);
    }
    // What the children started in their group goes with them.
    kill(-group_, SIGKILL);
    for (const pid_t child : children_) {
      int status = 0;
      waitpid(child, &status, 0);
    }
  }
  children_.clear();
  group_ = 0;
}

}  // namespace installer::testing
