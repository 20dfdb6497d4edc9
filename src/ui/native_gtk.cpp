// The GTK desktop: event loop, posting to it, notices on a worker thread, dialogs, the URL
// opener and the login item. The window and the tray are in window_gtk.cpp and tray_gtk.cpp.

#include <dlfcn.h>
#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <libnotify/notify.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/shell.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/threads.h"
#include "os/autostart.h"
#include "os/display.h"
#include "os/process.h"
#include "os/session.h"
#include "ui/gtk_internal.h"
#include "ui/native.h"
#include "ui/tray.h"
#include "ui/tray_canvas.h"

// Last: Xlib's macros clash with the headers above.
#include <gdk/gdkx.h>

namespace pm {

namespace {

// How long the desktop's own URL opener (xdg-open) may take to give up: it tries the browsers
// it knows one after the other, and each that cannot start fails at once.
constexpr std::chrono::milliseconds kOpenerVerdict{2000};

// Event-loop thread only.
RunEventHandler RUN_EVENT_HANDLER;

// SIGTERM or SIGINT, delivered on the event-loop thread by GLib.
gboolean on_stop_signal(gpointer /*data*/) {
  RunEvent event{RunEvent::Kind::terminate, std::nullopt, false};
  if (RUN_EVENT_HANDLER) RUN_EVENT_HANDLER(event);
  return G_SOURCE_CONTINUE;
}

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  try {
    (*fn)();
  } catch (...) {
    // A failing UI job must not take the event loop down.
    log_caught("ui job");
  }
  return G_SOURCE_REMOVE;
}

// Notices are shown on a thread of their own: a hung notification service blocks a call for
// 25 s, and that must never be the event loop. A backlog beyond a few notices drops the
// oldest, which are stale by then.
class Notifier {
 public:
  void push(std::string title, std::string body) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxBacklog) queue_.pop_front();
    queue_.emplace_back(std::move(title), std::move(body));
    if (!started_) {
      started_ = true;
      try {
        std::thread([this] { loop(); }).detach();
      } catch (...) {
        fatal("unable to start a thread");
      }
    }
    changed_.notify_one();
  }

 private:
  static constexpr std::size_t kMaxBacklog = 8;

  void loop() {
    name_this_thread("pm-notify");
    notify_init("Pellomatic Agent");
    GdkPixbuf* image = gtk::decode_picture("/brand/icon.png");
    for (;;) {
      std::pair<std::string, std::string> notice;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !queue_.empty(); });
        notice = std::move(queue_.front());
        queue_.pop_front();
      }
      // Notification services read the body as markup: a company name or any other text
      // from the server goes through as the text it is, never as markup of its own.
      gchar* body = g_markup_escape_text(notice.second.c_str(), -1);
      NotifyNotification* n = notify_notification_new(notice.first.c_str(), body, nullptr);
      g_free(body);
      if (n == nullptr) continue;
      notify_notification_set_app_name(n, "Pellomatic Agent");
      if (image != nullptr) notify_notification_set_image_from_pixbuf(n, image);
      GError* error = nullptr;
      // No service, or one that fails: the notice is dropped.
      notify_notification_show(n, &error);
      if (error != nullptr) g_error_free(error);
      g_object_unref(n);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool started_ = false;
};

// Starts the default handler of the url's scheme as this process's own child and reaps it
// (GLib's plain launch hands the child to whoever adopts orphans, which may never reap it).
// False when no handler is registered or it cannot be started.
bool launch_default_handler(const std::string& url) {
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  if (scheme == nullptr) return false;
  GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme);
  g_free(scheme);
  if (app == nullptr) return false;
  bool ok = false;
  if (G_IS_DESKTOP_APP_INFO(app)) {
    GList uris{const_cast<gchar*>(url.c_str()), nullptr, nullptr};
    GError* error = nullptr;
    ok = g_desktop_app_info_launch_uris_as_manager(
             G_DESKTOP_APP_INFO(app), &uris, nullptr,
             static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
             nullptr, [](GDesktopAppInfo*, GPid pid, gpointer) { os::reap_in_background(pid); },
             nullptr, &error) == TRUE;
    if (error != nullptr) g_error_free(error);
  } else {
    ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr) == TRUE;
  }
  g_object_unref(app);
  return ok;
}

