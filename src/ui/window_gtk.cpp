// The main window: a GtkWindow holding a WebKitWebView that shows the page from the asset
// table through the app's own URI scheme, with the bridge that carries the page's commands
// and the agent's events.

#include <gdk/gdkx.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/app_context.h"
#include "agent/status.h"
#include "base/log.h"
#include "base/threads.h"
#include "os/process.h"
#include "os/working_set.h"
#include "ui/gtk_internal.h"
#include "ui/native.h"
#include "ui/tray.h"
#include "ui/window.h"

namespace pm::gtk {

namespace {

// Injected at document start, before any script of the page, in the page's own world:
// window.__PM__ with invoke and listen. Events arrive through a hidden dispatcher.
constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__PM__ || location.protocol !== 'pellomatic:') return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.pm;
  if (!port) return;
  var post = port.postMessage.bind(port);
  var listeners = Object.create(null);
  var nextId = 1;
  function invoke(cmd, args) {
    var message = { cmd: String(cmd) };
    var text;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      message.raw = true;
    } else {
      message.payload = args === undefined ? {} : args;
    }
    try {
      text = JSON.stringify(message);
    } catch (e) {
      text = JSON.stringify({ cmd: String(cmd), raw: true });
    }
    return post(text).then(function (reply) {
      return JSON.parse(reply);
    }, function (error) {
      throw (error && typeof error.message === 'string') ? error.message : error;
    });
  }
  function listen(event, cb) {
    var id = nextId++;
    var name = String(event);
    (listeners[name] = listeners[name] || []).push({ id: id, cb: cb });
    return Promise.resolve(function unlisten() {
      listeners[name] = (listeners[name] || []).filter(function (l) { return l.id !== id; });
    });
  }
  function dispatch(event, text) {
    var payload;
    try { payload = JSON.parse(text); } catch (e) { return; }
    (listeners[event] || []).slice().forEach(function (l) {
      try { l.cb(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  Object.defineProperty(window, '__PM__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, '__PM_DISPATCH__', {
    value: dispatch, writable: false, configurable: false, enumerable: false
  });
})();)JS";

struct MainWindow {
  AppConfig config;
  CommandHandler commands;
  WebKitWebContext* context = nullptr;  // made once, lives as long as the process
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GDBusConnection* bus = nullptr;
  bool bus_tried = false;
  // The page's process is let go while the window stays hidden (see release_hidden_page).
  guint release_timer = 0;
  bool page_released = false;
  guint release_after_ms = 30'000;
};

MainWindow& W() {
  static MainWindow w;
  return w;
}

// The status the page has not been given while the window was off the screen. The status comes
// every second and repainting a page nobody sees costs the page's process more than the rest
// of the agent together; only the latest matters once the window shows.
struct HeldStatus {
  std::mutex mutex;
  bool shown = false;  // the window is mapped
  std::optional<std::string> payload;
  // What the status pushed last shows (see shown_part): the status comes every second, and
  // one that shows nothing new costs the page's process a run of its handlers for nothing.
  // Empty after anything that may have left the page showing something else: the window shown
  // or hidden, the page loaded again, a command of the page answered (its optimistic paint
  // waits for the next status).
  std::string sent;
};

HeldStatus& HELD() {
  // Never destroyed: workers may emit while the process exits.
  static auto& held = *new HeldStatus();
  return held;
}

// The part of a status the page shows: all of it, but the time to the next screenshot, which
// the page shows in whole minutes (rounded, at least 1).
std::string shown_part(const std::string& payload_json) {
  std::optional<Json> payload = parse_json(payload_json);
  if (!payload || !payload->is_object()) return payload_json;
  const Json* next = json_get(*payload, "nextShotIn");
  if (next == nullptr || !next->is_number()) return dump_json(*payload);
  const double minutes = std::max(1.0, std::round(next->get<double>() / 60.0));
  payload->erase("nextShotIn");
  return dump_json(*payload) + " next shot in " + std::to_string(minutes) + " min";
}

// The next status reaches the page whatever it holds.
void forget_sent_status() {
  HeldStatus& held = HELD();
  std::lock_guard lock(held.mutex);
  held.sent.clear();
}

// The window went on or off the screen (shown or hidden, minimized or restored): a page shown
// again is given the status it has not had.
void update_shown(GtkWidget* window) {
  bool shown = window != nullptr && gtk_widget_get_mapped(window) == TRUE;
  if (shown) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    shown = gdk == nullptr || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0;
  }
  std::optional<std::string> payload;
  bool came_back = false;
  {
    HeldStatus& held = HELD();
    std::lock_guard lock(held.mutex);
    came_back = shown && !held.shown;
    held.shown = shown;
    held.sent.clear();
    if (shown) payload = std::exchange(held.payload, std::nullopt);
  }
  if (payload) emit_to_page("status", *payload);
  // The status is not made while the page is off the screen: a fresh one, off the event loop.
  if (came_back) {
    start_job([] {
      if (APP_CONTEXT.is_set()) refresh_status();
    });
  }
}

