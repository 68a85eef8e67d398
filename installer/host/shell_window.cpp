// The shell on GTK 3 and WebKitGTK: the window with its default menu bar and icon, the web view, the
// local-page scheme that serves the embedded assets, the script message handler that carries the
// page's requests to the bridge, the click script for new-window links, and what keeps the one page
// in place (no navigation after its first load, a context menu without browser items). Every GTK
// and WebKit call of the installer lives in this file.
#include "installer/host/shell.h"

#include "installer/host/app_config.h"
#include "installer/host/page_assets.h"
#include "installer/host/shell_services.h"
#include "tab_stops.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace installer::shell {

namespace {

constexpr const char* MESSAGE_HANDLER_NAME = "qvorIpc";
constexpr const char* SHELL_SCRIPT_WORLD = "tessel-shell";

// Watches clicks once the document is ready and hands a new-window link of the web schemes to the
// link opener, cancelling the web view's own handling of that click. Defines no global name.
constexpr const char* NEW_WINDOW_LINK_SCRIPT = R"js((function () {
  function nearestAnchor(node) {
    for (var element = node; element; element = element.parentElement) {
      if (element.tagName && element.tagName.toLowerCase() === 'a') return element;
    }
    return null;
  }
  function watch() {
    document.body.addEventListener('click', function (event) {
      var anchor = nearestAnchor(event.target);
      if (!anchor) return;
      var href = anchor.href;
      if (typeof href !== 'string' || href === '') return;
      if (!(href.indexOf('http://') === 0 || href.indexOf('https://') === 0 ||
            href.indexOf('mailto:') === 0 || href.indexOf('tel:') === 0)) return;
      if (anchor.target !== '_blank') return;
      event.preventDefault();
      var handlers = window.webkit && window.webkit.messageHandlers;
      var handler = handlers && handlers.qvorIpc;
      if (!handler) return;
      handler.postMessage(JSON.stringify({ cmd: 'shell|open', args: { url: href } }))
        .then(function () {}, function () {});
    });
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', watch);
  } else {
    watch();
  }
})();)js";

struct Application {
  ApplicationContext context;
  std::vector<std::unique_ptr<Service>> services;  // built-in ones first, then the registered ones
  std::unique_ptr<Bridge> bridge;
  const WindowConfig* windowConfig = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The start page's address, and whether its one load has been let through.
  std::string startAddress;
  bool startLoadAdmitted = false;
  // The address of the document that is committed in the view: the page that sends the requests.
  // The view's own address already names the next page while a navigation is still provisional,
  // when the document that posts messages is the old one.
  std::string committedPageUri;
};

[[noreturn]] void stopWithFatalError(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  std::exit(FATAL_EXIT_STATUS);
}

// --- local-page scheme -------------------------------------------------------------------------