class GtkDesktop final : public Desktop {
 public:
  GtkDesktop(const AppConfig& config, CommandHandler commands) {
    gtk::set_window_config(config);
    gtk::set_command_handler(std::move(commands));
  }

  bool page_shown() override { return gtk::page_shown(); }

  void emit(const std::string& event, const std::string& payload_json) override {
    if (gtk::hold_while_hidden(event, payload_json)) return;
    run_on_ui_thread([event, payload_json] { gtk::emit_to_page(event, payload_json); });
  }

  void notify(const std::string& title, const std::string& body) override {
    notifier_.push(title, body);
  }

  bool open_url(const std::string& url) override {
    if (launch_default_handler(url)) return true;
    // No handler registered with GIO: the desktop's own opener may still know a browser. It
    // gives up within a moment when it finds none; while it still runs after that, it runs
    // the browser that shows the page. The event loop never waits for that verdict.
    if (gtk::on_ui_thread()) return os::start_detached_process("xdg-open", {url});
    const auto status = os::run_process_for("xdg-open", {url}, kOpenerVerdict);
    return !status || *status == 0;
  }

  bool message_dialog(const std::string& title, const std::string& text,
                      const std::string& accept_label, const std::string& decline_label) override {
    struct Answer {
      std::mutex mutex;
      std::condition_variable done_cv;
      bool done = false;
      bool accepted = false;
    };
    auto answer = std::make_shared<Answer>();
    auto on_answer = [answer](bool accepted) {
      std::lock_guard lock(answer->mutex);
      answer->accepted = accepted;
      answer->done = true;
      answer->done_cv.notify_all();
    };
    if (gtk::on_ui_thread()) {
      // The event loop cannot wait for itself: the dialog is shown and taken as declined.
      gtk::show_message_dialog(title, text, accept_label, decline_label, [](bool) {});
      return false;
    }
    run_on_ui_thread(
        [=] { gtk::show_message_dialog(title, text, accept_label, decline_label, on_answer); });
    std::unique_lock lock(answer->mutex);
    answer->done_cv.wait(lock, [&] { return answer->done; });
    return answer->accepted;
  }

  void set_autostart(bool on) override { (void)os::set_login_item(on); }

  void create_window() override {
    if (gtk::on_ui_thread()) {
      gtk::create_window();
    } else {
      run_on_ui_thread([] { gtk::create_window(); });
    }
  }

  std::optional<std::string> create_tray() override {
    if (gtk::on_ui_thread()) return gtk::create_tray();
    return "the tray is built on the event-loop thread";
  }

  void show_window() override {
    run_on_ui_thread([] { gtk::show_window(); });
  }

  void hide_window() override {
    run_on_ui_thread([] { gtk::hide_window(); });
  }

  void minimize_window() override {
    run_on_ui_thread([] { gtk::minimize_window(); });
  }

  bool has_tray_host() override { return gtk::tray_host_present(); }

  void paint_status(const std::string& status, const std::string& tooltip) override {
    run_on_ui_thread([status, tooltip] {
      gtk::paint_tray(status, tooltip);
      gtk::paint_window_status(status);
    });
  }

  void paint_tray_frame(int step) override {
    // Painted by the calling thread where the event loop has handed the icon over.
    if (gtk::paint_tray_canvas(tray_frame_for_step(step))) return;
    run_on_ui_thread([step] { gtk::paint_tray_step(step); });
  }

  void exit(int code) override {
    run_on_ui_thread([code] { gtk::request_exit(code); });
  }

 private:
  Notifier notifier_;
};

