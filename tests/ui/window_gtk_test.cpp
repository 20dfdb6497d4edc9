// The real window, page, bridge and tray in this process, on the test desktop.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>

#include "agent/shell.h"
#include "agent/status.h"
#include "base/threads.h"
#include "devserver/devserver.h"
#include "lib/commands.h"
#include "os/dbus_connection.h"
#include "ui/app_config.h"
#include "ui/gtk_internal.h"
#include "ui/native.h"
#include "ui/tray.h"
#include "ui/tray_canvas.h"
#include "ui_support.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

// Fontconfig and JavaScriptCore keep caches for the life of the process and never free them,
// and libdbus keeps the accessibility bus connection that GTK opens when that bus is up; the
// leak checker is told so for this test program only.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT: name fixed by the sanitizer
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n";
}

namespace pm {
namespace {

using namespace std::chrono_literals;

// The visible message dialog, or nullptr.
GtkWidget* shown_message_dialog() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* i = all; i != nullptr; i = i->next) {
    if (GTK_IS_MESSAGE_DIALOG(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data))) {
      dialog = GTK_WIDGET(i->data);
    }
  }
  g_list_free(all);
  return dialog;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PM_NEEDS(test::has_display(), "a display");
    ASSERT_EQ(init_native_ui(), std::nullopt);
    if (server_.port() <= 0) {
      ASSERT_GT(server_.start(), 0);
    }
    const auto config = build_app_config();
    ASSERT_TRUE(config);
    APP.set(make_native_desktop(*config, invoke_handler));
    load_local_state(dir_.path());
    ctx()->server = server_.base_url();
  }

  // A moved window saves its place half a second later, and a window shown again refreshes the
  // status, each on a job of its own: the jobs end before the test's folder goes, or they would
  // write into a folder made afresh.
  void TearDown() override {
    EXPECT_TRUE(pump_until([] { return JOBS_RUNNING.load() == 0; }, 5s));
  }

  // Runs the event loop until `done` holds or `timeout` passes.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (g_main_context_iteration(nullptr, FALSE) == FALSE) std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  void pump_for(std::chrono::milliseconds d) {
    pump_until([] { return false; }, d);
  }

  // Runs `body` as an async function in the page and gives its result as JSON.
  Json page(const std::string& body) {
    struct Call {
      bool done = false;
      std::optional<Json> value;
      std::string error;
    } call;
    webkit_web_view_call_async_javascript_function(
        gtk::main_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Call*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (v != nullptr) {
            char* json = jsc_value_to_json(v, 0);
            c->value = parse_json(json != nullptr ? json : "null");
            g_free(json);
            g_object_unref(v);
          } else {
            c->error = error != nullptr ? error->message : "error";
          }
          if (error != nullptr) g_error_free(error);
          c->done = true;
        },
        &call);
    EXPECT_TRUE(pump_until([&] { return call.done; }));
    EXPECT_EQ(call.error, "");
    return call.value.value_or(Json());
  }

  // Runs `script` in the page without waiting for it (it may block on a dialog).
  void page_start(const std::string& script) {
    webkit_web_view_evaluate_javascript(gtk::main_view(), script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void open_window() {
    gtk::create_window();
    ASSERT_NE(gtk::main_window(), nullptr);
    // Events reach the page once the window is on the screen.
    ASSERT_TRUE(pump_until([] { return gtk_widget_get_mapped(GTK_WIDGET(gtk::main_window())); }));
    wait_page_ready();
  }

  void wait_page_ready() {
    ASSERT_TRUE(pump_until([] {
      return webkit_web_view_get_estimated_load_progress(gtk::main_view()) >= 1.0 &&
             !webkit_web_view_is_loading(gtk::main_view());
    }));
    ASSERT_TRUE(pump_until([this] { return page("return window.READY === true;") == true; }));
  }

  // Hides the window until its page's process has gone: a page process just started would
  // otherwise go on starting after the test has ended.
  void let_the_page_go() {
    gtk::set_page_release_delay_for_tests(100ms);
    gtk::hide_window();
    EXPECT_TRUE(pump_until([] { return page_processes().empty(); }));
  }

  // The page's processes of this process (WebKit starts them as its children), zombies left out.
  static std::vector<pid_t> page_processes(const std::string& name = "WebKitWebProces") {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto stat = test::read_text(entry.path() / "stat");
      if (!stat) continue;
      const auto open = stat->find('(');
      const auto close = stat->rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
      if (ppid == ::getpid() && state != 'Z' && stat->substr(open + 1, close - open - 1) == name) {
        out.push_back(std::stoi(pid));
      }
    }
    return out;
  }

  // Builds the window from saved `bounds` and gives where it landed and its size, once mapped.
  std::array<int, 4> open_with_bounds(const Json& bounds) {
    (*prefs())["bounds"] = bounds;
    gtk::create_window();
    EXPECT_TRUE(pump_until([] { return gtk_widget_get_mapped(GTK_WIDGET(gtk::main_window())); }));
    pump_for(300ms);
    std::array<int, 4> place{};
    gtk_window_get_position(gtk::main_window(), &place[0], &place[1]);
    gtk_window_get_size(gtk::main_window(), &place[2], &place[3]);
    return place;
  }

  bool visible() {
    return gtk::main_window() != nullptr &&
           gtk_widget_get_visible(GTK_WIDGET(gtk::main_window())) == TRUE;
  }

  test::TempDir dir_;
  dev::DevServer& server_ = test::lasting_server();
};