void serveLocalPage(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<Application*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path;
  if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr)) {
    path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
  }
  PageResolution resolution;
  try {
    resolution = resolvePageRequest(*app->context.assets, path,
                                    app->context.config.security.contentSecurityPolicy);
  } catch (const std::exception&) {
    resolution.outcome = PageRequestOutcome::notFound;
  }
  if (resolution.outcome == PageRequestOutcome::entropyFailed) {
    stopWithFatalError("no nonce for the page's content security policy: the entropy source failed");
  }
  if (resolution.outcome != PageRequestOutcome::served) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page asset for %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const PageResponse& page = resolution.response;
  GBytes* body = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, page.contentType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", page.contentType.c_str());
  if (page.contentSecurityPolicy) {
    soup_message_headers_append(headers, "Content-Security-Policy", page.contentSecurityPolicy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers over
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// --- the bridge's transport --------------------------------------------------------------------

// Holds the WebKit reply, and the script context its value is built in, until the one answer is
// sent; both are referenced, so an answer may come after the message handler has returned.
// (Channel messages are still collected by the page rather than pushed as late answers.)
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* scriptContext;
  PendingReply(WebKitScriptMessageReply* heldReply, JSCContext* context)
      : reply(webkit_script_message_reply_ref(heldReply)),
        scriptContext(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(scriptContext);
  }
};

void sendReply(PendingReply& pending, const ReplyValue& value) {
  if (value.kind == ReplyValue::Kind::rejection) {
    webkit_script_message_reply_return_error_message(pending.reply, value.text.c_str());
    return;
  }
  JSCValue* result = jsc_value_new_from_json(pending.scriptContext, value.text.c_str());
  if (result == nullptr) {
    webkit_script_message_reply_return_error_message(pending.reply, "reply is not JSON");
    return;
  }
  webkit_script_message_reply_return_value(pending.reply, result);
  g_object_unref(result);
}

gboolean receivePageMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto* app = static_cast<Application*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  Reply answer([pending](ReplyValue result) { sendReply(*pending, result); });

  if (!jsc_value_is_string(value)) {
    answer.reject("invalid bridge message: expected JSON text");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::optional<BridgeRequest> request = parseBridgeMessage(text != nullptr ? text : "");
  g_free(text);
  if (!request) {
    answer.reject("invalid bridge message: expected {\"cmd\": <identifier>, \"args\": <value>}");
    return TRUE;
  }
  request->windowLabel = app->windowConfig->label;
  request->webviewLabel = app->windowConfig->label;
  request->pageUrl = app->committedPageUri;
  // No exception may unwind into the toolkit's signal emission. The reply unwound with it rejects
  // itself, so the request is still answered once.
  try {
    app->bridge->handle(*request, std::move(answer));
  } catch (const std::exception&) {
  }
  return TRUE;
}

// Tells the page that channel messages wait. Run in a script world of the shell's own, so that
// nothing is defined in the page's; the event reaches the page's listeners through the shared DOM.
void wakePage(Application* app) {
  if (app->view == nullptr) return;
  static constexpr const char* WAKE_SCRIPT = "document.dispatchEvent(new Event('tessel-channel'));";
  webkit_web_view_evaluate_javascript(app->view, WAKE_SCRIPT, -1, SHELL_SCRIPT_WORLD, nullptr, nullptr,
                                      nullptr, nullptr);
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* app = static_cast<Application*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const gchar* uri = webkit_web_view_get_uri(view);
  app->committedPageUri = uri != nullptr ? uri : "";
  app->bridge->channels().pageReplaced();
}

// --- the keyboard focus ------------------------------------------------------------------------

// Focuses the page's first element in the sequential focus order (argument true) or its last
// (false): of the elements the Tab key stops at (as the page defines them), those with a positive
// tab index first, by index, then those with index 0 in document order. Run in the shell's own
// script world, after the page's definition.
constexpr const char* WRAP_FOCUS_SCRIPT = R"js((function (forward) {
  var candidates = Array.prototype.filter.call(document.querySelectorAll('*'), takesTabFocus);
  var ordered = candidates.filter(function (element) { return element.tabIndex > 0; })
    .sort(function (a, b) { return a.tabIndex - b.tabIndex; })
    .concat(candidates.filter(function (element) { return element.tabIndex === 0; }));
  var target = forward ? ordered[0] : ordered[ordered.length - 1];
  if (target) target.focus();
}))js";

// The page is the window's only stop for Tab: the menu bar takes no Tab focus (F10 reaches it).
// When Tab or Shift+Tab runs past the page's last or first element, the web view hands the move to
// the window, which would take the focus off the page for one press, leaving it on the web view
// itself, a nameless object of the window with nothing of the page focused. Instead the focus
// stays in the web view and goes round to the page's other end, as a Tab cycle within a document
// does. A move into the view from elsewhere (nothing focused yet) is the window's own.
gboolean keepTabOnPage(GtkWidget* window, GtkDirectionType direction, gpointer data) {
  auto* app = static_cast<Application*>(data);
  if (direction != GTK_DIR_TAB_FORWARD && direction != GTK_DIR_TAB_BACKWARD) return FALSE;
  if (app->view == nullptr || gtk_window_get_focus(GTK_WINDOW(window)) != GTK_WIDGET(app->view)) return FALSE;
  const std::string script = std::string(generated::TAB_STOPS_SCRIPT) + "\n" + WRAP_FOCUS_SCRIPT +
                             (direction == GTK_DIR_TAB_FORWARD ? "(true);" : "(false);");
  webkit_web_view_evaluate_javascript(app->view, script.c_str(), -1, SHELL_SCRIPT_WORLD, nullptr, nullptr,
                                      nullptr, nullptr);
  return TRUE;  // handled: the window keeps its focus on the view
}

// The page's element that holds the focus takes it again, with its focus events: blurred, and
// focused anew once the view has told of the blur (a focus given back at once would be no change
// to tell of), unless the user has moved the focus meanwhile. Run in the shell's own script world.
constexpr const char* REFOCUS_SCRIPT = R"js((function () {
  var element = document.activeElement;
  if (!element || element === document.body || element === document.documentElement) return;
  element.blur();
  setTimeout(function () {
    var now = document.activeElement;
    if (element.isConnected && (!now || now === document.body || now === document.documentElement)) element.focus();
  }, 50);
})();)js";