// GTK ranks the screen's visuals for OpenGL when it opens the display (through GLX), and WebKit
// opens an EGL display in this process when it starts the page's process. Neither is used here:
// without the compositing mode the page's process draws the page into shared memory and this
// process only copies it with cairo. Each of the two loads Mesa with its LLVM, about 10 MB of
// private pages and 50 MB mapped in a process that stays up all day, so both are kept out of
// this process only: the variables below are set while GTK opens the display and while the EGL
// loader reads its list of drivers (it reads it once, at its first call), then put back, so the
// page's process, which does draw with EGL, starts with the environment as it was. Nothing
// changes when the user turned the compositing mode back on (WebKit then draws through GL
// here); a GDK_GL the user chose is kept.
bool draws_without_gl() {
  const char* v = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  return v != nullptr && std::string_view(v) != "0";
}

// Before gtk_init: whether GDK_GL was set here, to be taken back once the display is open.
bool keep_gl_out_of_gtk() {
  if (!draws_without_gl() || std::getenv("GDK_GL") != nullptr) return false;
  return ::setenv("GDK_GL", "disable", 1) == 0;
}

// Leaves the EGL loader of this process without a driver for the life of the process. Without
// the loader (no libEGL) there is nothing to keep out.
void keep_egl_drivers_out() {
  if (!draws_without_gl()) return;
  const char* const kList = "__EGL_VENDOR_LIBRARY_FILENAMES";
  const char* users = std::getenv(kList);
  const std::optional<std::string> saved =
      users != nullptr ? std::optional<std::string>(users) : std::nullopt;
  ::setenv(kList, "/dev/null", 1);
  if (void* egl = ::dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL)) {
    using QueryString = const char* (*)(void* display, std::int32_t name);
    constexpr std::int32_t kEglExtensions = 0x3055;
    // The client extensions of no display: the loader reads its list of drivers to answer.
    if (auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"))) {
      (void)query(nullptr, kEglExtensions);
    }
  }
  if (saved) {
    ::setenv(kList, saved->c_str(), 1);
  } else {
    ::unsetenv(kList);
  }
}

}  // namespace

namespace gtk {

bool on_ui_thread() {
  return g_main_context_is_owner(g_main_context_default()) == TRUE;
}

void request_exit(std::optional<int> exit_code) {
  RunEvent event{RunEvent::Kind::exit_requested, exit_code, false};
  if (RUN_EVENT_HANDLER) RUN_EVENT_HANDLER(event);
  if (event.prevent) return;
  // The end is immediate: a dialog open at this moment runs a loop of its own inside the
  // event loop, which gtk_main_quit would leave waiting for its answer. The workers are
  // detached and everything that must outlive the process is on disk by now.
  std::fflush(nullptr);
  std::_Exit(exit_code.value_or(0));
}

void present_window(GtkWindow* window) {
  guint32 stamp = gtk_get_current_event_time();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (stamp == GDK_CURRENT_TIME && gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
    stamp = gdk_x11_get_server_time(gdk);
  }
  gtk_window_present_with_time(window, stamp);
}

GdkPixbuf* decode_picture(std::string_view key) {
  auto bytes = asset_bytes(key);
  if (!bytes) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* picture = nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(),
                              nullptr) == TRUE;
  if (gdk_pixbuf_loader_close(loader, nullptr) == TRUE && written) {
    picture = gdk_pixbuf_loader_get_pixbuf(loader);
    if (picture != nullptr) g_object_ref(picture);
  }
  g_object_unref(loader);
  return picture;
}

GdkPixbuf* cached_picture(std::string_view key) {
  static auto& cache = *new std::map<std::string, GdkPixbuf*, std::less<>>();
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  GdkPixbuf* picture = decode_picture(key);
  cache.emplace(std::string(key), picture);
  return picture;
}