TEST_F(WindowTest, ThePageComesFromTheAssetTableAndCommandsRoundTrip) {
  open_window();
  EXPECT_EQ(std::string(webkit_web_view_get_uri(gtk::main_view())),
            "pellomatic://localhost/index.html");
  EXPECT_EQ(std::string(gtk_window_get_title(gtk::main_window())), "Pellomatic Agent");

  // A synchronous command.
  const Json prefs_json = page("return await window.__PM__.invoke('get_prefs', {a: null});");
  EXPECT_EQ(prefs_json["minimizeTray"], true);
  // An asynchronous one, answered from a pool thread.
  const Json found = page("return await window.__PM__.invoke('discover_server', {a: '" +
                          server_.base_url() + "'});");
  EXPECT_TRUE(found.is_object()) << found;
  // Refusals reject the promise with a text.
  EXPECT_EQ(page("try { await window.__PM__.invoke('get_prefsx', {a: null}); return 'resolved'; }"
                 " catch (e) { return String(e); }"),
            "command get_prefsx not found");
  // The desktop's own facilities are not commands of the page.
  EXPECT_EQ(page("try { await window.__PM__.invoke('plugin:notification|notify', {title: 'x'});"
                 " return 'resolved'; } catch (e) { return String(e); }"),
            "command plugin:notification|notify not found");
  const Json raw = page(
      "try { await window.__PM__.invoke('get_prefs', new Uint8Array([1, 2])); return 'resolved'; }"
      " catch (e) { return String(e); }");
  ASSERT_TRUE(raw.is_string());
  EXPECT_NE(raw.get<std::string>(), "resolved");
  EXPECT_NE(raw.get<std::string>().find("get_prefs"), std::string::npos) << raw;
  // The page cannot replace the bridge.
  EXPECT_EQ(page("try { window.__PM__ = null; } catch (e) {} return typeof window.__PM__.invoke;"),
            "function");
}

TEST_F(WindowTest, EventsReachEveryListenerAsData) {
  open_window();
  page(
      "window.got1 = []; window.got2 = [];"
      "await window.__PM__.listen('status', p => window.got1.push(p));"
      "await window.__PM__.listen('status', p => window.got2.push(p));"
      "const off = await window.__PM__.listen('status', p => window.got3 = p); off();"
      "return true;");
  APP.get()->emit("status", R"({"mode":"running","worked":12})");
  APP.get()->emit("status", R"({"t":"\"); window.pwned = 1; //</script>"})");
  APP.get()->emit("other", R"(1)");
  ASSERT_TRUE(pump_until([&] { return page("return window.got2.length;") == 2; }));
  const Json got = page("return [window.got1, window.got2, window.pwned || 0, window.got3 || 0];");
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0][0], Json({{"mode", "running"}, {"worked", 12}}));
  EXPECT_EQ(got[0][1]["t"], "\"); window.pwned = 1; //</script>");
  EXPECT_EQ(got[2], 0);
  EXPECT_EQ(got[3], 0);
}

TEST_F(WindowTest, AHiddenPageIsGivenOnlyTheLatestStatusWhenShownAgain) {
  open_window();
  page(
      "window.got = []; window.other = 0;"
      "await window.__PM__.listen('status', p => window.got.push(p));"
      "await window.__PM__.listen('other', p => window.other++);"
      "return true;");
  gtk::hide_window();
  ASSERT_TRUE(pump_until([] { return !gtk_widget_get_mapped(GTK_WIDGET(gtk::main_window())); }));
  for (int n = 1; n <= 3; ++n)
    APP.get()->emit("status", R"({"n":)" + std::to_string(n) + "}");
  refresh_status();  // makes no status for a page nobody sees
  APP.get()->emit("other", "1");
  ASSERT_TRUE(pump_until([&] { return page("return window.other;") == 1; }));
  EXPECT_EQ(page("return window.got.length;"), 0);
  // The page knows it is off the screen: its own refreshes wait for it to show again.
  EXPECT_TRUE(pump_until([&] { return page("return document.hidden;") == true; }));

  gtk::show_window();
  // The status held, then a fresh one made for the page now on the screen.
  ASSERT_TRUE(pump_until([&] { return page("return window.got.length;") == 2; }));
  EXPECT_TRUE(pump_until([&] { return page("return document.hidden;") == false; }));
  const Json got = page("return window.got;");
  EXPECT_EQ(got[0], parse_json(R"({"n":3})").value());
  EXPECT_TRUE(got[1].contains("running") && got[1].contains("worked")) << got[1].dump();
  APP.get()->emit("status", R"({"n":4})");
  ASSERT_TRUE(pump_until([&] { return page("return window.got.length;") == 3; }));
  EXPECT_EQ(page("return window.got[2];"), parse_json(R"({"n":4})").value());
}

