/*
 * Runs a private Xvfb server, inspects it over short-lived Xlib connections, and starts child
 * processes whose output lands in files. VirtualDisplay::start forks Xvfb, learns the display
 * number through a pipe and keeps ":N" for the other calls. Its destructor ends and reaps the
 * server. listTitledWindows, requestWindowClose and captureScreen each open their own
 * DisplayConnection, which silences X errors process-wide for exactly its lifetime. spawnChild,
 * waitForChild and stopChild cover the process side: they spawn, poll for the exit status, and
 * escalate from SIGTERM to SIGKILL. Both kinds of forked child ask to receive SIGTERM when the
 * test process dies.
 */
#include "x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace installer::testing {

namespace {

// Points into each string's own buffer and ends the array with nullptr, as execve expects. The
// pointers stay valid only while texts lives unchanged, which is why spawnChild keeps its copies
// alive across the fork.
std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A connection to the display for one query. The window under test can map, unmap or destroy its
// helper windows between two requests; the default handler would end the whole test process on
// the BadWindow that follows, where a vanished window is simply no longer listed.
class DisplayConnection {
 public:
  // previous_ is declared before display_, so the handler is swapped in before the connection
  // opens. display_ is nullptr when the display cannot be reached, and every caller checks get()
  // before using it.
  explicit DisplayConnection(const std::string& displayName)
      : previous_(XSetErrorHandler(ignoreError)), display_(XOpenDisplay(displayName.c_str())) {}
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  // Closing before restoring the handler keeps any error reported while the connection shuts down
  // away from the previous handler.
  ~DisplayConnection() {
    if (display_ != nullptr) XCloseDisplay(display_);
    XSetErrorHandler(previous_);
  }
  [[nodiscard]] Display* get() const { return display_; }

 private:
  // Dropping errors leaves each failure to show in its call's own result. For example,
  // XGetWindowAttributes returns 0 for a vanished window, which listTitledWindows then treats as
  // not viewable.
  static int ignoreError(Display*, XErrorEvent*) { return 0; }
  XErrorHandler previous_;
  Display* display_;
};

}  // namespace

// pid_ is positive once start() has forked, whether or not Xvfb later reported a number. The
// waitpid blocks until the server has exited, so it is reaped.
VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string VirtualDisplay::start() {
  int pipeFds[2];
  // Both ends are close-on-exec, so neither leaks into any program the test execs; the child
  // duplicates the write end below.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  // Taken before fork so the child can tell whether its parent already died, in which case
  // getppid() returns another process.
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    // The server must not outlive a test that is killed before it can stop it, also one killed
    // before the death signal took hold.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    // The write end must survive exec for -displayfd; everything else stays close-on-exec.
    const int writeFd = dup(pipeFds[1]);
    const std::string fd = std::to_string(writeFd);
    // Xvfb's standard streams go to /dev/null; only the display number comes back, through the
    // pipe.
    const int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    // With -displayfd, Xvfb picks a free display number itself and writes it to that descriptor,
    // ended by a newline. -noreset keeps the server from resetting when its last client
    // disconnects, and -nolisten tcp leaves only local connections.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    // Reached only when exec fails; the write end then closes and the parent reads end of file.
    _exit(127);
  }
  // Recorded before the number arrives, so the destructor also stops a server that never reports
  // one.
  pid_ = child;
  // Without closing the parent's copy of the write end, read would never see end of file, and a
  // failed exec would cost the whole GENEROUS_WAIT.
  close(pipeFds[1]);
  std::string number;
  pollfd waiting{pipeFds[0], POLLIN, 0};
  // Polls in 200 ms slices until the deadline. A read may deliver only part of the number, so
  // pieces are appended until a newline shows up.
  const auto deadline = std::chrono::steady_clock::now() + GENEROUS_WAIT;
  while (std::chrono::steady_clock::now() < deadline) {
    if (poll(&waiting, 1, 200) > 0) {
      char buffer[32];
      const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
      // 0 means every write end is closed (Xvfb exited or never started) and -1 is an error;
      // either ends the wait.
      if (got <= 0) break;
      number.append(buffer, static_cast<size_t>(got));
      if (number.find('\n') != std::string::npos) break;
    }
  }
  close(pipeFds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  // Empty when the deadline passed, Xvfb closed the pipe first, or it wrote only spaces and
  // newlines; pid_ stays set either way.
  if (number.empty()) {
    return "Xvfb did not report a display number (is the package xvfb installed? tools/install-deps.sh "
           "installs it)";
  }
  name_ = ":" + number;
  return {};
}

