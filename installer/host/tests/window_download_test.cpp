// Downloads in the real window: whatever the local page does to save a file, nothing is written to
// the downloads folder or the home directory; nor can it move the window to a remote page, whose
// own attempts to save files would be refused as well.
#include "installer/host/tests/temp_tree.h"
#include "installer/host/tests/user_directories.h"
#include "shell_fixtures/x_display.h"

#include "installer/host/app_config.h"
#include "installer/host/liveness.h"
#include "installer/host/page_assets.h"
#include "installer/host/shell.h"
#include "installer/host/shell_services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace installer {
PageAssets probePageAssets();
}

namespace installer::testing {
namespace {

// The remote page: links with a download attribute to a file of its own origin and to a blob,
// frames and a top-level navigation onto responses marked for saving or of a type the view cannot
// show, one at a time (a click that starts a navigation cancels the one before it); then it tells
// the server it is done.
constexpr const char* REMOTE_PAGE = R"html(<!doctype html>
<html><body><script>
function clickDownload(href, name) {
  var anchor = document.createElement('a');
  anchor.href = href;
  anchor.download = name;
  document.body.appendChild(anchor);
  anchor.click();
}
function frame(path) {
  var element = document.createElement('iframe');
  element.src = path;
  document.body.appendChild(element);
}
var steps = [
  function () { clickDownload('/notes.txt', 'notes.txt'); },
  function () { clickDownload(URL.createObjectURL(new Blob(['written by the remote page'])), 'fresh-download.txt'); },
  function () { frame('/attachment'); },
  function () { frame('/binary'); },
  function () { window.location.href = '/attachment-page'; },
];
steps.forEach(function (step, index) { setTimeout(step, 700 * index); });
// Again every second: on a busy machine the timers can fire in one burst, and a request made while
// the refused top-level navigation is being decided may be dropped with it.
setTimeout(function () {
  fetch('/done');
  setInterval(function () { fetch('/done'); }, 1000);
}, 700 * steps.length + 1000);
</script></body></html>)html";

// A plain HTTP server on the loopback interface, on a port of its own, serving the remote page and
// what it asks for, and keeping the paths it was asked for.
class RemoteSite {
 public:
  RemoteSite() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  RemoteSite(const RemoteSite&) = delete;
  RemoteSite& operator=(const RemoteSite&) = delete;
  ~RemoteSite() {
    stopping_ = true;
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  [[nodiscard]] bool listening() const { return port_ != 0; }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] bool asked(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requested_.contains(path);
  }
  [[nodiscard]] std::string requests() {
    std::lock_guard lock(mutex_);
    std::string list;
    for (const auto& path : requested_) list += path + " ";
    return list;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      answer(connection);
      ::close(connection);
    }
  }

  void answer(int connection) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd waiting{connection, POLLIN, 0};
      if (::poll(&waiting, 1, 2000) <= 0) return;
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) return;
      request.append(buffer, static_cast<size_t>(got));
    }
    const size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    {
      std::lock_guard lock(mutex_);
      requested_.insert(path);
    }
    static const std::map<std::string, std::pair<std::string, std::string>> RESOURCES{
        {"/", {"Content-Type: text/html", REMOTE_PAGE}},
        {"/notes.txt", {"Content-Type: text/plain", "written by the remote page"}},
        {"/attachment", {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"notes.txt\"",
                         "written by an attachment"}},
        {"/attachment-page",
         {"Content-Type: text/html\r\nContent-Disposition: ATTACHMENT;filename=fresh-download.txt",
          "written by a top-level attachment"}},
        {"/binary", {"Content-Type: application/octet-stream", "written by a binary response"}},
        {"/done", {"Content-Type: text/plain", "ok"}},
    };
    const auto found = RESOURCES.find(path);
    std::string response;
    if (found == RESOURCES.end()) {
      response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      const auto& [headers, body] = found->second;
      response = "HTTP/1.1 200 OK\r\n" + headers + "\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    }
    for (size_t sent = 0; sent < response.size();) {
      const ssize_t wrote = ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return;
      sent += static_cast<size_t>(wrote);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread server_;
  std::mutex mutex_;
  std::set<std::string> requested_;
};

// Every file below the directory with its contents.
std::map<std::string, std::string> snapshot(const std::filesystem::path& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    const std::string relative = std::filesystem::relative(entry.path(), directory).string();
    files[relative] = entry.is_regular_file() ? readFile(entry.path()) : std::string("<not a regular file>");
  }
  return files;
}