// A status that shows nothing new is not pushed (the time to the next screenshot shows in
// whole minutes); an answer to one of the page's commands lets the next one through anyway.
TEST_F(WindowTest, AStatusThatShowsNothingNewIsNotPushed) {
  open_window();
  page(
      "window.got = []; await window.__PM__.listen('status', p => window.got.push(p)); "
      "return true;");
  for (const char* status : {R"({"n":1,"nextShotIn":300})", R"({"n":1,"nextShotIn":300})",
                             R"({"n":1,"nextShotIn":290})", R"({"n":1,"nextShotIn":200})",
                             R"({"n":2,"nextShotIn":200})", R"({"n":2,"nextShotIn":null})"}) {
    APP.get()->emit("status", status);
  }
  ASSERT_TRUE(pump_until([&] { return page("return window.got.length;") == 4; }));
  EXPECT_EQ(page("return window.got.map(s => s.nextShotIn);"), Json::parse("[300,200,200,null]"));
  page("return await window.__PM__.invoke('get_prefs', {a: null});");
  APP.get()->emit("status", R"({"n":2,"nextShotIn":null})");
  EXPECT_TRUE(pump_until([&] { return page("return window.got.length;") == 5; }));
}

TEST_F(WindowTest, AHiddenPageLetsItsProcessGoAndLoadsAgainWhenShown) {
  gtk::set_page_release_delay_for_tests(300ms);
  open_window();
  page("window.marker = 1; return true;");
  ASSERT_EQ(page_processes().size(), 1u);

  // Shown again before the delay: the page stays as it was.
  gtk::hide_window();
  ASSERT_TRUE(pump_until([] { return !gtk_widget_get_mapped(GTK_WIDGET(gtk::main_window())); }));
  gtk::show_window();
  ASSERT_TRUE(pump_until([] { return gtk_widget_get_mapped(GTK_WIDGET(gtk::main_window())); }));
  pump_for(600ms);
  EXPECT_EQ(page("return window.marker;"), 1);

  // Hidden for longer: the process goes, and events meanwhile start nothing.
  ASSERT_EQ(page_processes("WebKitNetworkPr").size(), 1u);
  gtk::hide_window();
  ASSERT_TRUE(pump_until([] { return page_processes().empty(); }));
  APP.get()->emit("other", "1");
  APP.get()->emit("status", R"({"n":1})");
  pump_for(300ms);
  EXPECT_TRUE(page_processes().empty());
  // A few seconds later WebKit's network process, which the page never used, goes too.
  EXPECT_TRUE(pump_until([] { return page_processes("WebKitNetworkPr").empty(); }, 10s));

  // Shown: a fresh page, whose commands work.
  gtk::show_window();
  wait_page_ready();
  EXPECT_EQ(page("return window.marker === undefined;"), true);
  EXPECT_EQ(page("return (await window.__PM__.invoke('get_prefs', {})).minimizeTray;"), true);
  EXPECT_EQ(page_processes().size(), 1u);
  let_the_page_go();
}

TEST_F(WindowTest, APageWhoseProcessDiesLoadsAgain) {
  open_window();
  page("window.marker = 1; return true;");
  const auto before = page_processes();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(::kill(before[0], SIGKILL), 0);
  ASSERT_TRUE(pump_until([&] {
    const auto now = page_processes();
    return now.size() == 1 && now[0] != before[0];
  }));
  wait_page_ready();
  EXPECT_EQ(page("return window.marker === undefined;"), true);
  let_the_page_go();
}

TEST_F(WindowTest, ThePolicyBlocksPlainHttpAndAllowsInlineScriptAndStyle) {
  open_window();
  // The page's own inline script ran and its style element applies.
  EXPECT_EQ(page("return getComputedStyle(document.body).backgroundColor;"), "rgb(246, 246, 249)");
  EXPECT_EQ(page("const d = document.createElement('div'); d.style.height = '7px';"
                 "document.body.appendChild(d); return d.offsetHeight;"),
            7);
  const std::string url = server_.base_url();
  const Json image = page(
      "const seen = []; document.addEventListener('securitypolicyviolation',"
      " e => seen.push(e.violatedDirective));"
      "const r = await new Promise(done => { const i = new Image();"
      " i.onload = () => done('loaded'); i.onerror = () => done('blocked');"
      " i.src = '" +
      url +
      "/pic.png'; setTimeout(() => done('timeout'), 3000); });"
      "let fetched = 'no';"
      "try { await fetch('" +
      url +
      "/api/health'); fetched = 'yes'; } catch (e) {}"
      "await new Promise(done => setTimeout(done, 50));"
      "return [r, fetched, seen];");
  EXPECT_EQ(image[0], "blocked");
  EXPECT_EQ(image[1], "no");
  EXPECT_NE(image[2].dump().find("img-src"), std::string::npos) << image;
  EXPECT_EQ(server_.count("/pic.png"), 0U);
}