// When the menu bar lets the keyboard go (Escape, or an item chosen), the web view keeps the
// window's focus without hearing of it again: the accessibility bus's focus is left on a nameless
// part of the window while the page's element holds it unannounced. Once the menu has closed, the
// view takes the focus and the page's element gets its focus events again, so that a screen reader
// says where the keyboard is.
void refocusPageAfterMenu(GtkMenuShell*, gpointer data) {
  g_idle_add(
      [](gpointer application) -> gboolean {
        auto* app = static_cast<Application*>(application);
        if (app->view == nullptr) return G_SOURCE_REMOVE;
        if (!gtk_widget_has_focus(GTK_WIDGET(app->view))) gtk_widget_grab_focus(GTK_WIDGET(app->view));
        webkit_web_view_evaluate_javascript(app->view, REFOCUS_SCRIPT, -1, SHELL_SCRIPT_WORLD, nullptr, nullptr,
                                            nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      data);
}

// --- downloads ---------------------------------------------------------------------------------

// Everything the page writes on the machine goes through the file service and its scopes. A
// download would write wherever the downloads folder (or the home directory) is, for a local page
// and a remote one alike, so every download is cancelled however it began: a link with a download
// attribute, a response the view hands on, an item of the context menu.
gboolean refuseDownloadDestination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;  // decided: no destination is set
}

void cancelDownload(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Connected first, in case the cancel is still on its way when a destination would be chosen.
  g_signal_connect(download, "decide-destination", G_CALLBACK(refuseDownloadDestination), nullptr);
  webkit_download_cancel(download);
}

// A response marked for saving ("Content-Disposition: attachment", or any disposition other than
// "inline") is what the view turns into a download.
bool isMarkedForSaving(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* disposition =
      headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (disposition == nullptr) return false;
  std::string type(disposition);
  type = type.substr(0, type.find(';'));
  const auto first = type.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  type = type.substr(first, type.find_last_not_of(" \t") - first + 1);
  return g_ascii_strcasecmp(type.c_str(), "inline") != 0;
}

// The page is the application, not a document: it holds the run in progress, its log and the busy
// flag, and a page that replaced it would start again with none of them while the worker goes on
// (and a second run could be started beside the first). So the start page's own first load is the
// one navigation the view makes: a reload, back or forward, a link or form, a script that sets the
// location, a file or link dropped on the window, in the page or in a frame of it, are all refused,
// whatever asked for them (WebKitGTK itself binds no key or mouse button to them). A move to a
// fragment of the same document is not asked about; it keeps the page. New-window requests stay
// the view's own, which opens no window. Responses the view would not show but save are not loaded
// at all.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* app = static_cast<Application*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!app->startLoadAdmitted && uri != nullptr && app->startAddress == uri) {
      app->startLoadAdmitted = true;
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_mime_type_supported(responseDecision) &&
      !isMarkedForSaving(webkit_response_policy_decision_get_response(responseDecision))) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// --- context menu ------------------------------------------------------------------------------

