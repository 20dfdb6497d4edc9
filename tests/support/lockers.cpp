/*
 * Test helpers that start real desktop pieces: a private D-Bus daemon, a fake screen locker object
 * served on its own GLib main loop thread, and xscreensaver on an X display run as a throwaway
 * system user. Child processes start through fork and execvpe with an explicit environment and a
 * log file. Readiness is polled in real time with wait_for. Each destructor stops its child and
 * reaps it before removing what the object made.
 */
#include "support/lockers.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include <gio/gio.h>

// Last: Xlib defines macros (None, Success, Bool) that clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pm::test {

namespace {

using namespace std::chrono_literals;

// Starts `args` with `env` as its whole environment (none inherited); its pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::filesystem::path& log) {
  // The const inputs are copied because exec needs non-const char pointers.
  std::vector<std::string> a = args;
  std::vector<std::string> e = env;
  std::vector<char*> argv;
  for (auto& s : a)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : e)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  // In the child, stdout and stderr are appended to the log; if it cannot be opened they stay as
  // inherited, and O_CLOEXEC drops the extra descriptor at exec.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent gets the child's pid, or -1 if fork failed; a failed exec shows only as the child
  // exiting with 127.
  return pid;
}

int run_quiet(const std::string& command) {
  // Returns the raw std::system status, so 0 means the shell ran the command and it exited 0.
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// done is checked before the clock, so an already true condition returns at once; false comes only
// after a failed check past the deadline, polling every 20 ms.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

constexpr const char* kUser = "pm-lock-test";
// Letters and digits only: typed into the dialog key by key.
constexpr const char* kPassword = "pmlocktest2026";

}  // namespace

PrivateBus::PrivateBus() {
  const auto socket = dir_ / "bus";
  const auto config = dir_ / "bus.conf";
  // No <servicedir>: nothing can be started on this bus.
  write_text(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" +
                 socket.string() +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                 "<allow own=\"*\"/></policy></busconfig>\n");
  // Only PATH is passed, so the daemon inherits nothing else from the test's environment.
  pid_ = spawn({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()},
               {"PATH=/usr/bin:/bin"}, dir_ / "bus.log");
  // The socket file's existence is the readiness sign; address_ is assigned only when the daemon
  // started and the socket appeared within 5 s.
  if (pid_ > 0 && wait_for([&] { return std::filesystem::exists(socket); }, 5s)) {
    address_ = "unix:path=" + socket.string();
  }
}