// The page draws its own tooltips; the view never shows WebKit's GTK tooltip, which would keep
// the old title over a control whose title changed until the pointer moved.
TEST_F(WindowTest, TheViewShowsNoTooltipOfItsOwn) {
  open_window();
  page(
      "const d = document.createElement('div'); d.title = 'A title';"
      "d.style.cssText = 'position:fixed;inset:0;z-index:999'; document.body.appendChild(d);"
      "return true;");
  GtkWidget* view = GTK_WIDGET(gtk::main_view());
  GdkWindow* window = gtk_widget_get_window(view);
  ASSERT_NE(window, nullptr);
  int x = 0;
  int y = 0;
  gdk_window_get_origin(window, &x, &y);
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  // The pointer comes onto the page and rests on the title.
  for (int step = 0; step < 4; ++step) {
    gdk_device_warp(pointer, gdk_window_get_screen(window), x + 100 + step * 10, y + 100);
    pump_for(50ms);
  }
  // WebKit saw the title: it switched the view's tooltip on.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_has_tooltip(view) == TRUE; }));
  auto tooltip_shown = [] {
    GList* all = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* i = all; i != nullptr; i = i->next) {
      if (gtk_window_get_type_hint(GTK_WINDOW(i->data)) == GDK_WINDOW_TYPE_HINT_TOOLTIP &&
          gtk_widget_get_visible(GTK_WIDGET(i->data))) {
        shown = true;
      }
    }
    g_list_free(all);
    return shown;
  };
  // GTK shows a tooltip half a second after the pointer rests.
  EXPECT_FALSE(pump_until(tooltip_shown, 1500ms));
}

TEST_F(WindowTest, NavigationAwayAndNewWindowsAreRefused) {
  open_window();
  const std::string outside = server_.base_url() + "/outside";
  page("window.opened = window.open('" + outside + "'); location.href = '" + outside +
       "'; return true;");
  pump_for(1s);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(gtk::main_view())),
            "pellomatic://localhost/index.html");
  EXPECT_EQ(server_.count("/outside"), 0U);
  EXPECT_EQ(page("return window.opened === null;"), true);
}

TEST_F(WindowTest, SavedBoundsOnScreenAreRestored) {
  (*prefs())["bounds"] = {{"x", 100}, {"y", 120}, {"width", 300}, {"height", 400}};
  gtk::create_window();
  ASSERT_TRUE(pump_until([] {
    int w = 0, h = 0;
    gtk_window_get_size(gtk::main_window(), &w, &h);
    return gtk_widget_get_mapped(GTK_WIDGET(gtk::main_window())) && w == 380 && h == 560;
  }));
  pump_for(300ms);
  int x = 0, y = 0;
  gtk_window_get_position(gtk::main_window(), &x, &y);
  EXPECT_NEAR(x, 100, 2);
  EXPECT_NEAR(y, 120, 2);

  // Moving it saves the new place: in memory at once, in the file shortly after.
  gtk_window_move(gtk::main_window(), 300, 200);
  ASSERT_TRUE(pump_until([] {
    const Json b = (*prefs())["bounds"];
    return json_number(b, "x") == 300.0 && json_number(b, "y") == 200.0;
  }));
  ASSERT_TRUE(pump_until(
      [this] {
        auto text = test::read_text(dir_.path() / "wl-prefs.json");
        return text && text->find("\"x\":300") != std::string::npos;
      },
      3s));
  EXPECT_EQ((*prefs())["bounds"]["width"], 380.0);
}

TEST_F(WindowTest, SavedBoundsOffScreenAreCentred) {
  const auto [x, y, w, h] =
      open_with_bounds({{"x", 5000}, {"y", 100}, {"width", 500}, {"height", 600}});
  EXPECT_EQ(w, 500);
  EXPECT_EQ(h, 600);
  EXPECT_NEAR(x, (1920 - 500) / 2, 20);
}

std::string text_property(GtkWidget* dialog, const char* name) {
  gchar* text = nullptr;
  g_object_get(dialog, name, &text, nullptr);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

TEST_F(WindowTest, ThePagesConfirmationsAreTheAgentsOwnDialogs) {
  open_window();
  // The "Just for me" switch as the menu runs it, with the command and the policy answered
  // in the page so that only the dialog decides.
  page(
      "window.sent = [];"
      "wl.setTrackContext = m => { sent.push(m); return Promise.resolve({ ok: true }); };"
      "wl.getTeam = () => Promise.resolve({ canTrackSelf: true, trackFor: 'company' });"
      "CTX.company = 'Acme'; return true;");
  for (const bool yes : {false, true}) {
    page_start("setCtx('self');");
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = shown_message_dialog()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Pellomatic Agent");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), gtk::main_window());
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(text_property(dialog, "text"), "Track this time just for you?");
    EXPECT_EQ(text_property(dialog, "secondary-text"),
              "It will NOT go to Acme: your manager will not see these hours or screenshots, and "
              "they will not count for pay.\n\nThe timer pauses; press Start again.");
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_NE(ok, nullptr);
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(gtk_widget_get_can_focus(ok) && gtk_widget_get_can_focus(cancel));
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dialog)), ok);
    EXPECT_TRUE(gtk_window_get_focus_visible(GTK_WINDOW(dialog)));
    gtk_button_clicked(GTK_BUTTON(yes ? ok : cancel));
    ASSERT_TRUE(pump_until([] { return shown_message_dialog() == nullptr; }));
    const Json want = yes ? Json::array({"self"}) : Json::array();
    ASSERT_TRUE(pump_until([&] { return page("return window.sent;") == want; }))
        << page("return window.sent;");
  }

  // An alert: one button, and the page goes on once it is pressed.
  page_start("alert('Could not set the task'); window.alerted = true;");
  GtkWidget* alert = nullptr;
  ASSERT_TRUE(pump_until([&] { return (alert = shown_message_dialog()) != nullptr; }));
  EXPECT_EQ(text_property(alert, "text"), "Could not set the task");
  EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), GTK_RESPONSE_CANCEL), nullptr);
  gtk_button_clicked(
      GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), GTK_RESPONSE_OK)));
  EXPECT_TRUE(pump_until([&] { return page("return window.alerted === true;") == true; }));

  // A dialog that goes away without an answer (its parent closing) answers "no".
  page_start("window.kept = confirm('Keep?');");
  ASSERT_TRUE(pump_until([] { return shown_message_dialog() != nullptr; }));
  gtk_widget_destroy(shown_message_dialog());
  EXPECT_TRUE(pump_until([&] { return page("return window.kept;") == false; }));
}