// What the view's own menu may keep: the items that copy or edit the text under the pointer.
// Everything else is a browser's (back, forward, stop, reload, open or save a link or an image,
// inspect), and the page is not a document to browse.
[[nodiscard]] bool editsText(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

// Leaves the text items, with a separator only between two of them, and shows no menu when none
// is left (over the page's plain surface, where the view would offer only navigation).
gboolean keepTextItems(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool separatorPending = false;
  bool anyKept = false;
  for (GList* entry = items; entry != nullptr; entry = entry->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
    if (webkit_context_menu_item_is_separator(item)) {
      separatorPending = anyKept;
      webkit_context_menu_remove(menu, item);
    } else if (!editsText(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
    } else {
      if (separatorPending) {
        webkit_context_menu_insert(menu, webkit_context_menu_item_new_separator(),
                                   g_list_index(webkit_context_menu_get_items(menu), item));
      }
      separatorPending = false;
      anyKept = true;
    }
  }
  g_list_free(items);
  return anyKept ? FALSE : TRUE;  // TRUE: handled, no menu
}

// --- default menu bar --------------------------------------------------------------------------

// The window's icon as a pixbuf of its own reference, or none. The icon's bytes are used in place;
// the context keeps them for the life of the process.
GdkPixbuf* windowIcon(Application* app) {
  const RawImage* icon = app->context.defaultWindowIcon;
  if (icon == nullptr) return nullptr;
  return gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                  static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr,
                                  nullptr);
}

// The about box shows the window's icon; without one it would show the theme's missing-image mark.
void showAbout(Application* app) {
  GdkPixbuf* logo = windowIcon(app);
  gtk_show_about_dialog(GTK_WINDOW(app->window), "program-name", app->context.config.productName.c_str(),
                        "version", app->context.config.version.c_str(), "logo", logo, nullptr);
  if (logo != nullptr) g_object_unref(logo);
}

struct MenuItemSpec {
  std::string label;  // empty: a separator
  void (*activate)(Application*) = nullptr;
  const char* accelerator = nullptr;
};

void onMenuItem(GtkMenuItem* item, gpointer data) {
  auto action = reinterpret_cast<void (*)(Application*)>(g_object_get_data(G_OBJECT(item), "action"));
  if (action != nullptr) action(static_cast<Application*>(data));
}

void addMenu(Application* app, GtkWidget* menuBar, GtkAccelGroup* accelerators, const std::string& title,
             std::initializer_list<MenuItemSpec> items) {
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
  for (const MenuItemSpec& spec : items) {
    GtkWidget* item = spec.label.empty() ? gtk_separator_menu_item_new()
                                         : gtk_menu_item_new_with_label(spec.label.c_str());
    if (!spec.label.empty()) {
      g_object_set_data(G_OBJECT(item), "action", reinterpret_cast<gpointer>(spec.activate));
      g_signal_connect(item, "activate", G_CALLBACK(onMenuItem), app);
      if (spec.accelerator != nullptr) {
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(spec.accelerator, &key, &modifiers);
        gtk_widget_add_accelerator(item, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  GtkWidget* top = gtk_menu_item_new_with_label(title.c_str());
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(menuBar), top);
}

void editingCommand(Application* app, const char* command) {
  if (app->view != nullptr) webkit_web_view_execute_editing_command(app->view, command);
}

GtkWidget* buildDefaultMenuBar(Application* app, GtkAccelGroup* accelerators) {
  const std::string& product = app->context.config.productName;
  GtkWidget* menuBar = gtk_menu_bar_new();
  addMenu(app, menuBar, accelerators, product,
          {{"About " + product, showAbout, nullptr},
           {},
           {"Hide " + product, [](Application* a) { gtk_window_iconify(GTK_WINDOW(a->window)); }, nullptr},
           {},
           {"Quit " + product, [](Application*) { gtk_main_quit(); }, "<Control>q"}});
  addMenu(app, menuBar, accelerators, "File",
          {{"Close Window", [](Application* a) { gtk_window_close(GTK_WINDOW(a->window)); }, "<Control>w"}});
  addMenu(app, menuBar, accelerators, "Edit",
          {{"Undo", [](Application* a) { editingCommand(a, WEBKIT_EDITING_COMMAND_UNDO); }, nullptr},
           {"Redo", [](Application* a) { editingCommand(a, WEBKIT_EDITING_COMMAND_REDO); }, nullptr},
           {},
           {"Cut", [](Application* a) { editingCommand(a, WEBKIT_EDITING_COMMAND_CUT); }, nullptr},
           {"Copy", [](Application* a) { editingCommand(a, WEBKIT_EDITING_COMMAND_COPY); }, nullptr},
           {"Paste", [](Application* a) { editingCommand(a, WEBKIT_EDITING_COMMAND_PASTE); }, nullptr},
           {"Select All", [](Application* a) { editingCommand(a, WEBKIT_EDITING_COMMAND_SELECT_ALL); }, nullptr}});
  addMenu(app, menuBar, accelerators, "View",
          {{"Toggle Full Screen",
            [](Application* a) {
              GdkWindow* surface = gtk_widget_get_window(a->window);
              if (surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN)) {
                gtk_window_unfullscreen(GTK_WINDOW(a->window));
              } else {
                gtk_window_fullscreen(GTK_WINDOW(a->window));
              }
            },
            nullptr}});
  addMenu(app, menuBar, accelerators, "Window",
          {{"Minimize", [](Application* a) { gtk_window_iconify(GTK_WINDOW(a->window)); }, nullptr},
           {"Zoom",
            [](Application* a) {
              if (gtk_window_is_maximized(GTK_WINDOW(a->window))) {
                gtk_window_unmaximize(GTK_WINDOW(a->window));
              } else {
                gtk_window_maximize(GTK_WINDOW(a->window));
              }
            },
            nullptr},
           {},
           {"Close Window", [](Application* a) { gtk_window_close(GTK_WINDOW(a->window)); }, nullptr}});
  addMenu(app, menuBar, accelerators, "Help", {{"About " + product, showAbout, nullptr}});
  return menuBar;
}

// --- the window --------------------------------------------------------------------------------

void createWindow(Application* app) {
  const WindowConfig& config = *app->windowConfig;
  WebKitWebContext* webContext = webkit_web_context_get_default();
  const std::string scheme(LOCAL_PAGE_SCHEME);
  webkit_web_context_register_uri_scheme(webContext, scheme.c_str(), &serveLocalPage, app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(webContext);
  // A secure context for the page (the Clipboard API needs one). Not registered as local: WebKit
  // then gives the pages an opaque origin, and the module script's CORS load of its own origin fails.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(webContext, "download-started", G_CALLBACK(cancelDownload), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, MESSAGE_HANDLER_NAME,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::qvorIpc",
                   G_CALLBACK(receivePageMessage), app);
  WebKitUserScript* clickScript = webkit_user_script_new(
      NEW_WINDOW_LINK_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, clickScript);
  webkit_user_script_unref(clickScript);
  for (const std::string& source : app->context.extraPageScripts) {
    WebKitUserScript* extra = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                     nullptr, nullptr);
    webkit_user_content_manager_add_script(content, extra);
    webkit_user_script_unref(extra);
  }

  app->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  g_signal_connect(app->view, "load-changed", G_CALLBACK(onLoadChanged), app);
  g_signal_connect(app->view, "decide-policy", G_CALLBACK(decidePolicy), app);
  g_signal_connect(app->view, "context-menu", G_CALLBACK(keepTextItems), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  app->window = window;
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(config.width),
                              static_cast<gint>(config.height));
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skipTaskbar);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.alwaysOnTop);
  gtk_window_set_keep_below(GTK_WINDOW(window), config.alwaysOnBottom);
  gtk_window_set_accept_focus(GTK_WINDOW(window), config.focusable);
  if (config.x && config.y) {
    gtk_window_move(GTK_WINDOW(window), static_cast<gint>(*config.x), static_cast<gint>(*config.y));
  }
  if (GdkPixbuf* pixbuf = windowIcon(app)) {
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }
  // Runs may still report after the window is gone; from then on nothing is woken.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Application*>(data)->view = nullptr;
                     gtk_main_quit();
                   }),
                   app);

  g_signal_connect(window, "focus", G_CALLBACK(keepTabOnPage), app);

  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);
  GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* menuBar = buildDefaultMenuBar(app, accelerators);
  g_signal_connect(menuBar, "deactivate", G_CALLBACK(refocusPageAfterMenu), app);
  gtk_box_pack_start(GTK_BOX(layout), menuBar, FALSE, FALSE, 0);
  g_object_unref(accelerators);
  gtk_box_pack_start(GTK_BOX(layout), GTK_WIDGET(app->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), layout);

  app->startAddress = scheme + "://" + std::string(LOCAL_PAGE_HOST) + "/" + config.url;
  webkit_web_view_load_uri(app->view, app->startAddress.c_str());
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (config.visible) {
    gtk_widget_show_all(window);
    if (config.focused) gtk_window_present(GTK_WINDOW(window));
  }
}

}  // namespace