// Looks only at direct children of the root, which are the top-level windows since no window
// manager reparents them. Each window costs up to four requests, and any of them may fail on a
// window that has vanished meanwhile.
std::vector<WindowFacts> listTitledWindows(const std::string& displayName) {
  std::vector<WindowFacts> windows;
  const DisplayConnection connection(displayName);
  Display* display = connection.get();
  if (display == nullptr) return windows;
  const Window root = DefaultRootWindow(display);
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom netWmIcon = XInternAtom(display, "_NET_WM_ICON", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) != 0) {
    for (unsigned index = 0; index < count; ++index) {
      const Window window = children[index];
      WindowFacts facts;
      facts.id = window;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      // The length is in 32-bit units, so up to 4096 bytes of title are read; for this 8-bit
      // property, items is the byte count.
      if (XGetWindowProperty(display, window, netWmName, 0, 1024, False, utf8, &type, &format, &items,
                             &after, &data) == Success && data != nullptr) {
        facts.title.assign(reinterpret_cast<char*>(data), items);
        XFree(data);
      }
      if (facts.title.empty()) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) != 0 && name != nullptr) {
          facts.title = name;
          XFree(name);
        }
      }
      // Untitled windows are skipped before their geometry is fetched.
      if (facts.title.empty()) continue;
      XWindowAttributes attributes;
      // For a vanished window this fails, viewable stays false, and the window is dropped just
      // below.
      if (XGetWindowAttributes(display, window, &attributes) != 0) {
        facts.x = attributes.x;
        facts.y = attributes.y;
        facts.width = attributes.width;
        facts.height = attributes.height;
        facts.viewable = attributes.map_state == IsViewable;
        facts.popup = attributes.override_redirect != 0;
      }
      // The toolkit's hidden helper windows (client leader and the like) are no windows of the app.
      if (!facts.viewable) continue;
      // The title's buffer was freed above, so data is reset to keep the check after this call
      // from seeing that stale pointer.
      data = nullptr;
      if (XGetWindowProperty(display, window, netWmIcon, 0, 1 << 20, False, XA_CARDINAL, &type, &format,
                             &items, &after, &data) == Success && data != nullptr) {
        // Format-32 properties come back as longs.
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        // items counts 32-bit values, each held in its own unsigned long, so the copy keeps one
        // value per element: e.g. 2 + 16 * 16 = 258 for one 16 x 16 icon.
        facts.icon.assign(values, values + items);
        XFree(data);
      }
      windows.push_back(std::move(facts));
    }
    // Freed only in the success branch; on failure children was never set.
    if (children != nullptr) XFree(children);
  }
  return windows;
}

// Builds the ClientMessage a window manager sends: type WM_PROTOCOLS, format 32, first datum the
// WM_DELETE_WINDOW atom, second a timestamp. With an empty event mask, XSendEvent delivers to the
// client that created the window. True only means the event was sent; with errors ignored, a
// window that no longer exists also gives true.
bool requestWindowClose(const std::string& displayName, unsigned long window) {
  const DisplayConnection connection(displayName);
  Display* display = connection.get();
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  // Waits until the server has processed the request, so the event has reached the server when the
  // call returns.
  XSync(display, False);
  return sent;
}