TEST_F(WindowTest, ClosingHidesToTheTrayAndTheNoticeReachesTheService) {
  open_window();
  test::NotificationWatch watch(dir_.path() / "notify.log");
  gtk_window_close(gtk::main_window());
  ASSERT_TRUE(pump_until([this] { return !visible(); }));
  ASSERT_NE(gtk::main_window(), nullptr);  // hidden, not destroyed
  EXPECT_FALSE(QUITTING.load());
  EXPECT_TRUE(test::eventually([&] { return watch.saw("Pellomatic is in the tray"); }, 8s));
  EXPECT_TRUE(watch.saw("Click the Pellomatic icon in the system tray to open it again."));
  // The notification service took it.
  EXPECT_TRUE(test::eventually([&] { return watch.answered("Pellomatic is in the tray"); }, 5s));

  show_main_window();
  ASSERT_TRUE(pump_until([this] { return visible(); }));
}

TEST_F(WindowTest, TheTrayMenuActsAndALeftClickOpens) {
  // This test puts an icon in the panel, which stays until the process ends: so does the lock.
  static test::InputLock* lock = new test::InputLock;  // NOLINT: held to the process end
  (void)lock;
  gtk::create_window();
  ASSERT_EQ(gtk::create_tray(), std::nullopt);
  GtkWidget* menu = gtk::tray_menu();
  ASSERT_NE(menu, nullptr);
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  std::vector<GtkWidget*> entries;
  for (GList* i = items; i != nullptr; i = i->next)
    entries.push_back(GTK_WIDGET(i->data));
  g_list_free(items);
  ASSERT_EQ(entries.size(), 5U);
  const char* labels[] = {"Open Pellomatic Agent", "Pause tracking", "Resume tracking", nullptr,
                          "Quit"};
  for (std::size_t k = 0; k < 5; ++k) {
    if (labels[k] == nullptr) {
      EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(entries[k]));
    } else {
      EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(entries[k])), labels[k]);
    }
  }
  EXPECT_EQ(gtk::tray_tooltip_text(), "Pellomatic Agent");

  gtk::hide_window();
  ASSERT_TRUE(pump_until([this] { return !visible(); }));
  gtk_menu_item_activate(GTK_MENU_ITEM(entries[0]));
  ASSERT_TRUE(pump_until([this] { return visible(); }));

  {
    auto s = ctx();
    s->token = "dev-token-ana";
    s->tracking = true;
  }
  gtk_menu_item_activate(GTK_MENU_ITEM(entries[1]));
  EXPECT_TRUE(ctx()->paused);
  ASSERT_TRUE(pump_until([] { return gtk::painted_tray_status() == "paused"; }));
  EXPECT_EQ(gtk::tray_tooltip_text(), "Pellomatic \u00B7 Paused \u2014 press to resume");

  gtk::hide_window();
  ASSERT_TRUE(pump_until([this] { return !visible(); }));
  gtk::tray_button_released(3);
  pump_for(200ms);
  EXPECT_FALSE(visible());
  gtk::tray_button_released(1);
  ASSERT_TRUE(pump_until([this] { return visible(); }));
}

TEST_F(WindowTest, AWorkerThreadWaitsForTheDialogsAnswer) {
  // The dialog runs its own loop; the answer is given from a timer inside that loop.
  struct Answerer {
    gint response;
    std::string title;
    bool was_waiting = false;
    std::atomic<int>* answer;
  };
  for (const gint response : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_REJECT}) {
    std::atomic<int> answer{-1};
    Answerer answerer{response, "", false, &answer};
    const guint timer = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* a = static_cast<Answerer*>(data);
          GtkWidget* dialog = shown_message_dialog();
          if (dialog == nullptr) return G_SOURCE_CONTINUE;
          a->title = gtk_window_get_title(GTK_WINDOW(dialog));
          a->was_waiting = a->answer->load() == -1;
          gtk_dialog_response(GTK_DIALOG(dialog), a->response);
          return G_SOURCE_REMOVE;
        },
        &answerer);
    std::thread worker([&] {
      answer = APP.get()->message_dialog("Remove the old Pellomatic app?", "Text", "Remove old app",
                                         "Later")
                   ? 1
                   : 0;
    });
    const bool answered = pump_until([&] { return answer.load() != -1; });
    if (!answered) g_source_remove(timer);
    ASSERT_TRUE(answered);
    worker.join();
    EXPECT_EQ(answerer.title, "Remove the old Pellomatic app?");
    EXPECT_TRUE(answerer.was_waiting);
    EXPECT_EQ(answer.load(), response == GTK_RESPONSE_ACCEPT ? 1 : 0);
  }
}