Builder Builder::withDefaults() { return Builder(); }

Builder& Builder::registerService(std::unique_ptr<Service> service) {
  services_.push_back(std::move(service));
  return *this;
}

Builder& Builder::setCommandHandler(CommandHandler handler) {
  commandHandler_ = std::move(handler);
  return *this;
}

RunOutcome Builder::buildAndRun(ApplicationContext context) && {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return RunOutcome{false, 0,
                      std::string("failed to initialise GTK: cannot open display ") +
                          (display != nullptr && *display != '\0' ? display : "(none set)")};
  }
  auto app = std::make_unique<Application>();
  app->context = std::move(context);
  if (app->context.assets == nullptr) return RunOutcome{false, 0, "the context holds no page assets"};
  if (app->context.config.windows.empty()) return RunOutcome{false, 0, "the configuration holds no window"};
  app->windowConfig = &app->context.config.windows.front();
  g_set_application_name(app->context.config.productName.c_str());

  app->services.push_back(createPathService());
  for (auto& service : services_) app->services.push_back(std::move(service));
  services_.clear();
  if (auto failure = setUpServices(app->services, app->context.config.serviceSettings)) {
    return RunOutcome{false, 0, *failure};
  }
  std::vector<Service*> routed;
  for (auto& service : app->services) routed.push_back(service.get());
  app->bridge = std::make_unique<Bridge>(app->context, std::move(routed), std::move(commandHandler_));

  createWindow(app.get());
  app->bridge->channels().setWake([raw = app.get()] { wakePage(raw); });
  gtk_main();
  // GTK's loop carries no exit code of its own: a loop that ended ends the installer with 0.
  return RunOutcome{true, 0, {}};
}

}  // namespace installer::shell