void show_message_dialog(const std::string& title, const std::string& text,
                         const std::string& accept_label, const std::string& decline_label,
                         std::function<void(bool)> on_answer) {
  // Not modal and without a loop of its own: the window, the tray (its "Quit" above all) and
  // the rest of the agent keep working while the question waits for its answer.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), GTK_MESSAGE_INFO,
                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), accept_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), decline_label.c_str(), GTK_RESPONSE_REJECT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Answered exactly once: by a button, or as declined when the window goes (closed by the
  // window manager, destroyed).
  struct Pending {
    std::function<void(bool)> on_answer;
    void answer(bool accepted) {
      if (!on_answer) return;
      auto done = std::move(on_answer);
      on_answer = nullptr;
      done(accepted);
    }
  };
  auto* pending = new Pending{std::move(on_answer)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer p) {
                     static_cast<Pending*>(p)->answer(response == GTK_RESPONSE_ACCEPT);
                     gtk_widget_destroy(GTK_WIDGET(self));
                   }),
                   pending);
  g_signal_connect_data(
      dialog, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer p) { static_cast<Pending*>(p)->answer(false); }), pending,
      [](gpointer p, GClosure*) {
        auto* self = static_cast<Pending*>(p);
        self->answer(false);
        delete self;
      },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(dialog);
  present_window(GTK_WINDOW(dialog));
}

}  // namespace gtk

void run_on_ui_thread(std::function<void()> fn) {
  // Same-priority idle sources run in the order they were added, so posts keep their order.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  nullptr);
}

std::optional<std::string> init_native_ui() {
  // The probes and the capture use Xlib on worker threads (on a connection of their own), so
  // Xlib's process-wide state must be locked before GTK opens its display.
  os::prepare_display_threads();
  g_set_prgname("pellomatic-agent");
  g_set_application_name("Pellomatic Agent");
  // The display the session's backends speak (os/session.h): X11, also through Xwayland on
  // desktops not served natively yet, or Wayland.
  gdk_set_allowed_backends(os::toolkit_backend());
  const bool is_gdk_gl_ours = keep_gl_out_of_gtk();
  const bool is_open = gtk_init_check(nullptr, nullptr) == TRUE;
  if (is_gdk_gl_ours) ::unsetenv("GDK_GL");
  if (!is_open) return std::string("cannot open the display");
  keep_egl_drivers_out();
  return std::nullopt;
}

std::unique_ptr<Desktop> make_native_desktop(const AppConfig& config, CommandHandler commands) {
  return std::make_unique<GtkDesktop>(config, std::move(commands));
}

void run_native_loop(SetupStep setup, RunEventHandler on_event) {
  RUN_EVENT_HANDLER = std::move(on_event);
  // A logout or a shutdown ends the session's programs with SIGTERM: the agent then quits in
  // order, finishing the recording under way, instead of dying on the spot.
  g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
  g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
  run_on_ui_thread([setup = std::move(setup)]() mutable {
    std::optional<std::string> error;
    try {
      error = setup();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "setup failed";
    }
    if (error) fatal(*error);
    RunEvent ready;
    if (RUN_EVENT_HANDLER) RUN_EVENT_HANDLER(ready);
  });
  gtk_main();
  std::fflush(nullptr);
  // Worker threads are detached and run to the end of the process: end it at once.
  std::_Exit(0);
}

void tell_already_running(const std::string& data_dir) {
  const std::string line =
      "pellomatic-agent: Pellomatic Agent is already running with the data "
      "folder " +
      data_dir + "; this start ends.\n";
  std::fputs(line.c_str(), stderr);
  struct Shown {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  auto shown = std::make_shared<Shown>();
  try {
    // A hung notification service would block the call for 25 s: wait a little, then go.
    std::thread([shown] {
      if (notify_init("Pellomatic Agent") == TRUE) {
        NotifyNotification* n = notify_notification_new(
            "Pellomatic is already running",
            "Another Pellomatic Agent keeps this account's data. Open it from its icon in the "
            "system tray, or from the window list where the desktop has no tray.",
            nullptr);
        if (n != nullptr) {
          notify_notification_show(n, nullptr);
          g_object_unref(n);
        }
      }
      std::lock_guard lock(shown->mutex);
      shown->done = true;
      shown->done_cv.notify_all();
    }).detach();
  } catch (...) {
    return;
  }
  std::unique_lock lock(shown->mutex);
  shown->done_cv.wait_for(lock, std::chrono::seconds(3), [&] { return shown->done; });
}

}  // namespace pm