TEST_F(WindowTest, AnimationFramesNeverCoverANewerStatus) {
  // This test puts an icon in the panel, which stays until the process ends: so does the lock.
  static test::InputLock* lock = new test::InputLock;  // NOLINT: held to the process end
  (void)lock;
  gtk::create_window();
  ASSERT_EQ(gtk::create_tray(), std::nullopt);
  {
    auto s = ctx();
    s->token = "dev-token-ana";
    s->tracking = true;
  }
  set_tray_status("active");
  ASSERT_TRUE(pump_until([] { return gtk::painted_tray_status() == "active"; }));
  // A frame already queued when the status turns "paused" is dropped on arrival.
  APP.get()->paint_tray_frame(5);
  ctx()->paused = true;
  set_tray_status("paused");
  ASSERT_TRUE(pump_until([&] { return gtk::painted_tray_status() == "paused"; }));
  EXPECT_EQ(gtk::tray_picture_shown(), tray_picture_key("paused"));
  APP.get()->paint_tray_frame(6);
  pump_for(100ms);
  EXPECT_EQ(gtk::tray_picture_shown(), tray_picture_key("paused"));
  EXPECT_EQ(gtk::painted_tray_status(), "paused");
}

// The tray icon's window (the one GtkTrayIcon of this process), or nullptr.
GtkWidget* tray_icon_window() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* i = all; i != nullptr; i = i->next) {
    if (std::string_view(G_OBJECT_TYPE_NAME(i->data)) == "GtkTrayIcon") found = GTK_WIDGET(i->data);
  }
  g_list_free(all);
  return found;
}

// The pixels the X server shows in the tray icon's window, as bytes.
std::string shown_pixels(GtkWidget* icon) {
  GdkWindow* window = gtk_widget_get_window(icon);
  gdk_display_sync(gdk_window_get_display(window));
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                               gdk_window_get_height(window));
  if (shot == nullptr) return {};
  std::string bytes(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(shot)),
                    gdk_pixbuf_get_byte_length(shot));
  g_object_unref(shot);
  return bytes;
}

TEST_F(WindowTest, AnimationFramesShowAsTheIconsOwnRepaintWouldShowThem) {
  static test::InputLock* lock = new test::InputLock;  // NOLINT: held to the process end
  (void)lock;
  gtk::create_window();
  ASSERT_EQ(gtk::create_tray(), std::nullopt);
  GtkWidget* icon = nullptr;
  // Embedded in the panel, and given its size there.
  const auto placed = [&] {
    icon = tray_icon_window();
    return icon != nullptr && gtk_widget_get_mapped(icon) &&
           gtk_widget_get_allocated_width(icon) > 1 && gtk_widget_get_allocated_height(icon) > 1;
  };
  pump_until(placed);
  PM_NEEDS(placed(), "a panel with a system tray");
  {
    auto s = ctx();
    s->token = "dev-token-ana";
    s->tracking = true;
  }
  set_tray_status("active");
  ASSERT_TRUE(pump_until([] { return gtk::painted_tray_status() == "active"; }));
  std::map<int, std::string> painted;
  // The first frame is painted by the event loop, which then hands the icon over: the next ones
  // are painted by the animation's own thread, on its own connection to the X server.
  for (int step : {3, 9, 20}) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string before = shown_pixels(icon);
    std::thread([step] { APP.get()->paint_tray_frame(step); }).join();
    ASSERT_TRUE(pump_until([&] { return gtk::tray_picture_shown() == tray_frame_key(step); }));
    EXPECT_EQ(gtk::tray_canvas_frame(false), step == 3 ? -1 : tray_frame_for_step(step));
    // The frame reaches the screen a moment after it is chosen: drawn by GTK at its next frame,
    // or sent by the animation thread on its own connection to the X server.
    ASSERT_TRUE(pump_until([&] { return shown_pixels(icon) != before; }, 2s));
    // Settled: the same twice, a moment apart.
    ASSERT_TRUE(pump_until(
        [&] {
          painted[step] = shown_pixels(icon);
          pump_for(30ms);
          return shown_pixels(icon) == painted[step];
        },
        2s));
    // The icon's window painted again by GTK, from scratch, with the same frame.
    int draws = 0;
    const gulong id =
        g_signal_connect_after(icon, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer n) {
                                 ++*static_cast<int*>(n);
                                 return FALSE;
                               }),
                               &draws);
    gtk_widget_queue_draw(icon);
    ASSERT_TRUE(pump_until([&] { return draws > 0; }));
    g_signal_handler_disconnect(icon, id);
    ASSERT_FALSE(painted[step].empty());
    EXPECT_TRUE(painted[step] == shown_pixels(icon)) << "the frame painted in place differs";
  }
  EXPECT_NE(painted[3], painted[9]);
  EXPECT_NE(painted[9], painted[20]);

  // Paused: the canvas is taken back, and what the thread painted last is covered.
  set_tray_status("paused");
  ASSERT_TRUE(pump_until([] { return gtk::painted_tray_status() == "paused"; }));
  std::thread([] { APP.get()->paint_tray_frame(5); }).join();
  pump_for(300ms);
  EXPECT_EQ(gtk::tray_canvas_frame(false), -1);
  EXPECT_EQ(gtk::tray_picture_shown(), tray_picture_key("paused"));
  const std::string paused = shown_pixels(icon);
  gtk_widget_queue_draw(icon);
  pump_for(300ms);
  EXPECT_TRUE(paused == shown_pixels(icon)) << "a frame of the animation is left on the icon";
}