gboolean trim_after_release(gpointer /*data*/) {
  if (!W().page_released) return G_SOURCE_REMOVE;
  // WebKit keeps its network process for as long as the web view lives, though the page's
  // requests never use it (the page's own scheme is answered here) and it holds about 50 MB
  // of its own. Asked to end here, on the event loop, where nothing brings the page back
  // meanwhile; WebKit starts a new one when the page loads again.
  (void)os::end_child_processes("WebKitNetworkProcess");
  // Off the event loop: reading the process's mappings takes a few milliseconds.
  start_job([] { (void)os::trim_working_set(); });
  return G_SOURCE_REMOVE;
}

// A page nobody sees holds its process's memory all day, about 100 MB: once the window has been
// hidden for a while (closed to the tray, not minimized), the process is let go, and the page
// loads afresh when the window comes back. The session, the timer and the day's figures live in
// the agent; the page asks for them again as it does at start.
gboolean release_hidden_page(gpointer /*data*/) {
  MainWindow& w = W();
  w.release_timer = 0;
  if (w.view == nullptr || w.window == nullptr || gtk_widget_get_mapped(w.window)) {
    return G_SOURCE_REMOVE;
  }
  w.page_released = true;
  webkit_web_view_terminate_web_process(w.view);
  // The page's life touched most of the web engine's code in this process too: once the
  // process has gone, what can be read again from the libraries leaves memory (about 30 MB).
  g_timeout_add_seconds(5, trim_after_release, nullptr);
  return G_SOURCE_REMOVE;
}

void cancel_page_release() {
  MainWindow& w = W();
  if (w.release_timer != 0) g_source_remove(w.release_timer);
  w.release_timer = 0;
}

// Loads the page again when its process was let go or ended; nothing otherwise.
void bring_page_back() {
  MainWindow& w = W();
  cancel_page_release();
  if (!w.page_released || w.view == nullptr) return;
  w.page_released = false;
  forget_sent_status();
  webkit_web_view_load_uri(w.view, app_url("/index.html").c_str());
}

void on_map_change(GtkWidget* window, gpointer /*data*/) {
  update_shown(window);
  MainWindow& w = W();
  if (gtk_widget_get_mapped(window)) {
    bring_page_back();
  } else if (w.release_timer == 0 && !w.page_released) {
    w.release_timer = g_timeout_add(w.release_after_ms, release_hidden_page, nullptr);
  }
}

// The page's process ended: let go on purpose above, or crashed, or killed. A page on the
// screen loads again at once; a hidden one when the window shows.
void on_page_process_ended(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason reason,
                           gpointer /*data*/) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  log_failure("window", "the page's process ended; the page loads again");
  MainWindow& w = W();
  w.page_released = true;
  forget_sent_status();
  if (w.window != nullptr && gtk_widget_get_mapped(w.window)) bring_page_back();
}

gboolean on_window_state(GtkWidget* window, GdkEventWindowState* /*event*/, gpointer /*data*/) {
  update_shown(window);
  return FALSE;
}

