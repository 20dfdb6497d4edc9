#include "os/browser_address.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <lz4.h>
#include <sqlite3.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/unicode.h"
#include "os/dbus_connection.h"

// The accessibility bus is spoken directly over a private GDBus connection rather than through
// libatspi: in the agent's process GTK's accessibility bridge shares libatspi's connection and
// dispatches it on the UI thread, and libatspi's caches are not thread-safe. A private
// connection touches nothing GTK owns and lets every call carry its own time-out.

namespace pm::os {

namespace {

// A browser builds its tree as it is first walked, while it may still be busy with the page:
// Firefox's first walk takes about 300 ms. Later reads ask the field found before and take a
// few milliseconds.
constexpr int kCallTimeoutMs = 250;                 // one question to the browser
constexpr std::chrono::milliseconds kBudget{1000};  // one whole read
constexpr int kMaxNodes = 3000;                     // nodes visited in one read
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxFields = 40;  // fields read, as the address search allows

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

struct Node {
  std::string name;  // unique bus name of the application
  std::string path;
  std::uint32_t role = ATSPI_ROLE_INVALID;  // once known
};

std::mutex A11Y_MUTEX;
GDBusConnection* A11Y_BUS = nullptr;  // guarded by A11Y_MUTEX
// The process of each application on the bus, by its unique bus name (never reused while the
// bus lives); guarded by A11Y_MUTEX.
std::map<std::string, std::uint32_t> PIDS;
// The address field of each window found by the last walk through it, by the application's bus
// name and the window's path; guarded by A11Y_MUTEX.
std::map<std::pair<std::string, std::string>, Node> FIELDS;

// The accessibility bus's address, from its launcher on the session bus; nullopt when no
// launcher runs (then no application can be exposing anything either).
std::optional<std::string> a11y_address() {
  GDBusConnection* session = private_bus(Bus::session);
  if (session == nullptr) return std::nullopt;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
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
    PIDS.clear();
    FIELDS.clear();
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

  // Asks `app` for its attributes. Chromium builds its tree for assistive clients only once
  // one asks something that a screen reader asks and simpler clients do not (attributes or
  // relations); before that its windows have no children. Others answer and change nothing.
  void announce_reader(const Node& app) {
    GVariant* reply = call(app.name, app.path, kAccessible, "GetAttributes", nullptr, "(a{ss})");
    if (reply != nullptr) g_variant_unref(reply);
  }

  // The text of `node` when it is an editable single-line field (Chromium's entry, Firefox's
  // combo box, GTK's text) and the text looks like an address.
  std::optional<std::string> address_in(const Node& node, std::uint32_t node_role) {
    if (out_of_time()) return std::nullopt;
    if (node_role != ATSPI_ROLE_ENTRY && node_role != ATSPI_ROLE_COMBO_BOX &&
        node_role != ATSPI_ROLE_TEXT) {
      return std::nullopt;
    }
    constexpr std::uint64_t kField =
        (std::uint64_t{1} << ATSPI_STATE_EDITABLE) | (std::uint64_t{1} << ATSPI_STATE_SINGLE_LINE);
    if ((states(node) & kField) != kField) return std::nullopt;
    ++fields_read_;
    std::string value = text(node);
    if (!looks_like_address(value)) return std::nullopt;
    return value;
  }

  // Depth-first, in document order, never inside a web document: the first field among the
  // first 40 that holds an address, and its text.
  std::optional<std::pair<Node, std::string>> find_address(const Node& node, int depth) {
    if (fields_read_ >= kMaxFields || depth > kMaxDepth || out_of_time()) return std::nullopt;
    ++visited_;
    const auto r = role(node);
    if (!r || *r == ATSPI_ROLE_DOCUMENT_WEB) return std::nullopt;
    if (auto value = address_in(node, *r)) {
      Node field = node;
      field.role = *r;
      return std::make_pair(std::move(field), std::move(*value));
    }
    for (const Node& child : children(node)) {
      if (auto found = find_address(child, depth + 1)) return found;
      if (fields_read_ >= kMaxFields || out_of_time()) break;
    }
    return std::nullopt;
  }

  bool is_active(const Node& node) {
    return (states(node) & (std::uint64_t{1} << ATSPI_STATE_ACTIVE)) != 0;
  }

 private:
  GDBusConnection* bus_;
  MonoTime deadline_;
  int visited_ = 0;
  std::size_t fields_read_ = 0;
};

// The Firefox family: on the accessibility bus these build the tree of every page they show.
bool is_firefox_family(std::string_view app) {
  static constexpr std::string_view kFirefoxes[] = {"firefox", "firefox-esr", "firefox-bin",
                                                    "librewolf", "waterfox"};
  return std::find(std::begin(kFirefoxes), std::end(kFirefoxes), app) != std::end(kFirefoxes);
}

// The file name of the executable of process `pid`; empty when it cannot be read (another
// user's process, or one that has ended).
std::string executable_name(const std::string& pid) {
  char target[4096];
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string_view path(target, static_cast<std::size_t>(n));
  // An executable replaced by an upgrade while it runs.
  if (path.ends_with(" (deleted)")) path.remove_suffix(10);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The value of the variable `key` in the environment process `pid` started with; nullopt when
// it has none or it cannot be read.
std::optional<std::string> environment_value(const std::string& pid, std::string_view key) {
  const auto environ_text = read_file("/proc/" + pid + "/environ", std::size_t{1} << 20);
  if (!environ_text) return std::nullopt;
  std::string_view rest = *environ_text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=') {
      return std::string(entry.substr(key.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The profile folder Firefox process `pid` uses, seen through its own root (a Snap or Flatpak
// Firefox sees other paths than ours): the folder of its history database, which it keeps
// open for its whole life.
std::optional<std::filesystem::path> firefox_profile(std::int64_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (std::filesystem::directory_iterator fd(proc / "fd", ec), end; !ec && fd != end;
       fd.increment(ec)) {
    const auto target = std::filesystem::read_symlink(fd->path(), ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (target.filename() == "places.sqlite" && target.is_absolute()) {
      return proc / "root" / target.parent_path().relative_path();
    }
  }
  return std::nullopt;
}

// The profile of the Firefox read last, kept: finding it looks through all its open files.
std::optional<std::filesystem::path> cached_firefox_profile(std::int64_t pid) {
  static std::mutex profile_mutex;
  static std::int64_t profile_pid = 0;        // guarded by profile_mutex
  static std::filesystem::path last_profile;  // guarded by profile_mutex
  std::lock_guard lock(profile_mutex);
  std::error_code ec;
  if (profile_pid == pid && std::filesystem::exists(last_profile / "places.sqlite", ec)) {
    return last_profile;
  }
  auto profile = firefox_profile(pid);
  if (profile) {
    profile_pid = pid;
    last_profile = *profile;
  }
  return profile;
}

// A file's identity for the caches below: a rewritten file has another time or size.
struct FileStamp {
  std::int64_t mtime_ns = -1;
  std::int64_t size = -1;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
          static_cast<std::int64_t>(info.st_size)};
}

// The last session file read, so that an unchanged file is not decoded again, and the last
// history answer, so that an unchanged history is not read again for the same title.
struct FirefoxReads {
  std::filesystem::path session_path;
  FileStamp session_stamp;
  SessionPages session;
  std::filesystem::path places_path;
  std::pair<FileStamp, FileStamp> places_stamp;  // the database's and its log's
  std::string places_title;
  std::string places_address;
};
std::mutex FIREFOX_MUTEX;
FirefoxReads FIREFOX_READS;  // guarded by FIREFOX_MUTEX

// How many of the pages visited last are looked through for the window's title.
constexpr int kHistoryPages = 50;

// An integer member of `object` (1-based positions in the session file), or `fallback`.
std::int64_t integer_in(const Json& object, const char* key, std::int64_t fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// The element at 1-based `position` of the array `key` of `object`; null when absent.
const Json* element_at(const Json& object, const char* key, std::int64_t position) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return nullptr;
  std::int64_t at = 0;
  for (const Json& element : *it) {
    if (++at == position) return element.is_object() ? &element : nullptr;
  }
  return nullptr;
}

// The number of the process (or thread) this system started last, from /proc/loadavg; nullopt
// when it cannot be read.
std::optional<std::int64_t> last_created_pid() {
  const auto text = read_file("/proc/loadavg", 256);
  if (!text) return std::nullopt;
  const auto space = text->find_last_of(' ');
  if (space == std::string::npos) return std::nullopt;
  std::int64_t pid = 0;
  const char* first = text->data() + space + 1;
  const char* last = text->data() + text->size();
  while (last > first && (last[-1] == '\n'))
    --last;
  const auto [end, error] = std::from_chars(first, last, pid);
  if (error != std::errc() || end != last || pid <= 0) return std::nullopt;
  return pid;
}

// True when process `pid` runs a Firefox on this desktop: one on another session bus (another
// login of the same user) does not see our switch.
bool is_firefox_of_this_desktop(const std::string& pid) {
  if (!is_firefox_family(executable_name(pid))) return false;
  const auto ours = session_bus_address();
  const auto bus = environment_value(pid, "DBUS_SESSION_BUS_ADDRESS");
  return !ours || !bus || *bus == *ours;
}

// What the last look at the process table found.
struct BurdenScan {
  bool scanned = false;
  std::int64_t last_pid = 0;            // the last process started, as seen then
  std::vector<std::int64_t> firefoxes;  // Firefox processes and threads, oldest first
};
std::mutex BURDEN_MUTEX;
BurdenScan BURDEN_SCAN;  // guarded by BURDEN_MUTEX
// Beyond this many starts in a second the whole table is cheaper to read than each number.
constexpr std::int64_t kMaxNewPids = 256;
// A Firefox's processes and threads are many; a few are enough to notice it and its end.
constexpr std::size_t kMaxFirefoxesKept = 16;

}  // namespace

bool is_browser(std::string_view app) {
  // The executables themselves: launchers such as google-chrome are scripts that exec them.
  static constexpr std::string_view kBrowsers[] = {
      "chromium", "chromium-browser", "chrome",  "brave",       "vivaldi",     "vivaldi-bin",
      "opera",    "msedge",           "firefox", "firefox-esr", "firefox-bin", "librewolf",
      "waterfox", "epiphany",         "falkon",
  };
  const std::string lower = to_lower_unicode(app);
  return std::find(std::begin(kBrowsers), std::end(kBrowsers), lower) != std::end(kBrowsers);
}

SessionPages session_file_pages(std::string_view file) {
  constexpr std::string_view kMagic("mozLz40\0", 8);
  if (file.size() < kMagic.size() + 4 || !file.starts_with(kMagic)) return {};
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) {
    length = (length << 8) |
             static_cast<unsigned char>(file[kMagic.size() + static_cast<std::size_t>(i)]);
  }
  // LZ4 expands at most 255 times; a length beyond that is no session file.
  const std::size_t block = file.size() - kMagic.size() - 4;
  if (length == 0 || length > block * 255 || length > (std::uint32_t{1} << 30)) return {};
  std::string text(length, '\0');
  const int got = LZ4_decompress_safe(file.data() + kMagic.size() + 4, text.data(),
                                      static_cast<int>(block), static_cast<int>(length));
  if (got != static_cast<int>(length)) return {};
  text.resize(static_cast<std::size_t>(got));
  const auto session = parse_json(text);
  if (!session || !session->is_object()) return {};

  // The current entry of a tab: the one its index names, the last when it names none.
  const auto page_of = [](const Json& tab) -> std::optional<PageSeen> {
    const auto entries = tab.find("entries");
    const std::int64_t count = entries != tab.end() && entries->is_array()
                                   ? static_cast<std::int64_t>(entries->size())
                                   : 0;
    const Json* entry = element_at(tab, "entries", integer_in(tab, "index", count));
    if (entry == nullptr) return std::nullopt;
    PageSeen page;
    if (const auto url = entry->find("url"); url != entry->end() && url->is_string()) {
      page.address = to_valid_utf8(url->get<std::string>());
    }
    if (const auto title = entry->find("title"); title != entry->end() && title->is_string()) {
      page.title = to_valid_utf8(title->get<std::string>());
    }
    return page;
  };

  SessionPages out;
  const std::int64_t front_window = integer_in(*session, "selectedWindow", 1);
  if (const Json* window = element_at(*session, "windows", front_window)) {
    if (const Json* tab = element_at(*window, "tabs", integer_in(*window, "selected", 1))) {
      if (auto page = page_of(*tab)) out.front = page->address;
    }
  }
  // The selected tab of each window before the others: of two tabs with the same title, the
  // one in front is the likelier.
  std::vector<PageSeen> others;
  const auto windows = session->find("windows");
  if (windows == session->end() || !windows->is_array()) return out;
  std::int64_t window_at = 0;
  for (const Json& window : *windows) {
    ++window_at;
    if (!window.is_object()) continue;
    const auto tabs = window.find("tabs");
    if (tabs == window.end() || !tabs->is_array()) continue;
    const std::int64_t selected = integer_in(window, "selected", 1);
    std::int64_t tab_at = 0;
    for (const Json& tab : *tabs) {
      ++tab_at;
      if (!tab.is_object()) continue;
      auto page = page_of(tab);
      if (!page) continue;
      if (tab_at != selected) {
        others.push_back(std::move(*page));
      } else if (window_at == front_window) {
        out.pages.insert(out.pages.begin(), std::move(*page));
      } else {
        out.pages.push_back(std::move(*page));
      }
    }
  }
  std::move(others.begin(), others.end(), std::back_inserter(out.pages));
  return out;
}

std::string session_file_address(std::string_view file) {
  return session_file_pages(file).front;
}

std::vector<PageSeen> recent_history(const std::filesystem::path& places, int count) {
  std::vector<PageSeen> out;
  // "unix-none" takes no file lock: Firefox holds the database's locks for its whole life, and
  // a lock of ours, even a shared one, would make its next write wait. Read-only, so nothing is
  // ever written, and in exclusive mode, so that the log's index is built in this process's
  // memory instead of a shared-memory file beside the database; the log is never checkpointed
  // or removed by a read-only connection, and the close is told not to try.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(places.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      "unix-none") != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_stmt* query = nullptr;
  if (sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; PRAGMA query_only=1", nullptr, nullptr,
                   nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "SELECT url, title FROM moz_places WHERE last_visit_date IS NOT NULL "
                         "AND title <> '' ORDER BY last_visit_date DESC LIMIT ?",
                         -1, &query, nullptr) == SQLITE_OK &&
      sqlite3_bind_int(query, 1, count) == SQLITE_OK) {
    while (sqlite3_step(query) == SQLITE_ROW) {
      const auto text = [&](int column) {
        const unsigned char* value = sqlite3_column_text(query, column);
        return value != nullptr ? to_valid_utf8(reinterpret_cast<const char*>(value))
                                : std::string();
      };
      out.push_back(PageSeen{text(0), text(1)});
    }
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return out;
}

std::string firefox_address(std::int64_t pid, std::string_view window_title) {
  const auto profile = cached_firefox_profile(pid);
  if (!profile) return {};
  const auto session_path = *profile / "sessionstore-backups" / "recovery.jsonlz4";
  const auto places_path = *profile / "places.sqlite";
  const FileStamp session_stamp = stamp_of(session_path);
  std::lock_guard lock(FIREFOX_MUTEX);
  FirefoxReads& reads = FIREFOX_READS;
  if (reads.session_path != session_path || reads.session_stamp != session_stamp) {
    // A session of hundreds of tabs stays below a few megabytes.
    constexpr std::size_t kMaxFile = std::size_t{64} << 20;
    const auto bytes = read_file(session_path, kMaxFile);
    reads.session_path = session_path;
    reads.session_stamp = session_stamp;
    reads.session = bytes ? session_file_pages(*bytes) : SessionPages{};
  }
  if (window_title.empty()) return reads.session.front;
  if (std::string address = address_by_title(reads.session.pages, window_title); !address.empty()) {
    return address;
  }
  // A page opened since Firefox last wrote its session: its history has it already.
  const std::pair places_stamp{stamp_of(places_path), stamp_of(places_path.string() + "-wal")};
  if (reads.places_path != places_path || reads.places_stamp != places_stamp ||
      reads.places_title != window_title) {
    reads.places_path = places_path;
    reads.places_stamp = places_stamp;
    reads.places_title = window_title;
    reads.places_address =
        address_by_title(recent_history(places_path, kHistoryPages), window_title);
  }
  return !reads.places_address.empty() ? reads.places_address : reads.session.front;
}

bool accessibility_burdens_a_browser() {
  std::lock_guard lock(BURDEN_MUTEX);
  BurdenScan& scan = BURDEN_SCAN;
  const auto last = last_created_pid();
  // The processes started since the last call lie between the two readings (threads take
  // numbers from the same count, so a Firefox starting shows within a second through its
  // threads and children even when its first process was looked at before it became Firefox).
  // When the count went round, jumped far or cannot be read, the whole table is scanned; so it
  // is when the Firefoxes known have all ended, to be sure no other runs.
  const bool few_new =
      scan.scanned && last && *last >= scan.last_pid && *last - scan.last_pid <= kMaxNewPids;
  bool scan_all = !few_new;
  if (few_new) {
    for (std::int64_t pid = scan.last_pid + 1; pid <= *last; ++pid) {
      if (scan.firefoxes.size() < kMaxFirefoxesKept &&
          is_firefox_of_this_desktop(std::to_string(pid))) {
        scan.firefoxes.push_back(pid);
      }
    }
    // Of the Firefoxes known only the first still running needs asking. (A number taken again
    // by another process counts as a start above and is judged by what it runs.)
    const bool had_firefox = !scan.firefoxes.empty();
    while (!scan.firefoxes.empty() &&
           !is_firefox_family(executable_name(std::to_string(scan.firefoxes.front())))) {
      scan.firefoxes.erase(scan.firefoxes.begin());
    }
    scan_all = had_firefox && scan.firefoxes.empty();
  }
  if (scan_all) {
    scan.firefoxes.clear();
    std::error_code ec;
    for (std::filesystem::directory_iterator entry("/proc", ec), end; !ec && entry != end;
         entry.increment(ec)) {
      const std::string name = entry->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (is_firefox_of_this_desktop(name)) {
        scan.firefoxes.push_back(std::stoll(name));
        if (scan.firefoxes.size() >= kMaxFirefoxesKept) break;
      }
    }
  }
  scan.scanned = true;
  if (last) scan.last_pid = *last;
  return !scan.firefoxes.empty();
}

std::string read_browser_address(std::int64_t pid, std::string_view window_title) {
  if (pid <= 0) return {};
  if (is_firefox_family(executable_name(std::to_string(pid)))) {
    if (std::string address = firefox_address(pid, window_title); !address.empty()) {
      return address;
    }
  }
  std::lock_guard lock(A11Y_MUTEX);
  GDBusConnection* bus = a11y_bus();
  if (bus == nullptr) return {};
  Reader reader(bus, mono_now() + kBudget);
  std::string address;

  // The applications registered on the bus; ours is the one whose connection has the pid.
  std::optional<Node> app;
  std::map<std::string, std::uint32_t> pids;
  for (const Node& candidate :
       reader.children(Node{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
    const auto known = PIDS.find(candidate.name);
    const std::optional<std::uint32_t> owner =
        known != PIDS.end() ? known->second : reader.pid_of(candidate.name);
    if (!owner) continue;
    pids[candidate.name] = *owner;
    if (!app && *owner == static_cast<std::uint32_t>(pid)) app = candidate;
  }
  PIDS = std::move(pids);
  if (app) {
    reader.announce_reader(*app);
    // The window in front is the active one; the others follow in their order.
    std::vector<Node> windows = reader.children(*app);
    std::stable_partition(windows.begin(), windows.end(),
                          [&](const Node& w) { return reader.is_active(w); });
    for (const Node& window : windows) {
      // The field that held the address last time is asked first: three questions instead of
      // a walk through the browser's toolbars.
      const auto key = std::make_pair(app->name, window.path);
      if (const auto known = FIELDS.find(key); known != FIELDS.end()) {
        if (auto value = reader.address_in(known->second, known->second.role)) {
          address = std::move(*value);
          break;
        }
        FIELDS.erase(known);
      }
      if (auto found = reader.find_address(window, 1)) {
        FIELDS[key] = found->first;
        address = std::move(found->second);
        break;
      }
      if (reader.out_of_time()) break;
    }
  }
  // Fields of applications that left the bus are forgotten.
  std::erase_if(FIELDS, [](const auto& field) { return !PIDS.contains(field.first.first); });
  g_object_unref(bus);
  return address;
}

}  // namespace pm::os