// The tray takes the icon's window down while GTK waits for the answer to a size request on it:
// the icon docks again in a window of its own, and GDK has nothing to complain of (a request
// left counted from the old window would let the new one's updates be resumed once too often).
TEST_F(WindowTest, AnIconWindowTakenDownDuringASizeRequestIsReplacedCleanly) {
  static test::InputLock* lock = new test::InputLock;  // NOLINT: held to the process end
  (void)lock;
  gtk::create_window();
  ASSERT_EQ(gtk::create_tray(), std::nullopt);
  GtkWidget* icon = nullptr;
  const auto placed = [&] {
    icon = tray_icon_window();
    return icon != nullptr && gtk_widget_get_mapped(icon) &&
           gtk_widget_get_allocated_width(icon) > 1 && gtk_widget_get_allocated_height(icon) > 1;
  };
  pump_until(placed);
  PM_NEEDS(placed(), "a panel with a system tray");
  pump_for(300ms);  // the tray's first sizes are answered
  int complaints = 0;
  const guint handler = g_log_set_handler(
      "Gdk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
      [](const gchar*, GLogLevelFlags, const gchar* message, gpointer n) {
        ++*static_cast<int*>(n);
        std::fprintf(stderr, "%s\n", message);
      },
      &complaints);

  // The tray destroys the window (another client, as a tray that ends takes its icons with it),
  // and GTK asks for a new size of it before it hears of that.
  GdkWindow* old_window = gtk_widget_get_window(icon);
  const auto old_xid = gdk_x11_window_get_xid(old_window);
  Display* tray = XOpenDisplay(nullptr);
  ASSERT_NE(tray, nullptr);
  XDestroyWindow(tray, old_xid);
  XSync(tray, False);
  XCloseDisplay(tray);
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  gtk_window_resize(GTK_WINDOW(icon), gtk_widget_get_allocated_width(icon) + 6,
                    gtk_widget_get_allocated_height(icon) + 6);
  gtk_container_check_resize(GTK_CONTAINER(icon));
  gdk_x11_display_error_trap_pop_ignored(display);

  // Docked again, in a new window, which the tray then sizes anew.
  ASSERT_TRUE(pump_until([&] {
    GdkWindow* now = gtk_widget_get_window(icon);
    return now != nullptr && gdk_x11_window_get_xid(now) != old_xid && placed();
  }));
  tray = XOpenDisplay(nullptr);
  ASSERT_NE(tray, nullptr);
  XResizeWindow(tray, gdk_x11_window_get_xid(gtk_widget_get_window(icon)),
                static_cast<unsigned>(gtk_widget_get_allocated_width(icon) + 2),
                static_cast<unsigned>(gtk_widget_get_allocated_height(icon) + 2));
  XSync(tray, False);
  XCloseDisplay(tray);
  pump_for(1s);
  g_log_remove_handler("Gdk", handler);
  EXPECT_EQ(complaints, 0);
}

// What docks hear of the status: the launcher entry's progress, never urgency.
TEST_F(WindowTest, TheLauncherEntryShowsProgressAndNeverAsksForAttention) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(address, nullptr) << "no session bus";
  GDBusConnection* dock = os::connect_bus_address(address);
  ASSERT_NE(dock, nullptr);
  // Only this process's window: the agents and windows of tests running beside this one send
  // their own Updates on the same bus. The window sends on the process's shared connection
  // (held here to the end, so that the window gets this one).
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  const std::string sender = g_dbus_connection_get_unique_name(own);
  std::vector<Json> heard;  // the properties of each Update, as JSON
  const guint subscription = g_dbus_connection_signal_subscribe(
      dock, sender.c_str(), "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        const gchar* app = nullptr;
        GVariant* props = nullptr;
        g_variant_get(parameters, "(&s@a{sv})", &app, &props);
        Json entry{{"app", app}};
        GVariantIter iter;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_iter_init(&iter, props);
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
          if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
            entry[key] = g_variant_get_boolean(value) == TRUE;
          } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
            entry[key] = g_variant_get_double(value);
          }
          g_variant_unref(value);
        }
        g_variant_unref(props);
        static_cast<std::vector<Json>*>(data)->push_back(std::move(entry));
      },
      &heard, nullptr);
  // The match rule is in place once a call to the bus has come back.
  g_dbus_connection_call_sync(dock, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  open_window();

  const std::string app = "application://pellomatic-agent.desktop";
  const std::pair<const char*, Json> cases[] = {
      {"active", {{"app", app}, {"progress-visible", true}, {"progress", 0.0}, {"urgent", false}}},
      {"paused", {{"app", app}, {"progress-visible", true}, {"progress", 1.0}, {"urgent", false}}},
      {"off", {{"app", app}, {"progress-visible", false}, {"progress", 0.0}, {"urgent", false}}},
  };
  for (const auto& [status, expected] : cases) {
    heard.clear();
    gtk::paint_window_status(status);
    ASSERT_TRUE(pump_until([&] { return !heard.empty(); }, 5s)) << status;
    EXPECT_EQ(heard.front(), expected) << status;
  }
  g_dbus_connection_signal_unsubscribe(dock, subscription);
  g_object_unref(dock);
  g_object_unref(own);
}