// One page call's answer. The resolver may run on any thread and may be dropped without an
// answer; WebKit is only touched on the event-loop thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    const bool answered = answered_.load();
    auto finish = [reply, context, answered] {
      if (!answered) {
        webkit_script_message_reply_return_error_message(reply,
                                                         "the command ended without a result");
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_ui_thread()) {
      finish();
    } else {
      run_on_ui_thread(finish);
    }
  }

  // Answers once; later answers are dropped.
  void answer(bool ok, const Json& value) {
    if (answered_.exchange(true)) return;
    std::string text = ok ? dump_json(value) : error_text(value);
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    JSCContext* context = JSC_CONTEXT(g_object_ref(context_));
    forget_sent_status();
    auto send = [reply, context, ok, text = std::move(text)] {
      if (ok) {
        JSCValue* result = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
      } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_ui_thread()) {
      send();
    } else {
      run_on_ui_thread(send);
    }
  }

 private:
  static std::string error_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return dump_json(value);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

gboolean on_invoke(WebKitUserContentManager* /*manager*/, JSCValue* message,
                   WebKitScriptMessageReply* reply, gpointer /*data*/) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  // Only the app's own page may call the agent's commands.
  const char* page = W().view != nullptr ? webkit_web_view_get_uri(W().view) : nullptr;
  if (page == nullptr || !is_app_origin(page)) {
    pending->answer(false, Json("the page may not call the agent"));
    return TRUE;
  }
  std::optional<Json> msg;
  if (jsc_value_is_string(message) == TRUE) {
    char* text = jsc_value_to_string(message);
    msg = parse_json(text != nullptr ? text : "");
    g_free(text);
  }
  const std::string name = msg ? json_string(*msg, "cmd") : std::string();
  std::optional<Json> payload;
  if (msg && !json_true(*msg, "raw")) {
    const Json* p = json_get(*msg, "payload");
    payload = p != nullptr ? *p : Json::object();
  }
  Resolver resolver = [pending](bool ok, Json value) { pending->answer(ok, value); };
  bool taken = false;
  try {
    taken = W().commands && W().commands(name, payload, resolver);
  } catch (...) {
    log_caught("command " + name);
    pending->answer(false, Json("command " + name + " failed"));
    return TRUE;
  }
  if (!taken) pending->answer(false, Json("command " + name + " not found"));
  return TRUE;
}