struct Progress {
  RemoteSite* site = nullptr;
  bool localDone = false;
  std::optional<std::string> stayedAt;  // where the local page was after trying to leave
  bool timedOut = false;
  int quietTicks = 0;  // ticks of 100 ms since the remote page said it was done
};

TEST(WindowDownloads, NoDownloadWritesTheDownloadsFolderOrTheHomeDirectory) {
  VirtualDisplay display;
  const std::string failure = display.start();
  ASSERT_TRUE(failure.empty()) << "cannot start a virtual display for the window test: " << failure;
  RemoteSite site;
  ASSERT_TRUE(site.listening()) << "cannot listen on the loopback interface";

  // The home and the downloads folder hold a file of the name the pages save under. The web view's
  // own data and caches live outside the home, so that anything new in it is a download.
  TempTree tree;
  const std::filesystem::path home = tree.directory("home");
  tree.file("home/notes.txt", "the home's own notes");
  tree.file("home/Downloads/notes.txt", "the downloads folder's own notes");
  const auto directories = userDirectories(tree.root(), home);
  const std::filesystem::path userDirs = std::filesystem::path(directories.at("XDG_CONFIG_HOME")) / "user-dirs.dirs";
  const auto downloadsIn = [&userDirs](const std::string& folder) {
    std::ofstream(userDirs, std::ios::trunc) << "XDG_DOWNLOAD_DIR=\"" << folder << "\"\n";
  };
  downloadsIn("$HOME/Downloads");
  for (const auto& [name, value] : webViewTestEnvironment()) setenv(name.c_str(), value.c_str(), 1);
  setenv("DISPLAY", display.name().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(proxy);
  const std::string directoriesFailure = useUserDirectories(directories);
  ASSERT_TRUE(directoriesFailure.empty()) << directoriesFailure;
  g_reload_user_special_dirs_cache();
  ASSERT_EQ(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), (home / "Downloads").string());
  const auto before = snapshot(home);

  Progress progress;
  progress.site = &site;
  g_timeout_add_seconds(
      240, [](gpointer data) -> gboolean {
        static_cast<Progress*>(data)->timedOut = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &progress);
  // Once the remote page is done, should the window ever have reached it, a little longer for
  // anything still on its way to a file.
  g_timeout_add(
      100, [](gpointer data) -> gboolean {
        auto* state = static_cast<Progress*>(data);
        if (!state->site->asked("/done")) return G_SOURCE_CONTINUE;
        if (++state->quietTicks < 15) return G_SOURCE_CONTINUE;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &progress);

  auto builder = shell::Builder::withDefaults();
  builder.registerService(shell::createShellCommandService([](const std::string&) {
    return std::optional<std::string>();
  }));
  builder.registerService(shell::createFileService());
  builder.setCommandHandler([&](std::string_view command, const HostCommandArguments& arguments) {
    if (command == "probe_mode") return HostCommandOutcome{true, true, "\"downloads\"", {}};
    if (command == "probe_downloads_done") {
      // The local page saved into the configured downloads folder; from now on none is (the
      // user directories say so by naming the home itself), so that a download would land in the
      // home directory.
      progress.localDone = true;
      downloadsIn("$HOME/");
      g_reload_user_special_dirs_cache();
      return HostCommandOutcome{true, true, nlohmann::json(site.url("/")).dump(), {}};
    }
    if (command == "probe_stayed") {
      progress.stayedAt = nlohmann::json::parse(arguments.jsonText, nullptr, false).value("location", "");
      gtk_main_quit();
      return HostCommandOutcome{true, true, "null", {}};
    }
    return handleHostCommand(command, arguments);
  });
  const shell::RunOutcome outcome = std::move(builder).buildAndRun(buildApplicationContext(probePageAssets()));
  ASSERT_TRUE(outcome.built) << outcome.error;
  ASSERT_FALSE(progress.timedOut) << "the page did not finish within 240 seconds; the remote site was asked for: "
                                  << site.requests();
  EXPECT_TRUE(progress.localDone);
  EXPECT_EQ(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), home.string()) << "the downloads folder stayed configured";
  // The window stayed on its page: the remote one was never asked for.
  EXPECT_EQ(progress.stayedAt, std::optional<std::string>("tessel://localhost/index.html"));
  EXPECT_FALSE(site.asked("/")) << site.requests();

  EXPECT_EQ(readFile(home / "notes.txt"), "the home's own notes");
  EXPECT_EQ(readFile(home / "Downloads" / "notes.txt"), "the downloads folder's own notes");
  EXPECT_EQ(snapshot(home), before);
}

}  // namespace
}  // namespace installer::testing