// The same window on a screen at scale 2: GDK_SCALE=2 on a private 3840 x 2160 Xvfb (no
// window manager, so the window lands exactly where GTK puts it).
class HiDpiWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    PM_NEEDS(test::has_display(), "a display");
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
    ::setenv("GDK_SCALE", "2", 1);
    WindowTest::SetUp();
  }

  test::PrivateXvfb xvfb_{"3840x2160x24"};
};

TEST_F(HiDpiWindowTest, BoundsAreSavedAndCheckedInLogicalPixels) {
  const std::vector<MonitorRect> screens = gtk::monitors();
  ASSERT_EQ(screens.size(), 1U);
  EXPECT_EQ(screens[0].width, 1920);
  EXPECT_EQ(screens[0].height, 1080);

  // Off the logical screen, though inside its 3840 x 2160 device pixels: centred.
  const auto [x, y, w, h] =
      open_with_bounds({{"x", 2500}, {"y", 1300}, {"width", 480}, {"height", 868}});
  ASSERT_EQ(gtk_widget_get_scale_factor(GTK_WIDGET(gtk::main_window())), 2);
  EXPECT_EQ(w, 480);
  EXPECT_EQ(h, 868);
  EXPECT_NEAR(x, (1920 - 480) / 2, 2);
  EXPECT_NEAR(y, (1080 - 868) / 2, 2);

  // A move is saved in the same unit, and that place is accepted at the next start.
  gtk_window_move(gtk::main_window(), 1400, 150);
  ASSERT_TRUE(pump_until([] {
    const Json b = (*prefs())["bounds"];
    return json_number(b, "x") == 1400.0 && json_number(b, "y") == 150.0;
  }));
  EXPECT_EQ((*prefs())["bounds"]["width"], 480.0);
  const WindowPlacement again = main_window_placement(gtk::monitors());
  EXPECT_EQ(again.x, 1400.0);
  EXPECT_EQ(again.y, 150.0);
}

}  // namespace
}  // namespace pm

namespace pm {
namespace {

// A StatusNotifierItem host's watcher on the session bus, recording who registers.
class FakeWatcher {
 public:
  FakeWatcher() {
    static const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "</interface></node>";
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeWatcher*>(data);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* item = nullptr;
            g_variant_get(params, "(&s)", &item);
            self->items.emplace_back(item != nullptr ? item : "");
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
           GError**, gpointer) -> GVariant* {
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
            return g_variant_new_boolean(TRUE);
          }
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<FakeWatcher*>(data)->owned = true;
        },
        nullptr, this, nullptr);
  }
  ~FakeWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  bool owned = false;
  std::vector<std::string> items;

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
};

TEST_F(WindowTest, WithoutAnXEmbedTrayTheIndicatorRegistersWithTheHost) {
#ifndef PM_HAVE_APPINDICATOR
  PM_NEEDS(false, "a build with libayatana-appindicator");
#endif
  // The watcher's name is seen by every program on this bus: hold the panel lock meanwhile,
  // and the name's own, which the Wayland suite's bar takes on this same bus.
  static test::InputLock* lock = new test::InputLock;  // NOLINT: held to the process end
  static test::BusNameLock* name_lock =
      new test::BusNameLock("org.kde.StatusNotifierWatcher");  // NOLINT: as above
  (void)lock;
  (void)name_lock;
  FakeWatcher watcher;
  ASSERT_TRUE(pump_until([&] { return watcher.owned; }));
  gtk::ignore_xembed_tray_for_tests();
  ASSERT_EQ(gtk::create_tray(), std::nullopt);
  // The watcher answers from this very event loop: the indicator shows once its answer is in.
  EXPECT_TRUE(pump_until([] { return gtk::tray_kind() == "indicator"; }));
  EXPECT_TRUE(gtk::tray_host_present());
  ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); }));
  {
    auto s = ctx();
    s->token = "dev-token-ana";
    s->tracking = true;
  }
  set_tray_status("active");
  for (int step = 1; step < 4; ++step)
    APP.get()->paint_tray_frame(step);
  ctx()->paused = true;
  set_tray_status("paused");
  pump_for(500ms);
  EXPECT_EQ(gtk::painted_tray_status(), "paused");
  EXPECT_EQ(gtk::tray_tooltip_text(), "Pellomatic \u00B7 Paused \u2014 press to resume");
  if (asset_bytes("/brand/tray-paused.png")) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(g_get_user_runtime_dir()) /
                                        "pellomatic-agent-icons" / "pm-brand-tray-paused-png.png"));
  }
}

}  // namespace
}  // namespace pm