// Serves the asset table at the app's origin; the CSP travels with every HTML asset.
void on_app_request(WebKitURISchemeRequest* request, gpointer /*data*/) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = path != nullptr && path[0] != '\0' ? path : "/";
  if (key == "/") key = "/index.html";
  std::optional<std::string> bytes;
  if (uri != nullptr && is_app_origin(uri)) bytes = asset_bytes(key);
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string type = content_type_for(key);
  const std::string mime = type.substr(0, type.find(';'));
  const auto size = static_cast<gint64>(bytes->size());
  auto* owned = new std::string(std::move(*bytes));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (mime == "text/html") {
    soup_message_headers_append(headers, "Content-Security-Policy", W().config.csp.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// The page never leaves the app's origin and never opens windows.
gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*data*/) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && is_app_origin(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

WebKitWebContext* app_context_once() {
  MainWindow& w = W();
  if (w.context != nullptr) return w.context;
  // Ephemeral: the page keeps nothing on disk, and its assets come from memory anyway.
  w.context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(w.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(w.context, scheme.c_str(), on_app_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(w.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return w.context;
}

gboolean on_delete(GtkWidget* /*window*/, GdkEvent* /*event*/, gpointer /*data*/) {
  return on_main_window_close_requested() ? TRUE : FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* /*event*/, gpointer /*data*/) {
  WindowGeometry g;
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    const GdkWindowState state = gdk_window_get_state(gdk);
    g.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    g.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  }
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  const double scale = gtk_widget_get_scale_factor(widget);
  // GTK reports logical pixels; the saving step takes device pixels and the scale, and stores
  // logical ones again, the unit the monitors are checked in.
  g.x = x * scale;
  g.y = y * scale;
  g.width = width * scale;
  g.height = height * scale;
  g.scale = scale;
  on_main_window_moved(g);
  return FALSE;
}

// One script dialog of the page on screen. WebKit waits for it; it is answered exactly once,
// by a button or, when the window goes away first, as declined.
struct PageDialog {
  WebKitScriptDialog* script = nullptr;
  bool answered = false;
};

void answer_page_dialog(PageDialog* d, bool confirmed) {
  if (d->answered) return;
  d->answered = true;
  if (webkit_script_dialog_get_dialog_type(d->script) != WEBKIT_SCRIPT_DIALOG_ALERT) {
    webkit_script_dialog_confirm_set_confirmed(d->script, confirmed ? TRUE : FALSE);
  }
  webkit_script_dialog_close(d->script);
}

// The page's alert() and confirm() as the agent's own dialogs: its title rather than the page's
// address, the whole text (a first paragraph in bold over the rest), and buttons that show the
// keyboard focus from the start. Shown without a nested loop; WebKit waits for the answer.
// Prompts and leave-page questions (the page asks neither) keep WebKit's own dialogs.
gboolean on_script_dialog(WebKitWebView* /*view*/, WebKitScriptDialog* script, gpointer /*data*/) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const char* message = webkit_script_dialog_get_message(script);
  const std::string text = message != nullptr ? message : "";
  const std::size_t split = text.find("\n\n");
  const std::string primary = text.substr(0, split);
  const std::string rest = split == std::string::npos ? "" : text.substr(split + 2);

  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWindow* parent = main_window();
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", primary.c_str());
  if (!rest.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", rest.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), kWindowTitle);
  if (confirm) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_position(GTK_WINDOW(dialog),
                          parent != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  gtk_widget_grab_focus(ok);

  auto* d = new PageDialog{webkit_script_dialog_ref(script)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer p) {
                     answer_page_dialog(static_cast<PageDialog*>(p), response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(self));
                   }),
                   d);
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
        answer_page_dialog(static_cast<PageDialog*>(p), false);
      }),
      d,
      [](gpointer p, GClosure*) {
        auto* page_dialog = static_cast<PageDialog*>(p);
        answer_page_dialog(page_dialog, false);
        webkit_script_dialog_unref(page_dialog->script);
        delete page_dialog;
      },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(dialog);
  // Mapping the window resets this from the desktop's setting; the ring shows from the start,
  // not only after the first key press.
  gtk_window_set_focus_visible(GTK_WINDOW(dialog), TRUE);
  present_window(GTK_WINDOW(dialog));
  return TRUE;
}

void on_destroy(GtkWidget* /*window*/, gpointer /*data*/) {
  cancel_page_release();
  W().page_released = false;
  W().window = nullptr;
  W().view = nullptr;
  update_shown(nullptr);
  // The last window is gone: the application asks to exit, without a code.
  request_exit(std::nullopt);
}

// The taskbar's progress through the Unity launcher API: a bar while tracking, full while
// paused. Never urgent: docks would ask for attention through the whole pause. A signal nobody
// listens to is dropped by the bus.
void send_launcher_entry(const std::string& status) {
  MainWindow& w = W();
  if (!w.bus_tried) {
    w.bus_tried = true;
    w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }
  if (w.bus == nullptr) return;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  const bool active = status == "active";
  const bool paused = status == "paused";
  g_variant_builder_add(&props, "{sv}", "progress-visible",
                        g_variant_new_boolean(active || paused));
  g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(paused ? 1.0 : 0.0));
  g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(FALSE));
  g_dbus_connection_emit_signal(
      w.bus, nullptr, "/com/korvane/pellomatic/agent", "com.canonical.Unity.LauncherEntry",
      "Update", g_variant_new("(sa{sv})", "application://pellomatic-agent.desktop", &props),
      nullptr);
}

}  // namespace

void set_window_config(const AppConfig& config) {
  W().config = config;
}

void set_command_handler(CommandHandler commands) {
  W().commands = std::move(commands);
}

GtkWindow* main_window() {
  return W().window != nullptr ? GTK_WINDOW(W().window) : nullptr;
}

WebKitWebView* main_view() {
  return W().view;
}

std::vector<MonitorRect> monitors() {
  std::vector<MonitorRect> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (m == nullptr) continue;
    // Logical pixels, like the window's position and size and the saved bounds: at scale 2 a
    // 3840 x 2160 screen is 1920 x 1080 here.
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    out.push_back({static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
                   static_cast<double>(r.height)});
  }
  return out;
}