// The offset is (y * width + x) * 3. For example, with width 1024 and point (2, 1): (1024 + 2) * 3
// = 3078, the red byte; green and blue follow, and the three are packed high to low.
std::uint32_t Screenshot::pixel(int x, int y) const {
  const size_t offset = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  return (static_cast<std::uint32_t>(rgb[offset]) << 16) | (static_cast<std::uint32_t>(rgb[offset + 1]) << 8) |
         rgb[offset + 2];
}

// Writes binary PPM: a text header of P6, width, height and maximum 255, then the rows as stored,
// already top to bottom with 3 bytes a pixel.
void Screenshot::writePpm(const std::filesystem::path& file) const {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
}

// Reads the whole root window with one XGetImage and converts it pixel by pixel; returns nullopt
// when the display cannot be opened or the image cannot be read.
std::optional<Screenshot> captureScreen(const std::string& displayName) {
  const DisplayConnection connection(displayName);
  Display* display = connection.get();
  if (display == nullptr) return std::nullopt;
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  std::optional<Screenshot> shot;
  if (image != nullptr) {
    Screenshot result;
    result.width = attributes.width;
    result.height = attributes.height;
    result.rgb.reserve(static_cast<size_t>(result.width) * static_cast<size_t>(result.height) * 3);
    for (int y = 0; y < result.height; ++y) {
      for (int x = 0; x < result.width; ++x) {
        const unsigned long value = XGetPixel(image, x, y);
        // Each masked channel is shifted down by 16, 8 or 0 bits and cut to a byte, which yields
        // the channel's value when the masks are 0xFF0000, 0x00FF00 and 0x0000FF.
        result.rgb.push_back(static_cast<std::uint8_t>((value & image->red_mask) >> 16));
        result.rgb.push_back(static_cast<std::uint8_t>((value & image->green_mask) >> 8));
        result.rgb.push_back(static_cast<std::uint8_t>(value & image->blue_mask));
      }
    }
    XDestroyImage(image);
    shot = std::move(result);
  }
  return shot;
}

// The child's environment is the test's own, minus unsetEnvironment, plus setEnvironment, so a
// name in both lists ends up set. The map also sorts entries by name and drops any without '='.
Child spawnChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& setEnvironment,
                 const std::vector<std::string>& unsetEnvironment, const std::filesystem::path& outputDirectory) {
  Child child;
  child.stdoutFile = outputDirectory / "stdout.txt";
  child.stderrFile = outputDirectory / "stderr.txt";
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& name : unsetEnvironment) environment.erase(name);
  for (const auto& [name, value] : setEnvironment) environment[name] = value;
  std::vector<std::string> environmentTexts;
  for (const auto& [name, value] : environment) environmentTexts.push_back(name + "=" + value);
  // cStrings needs mutable strings, so argv is copied. arguments and environmentTexts must outlive
  // the fork for the pointers to stay valid.
  std::vector<std::string> arguments = argv;
  auto argvPointers = cStrings(arguments);
  auto envPointers = cStrings(environmentTexts);
  // The paths are turned into strings before fork, so the child only has to open, dup2 and exec.
  const std::string outPath = child.stdoutFile.string();
  const std::string errPath = child.stderrFile.string();
  const pid_t parent = getpid();
  // A failed fork leaves a negative pid in the returned Child, which stopChild ignores.
  child.pid = fork();
  if (child.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    // Each spawn truncates both files, so they hold only this child's output.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // execve does not search PATH, so argv[0] must be a path to the program; on failure, status
    // 127 reaches waitForChild.
    execve(argvPointers[0], argvPointers.data(), envPointers.data());
    _exit(127);
  }
  return child;
}

// Polls with WNOHANG every 50 ms, where 0 means still running. A negative result, such as for a
// pid already reaped, gives nullopt just like a timeout, so callers cannot tell the two apart. A
// timeout of zero checks once.
std::optional<int> waitForChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Sends SIGTERM first; if the child has not exited after 5 seconds, sends SIGKILL and reaps it
// with a blocking wait.
void stopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!waitForChild(pid, std::chrono::seconds(5))) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, std::string> webViewTestEnvironment() {
  return {{"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}};
}

}  // namespace installer::testing