PrivateBus::~PrivateBus() {
  // The daemon is reaped before the members, dir_ among them, are destroyed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

FakeLocker::FakeLocker(const std::string& address, std::string name, std::string path, bool active,
                       bool answers)
    : name_(std::move(name)), path_(std::move(path)), answers_(answers), active_(active) {
  // The constructor blocks until serve has connected, registered and asked for the name, or failed
  // to connect, so loop_, bus_ and owned_ are set once it returns.
  thread_ = std::thread([this, address] { serve(address); });
  std::unique_lock lock(mutex_);
  ready_cv_.wait(lock, [&] { return ready_; });
}

FakeLocker::~FakeLocker() {
  // Quitting makes g_main_loop_run in serve return; serve then unregisters and closes the
  // connection on its own thread, and join waits for that.
  g_main_loop_quit(loop_);
  thread_.join();
}

void FakeLocker::set_active(bool active) {
  // The stored value is what later GetActive calls return; the signal goes out only when a
  // connection exists, and the flush sends it before this returns.
  active_ = active;
  if (bus_ == nullptr) return;
  g_dbus_connection_emit_signal(static_cast<GDBusConnection*>(bus_), nullptr, path_.c_str(),
                                name_.c_str(), "ActiveChanged", g_variant_new("(b)", active),
                                nullptr);
  g_dbus_connection_flush_sync(static_cast<GDBusConnection*>(bus_), nullptr, nullptr);
}

void FakeLocker::serve(const std::string& address) {
  // A private context pushed as thread default keeps this connection's callbacks, method calls
  // included, on this thread's loop.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  loop_ = g_main_loop_new(context, FALSE);
  // If connecting fails bus stays null, yet the thread still reports ready and runs an idle loop
  // so the destructor can quit it.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  guint registration = 0;
  if (bus != nullptr) {
    // Keeps a closing bus from ending the test process.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    const std::string xml = "<node><interface name='" + name_ +
                            "'><method name='GetActive'><arg type='b' direction='out'/></method>"
                            "<signal name='ActiveChanged'><arg type='b'/></signal>"
                            "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    // The vtable is shared by every instance; each call reaches its FakeLocker through the user
    // data given at registration.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
          auto* fake = static_cast<FakeLocker*>(self);
          // Every incoming call is counted, including ones answered with an error.
          fake->calls_.fetch_add(1);
          // A locker built with answers false rejects even GetActive.
          if (g_strcmp0(method, "GetActive") == 0 && fake->answers_) {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(b)", fake->active_.load()));
          } else {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
          }
        },
        nullptr,
        nullptr,
        {}};
    registration = g_dbus_connection_register_object(bus, path_.c_str(), node->interfaces[0],
                                                     &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // A synchronous request with a 2000 ms timeout; owned_ is assigned only when a reply arrives.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owned_ = result == 1;
      g_variant_unref(reply);
    }
    // bus_ is published only after registration and the name request, just before ready_ is
    // signalled.
    bus_ = bus;
  }
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  ready_cv_.notify_all();
  // Runs until the destructor quits the loop; the cleanup below then runs on this thread.
  g_main_loop_run(loop_);
  if (bus != nullptr) {
    if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

bool XScreenSaverDesktop::available() {
  // Needs root, since it makes a user and switches to it with setpriv, and all three programs on
  // PATH.
  return ::geteuid() == 0 && run_quiet("command -v xscreensaver xscreensaver-command setpriv") == 0;
}

XScreenSaverDesktop::XScreenSaverDesktop() {
  // The display starts even when the rest cannot; each failing step records failure_ and returns,
  // leaving later steps undone.
  xvfb_.emplace("1280x720x24");
  if (!available()) {
    failure_ = "needs root and xscreensaver";
    return;
  }
  if (display().empty()) {
    failure_ = "Xvfb did not start";
    return;
  }
  // One test process at a time makes, uses and removes the user.
  user_lock_fd_ = ::open("/tmp/pm-lock-test-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Blocks until no other process holds the lock; if open fails, setup goes on unlocked. The lock
  // lasts for the object's whole life.
  if (user_lock_fd_ >= 0) ::flock(user_lock_fd_, LOCK_EX);
  if (::getpwnam(kUser) == nullptr) {
    if (run_quiet(std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") +
                  kUser) != 0) {
      failure_ = "could not make the user";
      return;
    }
    // Only a user made here is deleted in the destructor; an existing one is reused and kept.
    made_user_ = true;
  }
  const passwd* pw = ::getpwnam(kUser);
  // The password is set each time, a reused user included, so unlock types a known one.
  if (pw == nullptr ||
      run_quiet(std::string("echo '") + kUser + ":" + kPassword + "' | chpasswd") != 0) {
    failure_ = "could not set the user's password";
    return;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  std::error_code ec;
  // The permission change's error is ignored, but a failed chown stops setup.
  std::filesystem::permissions(home_.path(), std::filesystem::perms::owner_all, ec);
  if (::chown(home_.path().c_str(), uid_, gid_) != 0) {
    failure_ = "could not give the user a home";
    return;
  }
  // No session bus: its helper for other programs' inhibitions would take a screen saver's
  // name on one.
  daemon_ = spawn({"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                   "--clear-groups", "xscreensaver", "-no-splash", "-verbose"},
                  {"PATH=/usr/bin:/bin", "HOME=" + home_.path().string(), "DISPLAY=" + display()},
                  home_ / "xscreensaver.log");
  // A status of "0" on the root window marks the daemon as up; on failure its log is appended to
  // failure_.
  if (daemon_ <= 0 || !wait_status("0")) {
    failure_ = "xscreensaver did not start: " + read_text(home_ / "xscreensaver.log").value_or("");
  }
}

XScreenSaverDesktop::~XScreenSaverDesktop() {
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
  // Its helpers (the graphics, the dialog) end with the X server; the user can go once they
  // have.
  xvfb_.reset();
  if (made_user_) {
    // userdel is retried every 20 ms for up to 10 s until it succeeds.
    wait_for([] { return run_quiet(std::string("userdel ") + kUser) == 0; }, 10s);
  }
  // Closing the descriptor drops the flock, letting the next test process take the user.
  if (user_lock_fd_ >= 0) ::close(user_lock_fd_);
}

bool XScreenSaverDesktop::command(const std::string& verb) {
  // Runs xscreensaver-command as the user with only PATH, HOME and DISPLAY, matching the daemon's
  // environment; true only on exit status 0.
  return run_quiet("setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) +
                   " --clear-groups env -i PATH=/usr/bin:/bin HOME=" + home_.path().string() +
                   " DISPLAY=" + display() + " xscreensaver-command -" + verb) == 0;
}

std::string XScreenSaverDesktop::status() const {
  // Each call opens and closes its own display connection.
  Display* d = XOpenDisplay(display().c_str());
  if (d == nullptr) return "";
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // Reads one 32-bit item of the root window's _SCREENSAVER_STATUS property: 0 gives "0", any
  // other value is read as an atom and returned by name, and a missing property gives "".
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_SCREENSAVER_STATUS", False), 0,
                         1, False, XA_INTEGER, &type, &format, &count, &after, &data) == Success &&
      type == XA_INTEGER && count >= 1) {
    const long word = reinterpret_cast<long*>(data)[0];  // NOLINT: format 32 comes as longs
    if (word == 0) {
      out = "0";
    } else if (char* name = XGetAtomName(d, static_cast<Atom>(word))) {
      out = name;
      XFree(name);
    }
  }
  // Freed whenever Xlib allocated it, even when the type check failed.
  if (data != nullptr) XFree(data);
  XCloseDisplay(d);
  return out;
}

bool XScreenSaverDesktop::wait_status(const std::string& want, int timeout_ms) const {
  return wait_for([&] { return status() == want; }, std::chrono::milliseconds(timeout_ms));
}

bool XScreenSaverDesktop::unlock() {
  // The dialog takes a moment to come up and to take keys; a try whose keys came too early
  // fails like a wrong password, so it is tried again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Each try brings up the dialog, waits 1.5 s, types with 40 ms between keys and presses
    // Return; four tries of up to 8 s each bound the whole at roughly 40 s.
    command("deactivate");
    std::this_thread::sleep_for(1500ms);
    const std::string xdotool = "DISPLAY=" + display() + " xdotool ";
    run_quiet(xdotool + "type --delay 40 " + kPassword);
    run_quiet(xdotool + "key Return");
    if (wait_status("0", 8'000)) return true;
  }
  return false;
}

void XScreenSaverDesktop::kill_daemon() {
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGKILL);
  ::waitpid(daemon_, nullptr, 0);
  // SIGKILL gives no chance to clean up; -1 keeps the destructor and a second call from signalling
  // a reaped pid.
  daemon_ = -1;
}

}  // namespace pm::test