void create_window() {
  MainWindow& w = W();
  if (w.window != nullptr || !APP.is_set()) return;
  const WindowPlacement place = main_window_placement(monitors());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::pm", G_CALLBACK(on_invoke),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pm", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_context_once(),
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  if (view == nullptr) return;

  const GdkRGBA background{kBackgroundRgb[0] / 255.0, kBackgroundRgb[1] / 255.0,
                           kBackgroundRgb[2] / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_page_process_ended), nullptr);
  // The page draws its own tooltips. WebKit's GTK tooltip would stand beside them, and keeps
  // the old title over a control whose title changed under a resting pointer until the pointer
  // moves: stopping the query before WebKit's own handler answers it means it never shows.
  g_signal_connect(
      view, "query-tooltip",
      G_CALLBACK(+[](GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) -> gboolean {
        g_signal_stop_emission_by_name(widget, "query-tooltip");
        return FALSE;
      }),
      nullptr);
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
#ifdef NDEBUG
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
#endif
  gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(kMinWidth),
                              static_cast<int>(kMinHeight));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(std::lround(place.width)),
                              static_cast<int>(std::lround(place.height)));
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #F6F6F9; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  if (place.x && place.y) {
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(*place.x)),
                    static_cast<int>(std::lround(*place.y)));
  } else {
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  if (GdkPixbuf* icon = decode_picture(window_picture_key("off"))) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  g_signal_connect_after(window, "map", G_CALLBACK(on_map_change), nullptr);
  g_signal_connect_after(window, "unmap", G_CALLBACK(on_map_change), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);

  w.window = window;
  w.view = view;
  webkit_web_view_load_uri(view, app_url("/index.html").c_str());
  gtk_widget_show_all(window);
  present_window(GTK_WINDOW(window));
  on_main_window_built();
}

void show_window() {
  if (W().window == nullptr) create_window();
  GtkWidget* window = W().window;
  if (window == nullptr) return;
  // The page starts loading before the window maps.
  bring_page_back();
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_widget_show(window);
  // The tray's click, or the server's time when another program's launch asks (a second start).
  present_window(GTK_WINDOW(window));
}

void hide_window() {
  if (W().window != nullptr) gtk_widget_hide(W().window);
}

void minimize_window() {
  GtkWidget* window = W().window;
  if (window == nullptr) return;
  // A hidden window is first shown minimized (its taskbar entry comes back, no window pops up).
  gtk_window_iconify(GTK_WINDOW(window));
  if (!gtk_widget_get_visible(window)) gtk_widget_show(window);
}

void paint_window_status(const std::string& status) {
  if (W().window == nullptr) return;
  if (GdkPixbuf* icon = decode_picture(window_picture_key(status))) {
    gtk_window_set_icon(GTK_WINDOW(W().window), icon);
    g_object_unref(icon);
  }
  send_launcher_entry(status);
}

bool page_shown() {
  HeldStatus& held = HELD();
  std::lock_guard lock(held.mutex);
  return held.shown;
}

bool hold_while_hidden(const std::string& event, const std::string& payload_json) {
  if (event != "status") return false;
  HeldStatus& held = HELD();
  std::lock_guard lock(held.mutex);
  if (!held.shown) {
    held.payload = payload_json;
    return true;
  }
  std::string shown = shown_part(payload_json);
  if (shown == held.sent) return true;
  held.sent = std::move(shown);
  return false;
}

void set_page_release_delay_for_tests(std::chrono::milliseconds delay) {
  W().release_after_ms = static_cast<guint>(delay.count());
}

void emit_to_page(const std::string& event, const std::string& payload_json) {
  WebKitWebView* view = W().view;
  // A page let go asks for everything again when it loads.
  if (view == nullptr || W().page_released) return;
  // The payload travels as a JSON string the page parses, never as code.
  auto payload = parse_json(payload_json);
  const std::string script = "window.__PM_DISPATCH__ && window.__PM_DISPATCH__(" +
                             dump_json(Json(event)) + ", " +
                             dump_json(Json(payload ? dump_json(*payload) : "null")) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace pm::gtk
