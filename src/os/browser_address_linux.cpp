#include "os/browser_address.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include "base/clock.h"
#include "base/json.h"
#include "os/dbus_connection.h"

// The accessibility bus is spoken directly over a private GDBus connection rather than through
// libatspi: in the agent's process GTK's accessibility bridge shares libatspi's connection and
// dispatches it on the UI thread, and libatspi's caches are not thread-safe. A private
// connection touches nothing GTK owns and lets every call carry its own time-out.

namespace pm::os {

namespace {

constexpr int kCallTimeoutMs = 100;                // one question to the browser
constexpr std::chrono::milliseconds kBudget{300};  // one whole read
constexpr int kMaxNodes = 3000;                    // nodes visited in one read
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxEntries = 40;  // entries read, as the address search allows

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

std::mutex A11Y_MUTEX;
GDBusConnection* A11Y_BUS = nullptr;  // guarded by A11Y_MUTEX

struct Node {
  std::string name;  // unique bus name of the application
  std::string path;
};

// The accessibility bus's address, from its launcher on the session bus; nullopt when no
// launcher runs (then no application can be exposing anything either).
std::optional<std::string> a11y_address() {
  GDBusConnection* session = private_bus(Bus::session);
  if (session == nullptr) return std::nullopt;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs * 5, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(session);
  if (reply == nullptr) return std::nullopt;
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::optional<std::string> out;
  if (address != nullptr && *address != 0) out = address;
  g_variant_unref(reply);
  return out;
}

// A new reference to the accessibility bus, connecting when needed; null when unreachable.
GDBusConnection* a11y_bus() {
  if (A11Y_BUS != nullptr && g_dbus_connection_is_closed(A11Y_BUS)) g_clear_object(&A11Y_BUS);
  if (A11Y_BUS == nullptr) {
    auto address = a11y_address();
    if (!address) return nullptr;
    A11Y_BUS = connect_bus_address(address->c_str());
    if (A11Y_BUS == nullptr) return nullptr;
  }
  return G_DBUS_CONNECTION(g_object_ref(A11Y_BUS));
}

class Reader {
 public:
  Reader(GDBusConnection* bus, MonoTime deadline) : bus_(bus), deadline_(deadline) {}

  bool out_of_time() const { return mono_now() >= deadline_ || visited_ >= kMaxNodes; }

  // The reply, or null on any failure or once the read's time is up.
  GVariant* call(const std::string& name, const std::string& path, const char* interface,
                 const char* method, GVariant* args, const char* type) {
    if (mono_now() >= deadline_) {
      if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, name.c_str(), path.c_str(), interface, method, args, G_VARIANT_TYPE(type),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    return reply;
  }

  std::vector<Node> children(const Node& node) {
    std::vector<Node> out;
    GVariant* reply = call(node.name, node.path, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (reply == nullptr) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "(&s&o)", &name, &path))
      out.push_back(Node{name, path});
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  std::optional<std::uint32_t> role(const Node& node) {
    GVariant* reply = call(node.name, node.path, kAccessible, "GetRole", nullptr, "(u)");
    if (reply == nullptr) return std::nullopt;
    std::uint32_t role = 0;
    g_variant_get(reply, "(u)", &role);
    g_variant_unref(reply);
    return role;
  }

  // The state bits (two 32-bit words); 0 on failure.
  std::uint64_t states(const Node& node) {
    GVariant* reply = call(node.name, node.path, kAccessible, "GetState", nullptr, "(au)");
    if (reply == nullptr) return 0;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(au)", &iter);
    std::uint64_t bits = 0;
    std::uint32_t word = 0;
    for (int i = 0; i < 2 && g_variant_iter_next(iter, "u", &word); ++i) {
      bits |= static_cast<std::uint64_t>(word) << (32 * i);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return bits;
  }

  std::string text(const Node& node) {
    GVariant* reply = call(node.name, node.path, "org.a11y.atspi.Text", "GetText",
                           g_variant_new("(ii)", 0, -1), "(s)");
    if (reply == nullptr) return {};
    const gchar* value = nullptr;
    g_variant_get(reply, "(&s)", &value);
    std::string out = value != nullptr ? to_valid_utf8(value) : std::string();
    g_variant_unref(reply);
    return out;
  }

  std::optional<std::uint32_t> pid_of(const std::string& name) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (reply == nullptr) return std::nullopt;
    std::uint32_t pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
  }

  // Depth-first, in document order: editable entries, never inside a web document.
  void collect_entries(const Node& node, int depth, std::vector<Node>& entries) {
    if (entries.size() >= kMaxEntries || depth > kMaxDepth || out_of_time()) return;
    ++visited_;
    const auto r = role(node);
    if (!r) return;
    if (*r == ATSPI_ROLE_DOCUMENT_WEB) return;
    if (*r == ATSPI_ROLE_ENTRY && (states(node) & (std::uint64_t{1} << ATSPI_STATE_EDITABLE))) {
      entries.push_back(node);
    }
    for (const Node& child : children(node)) {
      collect_entries(child, depth + 1, entries);
      if (entries.size() >= kMaxEntries || out_of_time()) return;
    }
  }

  bool is_active(const Node& node) {
    return (states(node) & (std::uint64_t{1} << ATSPI_STATE_ACTIVE)) != 0;
  }

 private:
  GDBusConnection* bus_;
  MonoTime deadline_;
  int visited_ = 0;
};

}  // namespace

std::string read_browser_address(std::int64_t pid) {
  if (pid <= 0) return {};
  std::lock_guard lock(A11Y_MUTEX);
  GDBusConnection* bus = a11y_bus();
  if (bus == nullptr) return {};
  Reader reader(bus, mono_now() + kBudget);
  std::string address;

  // The applications registered on the bus; ours is the one whose connection has the pid.
  std::optional<Node> app;
  for (const Node& candidate :
       reader.children(Node{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
    if (reader.pid_of(candidate.name) == static_cast<std::uint32_t>(pid)) {
      app = candidate;
      break;
    }
  }
  if (app) {
    // The window in front is the active one; the others follow in their order.
    std::vector<Node> windows = reader.children(*app);
    std::stable_partition(windows.begin(), windows.end(),
                          [&](const Node& w) { return reader.is_active(w); });
    std::vector<Node> entries;
    for (const Node& window : windows) {
      reader.collect_entries(window, 1, entries);
      if (entries.size() >= kMaxEntries || reader.out_of_time()) break;
    }
    // The first entry, then each of the first 40 in order: the first address wins.
    for (const Node& entry : entries) {
      std::string value = reader.text(entry);
      if (looks_like_address(value)) {
        address = std::move(value);
        break;
      }
    }
  }
  g_object_unref(bus);
  return address;
}

}  // namespace pm::os
