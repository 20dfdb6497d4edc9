#pragma once
// The GTK desktop's pieces shared by its source files and by the window and tray tests.
// Everything here runs on the event-loop thread unless it says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/app_config.h"
#include "ui/page_calls.h"
#include "ui/window.h"

namespace pm::gtk {

// The asset `key` decoded as a picture (a new reference), or nullptr when it is missing or
// not a picture. Any thread.
GdkPixbuf* decode_picture(std::string_view key);
// The same picture decoded once and kept for the life of the process (not a new reference):
// the tray and the window show the same few pictures again and again. nullptr when it cannot
// be decoded, which is not tried again. Event-loop thread only.
GdkPixbuf* cached_picture(std::string_view key);

// True on the event-loop thread.
bool on_ui_thread();

// Brings `window` to the front with the time of the input that asked for it, else the X
// server's time: a window manager takes a request without a time for a fault (marco says so on
// its terminal) and may refuse the focus.
void present_window(GtkWindow* window);

// The exit request of the application: `on_run_event` may refuse one without a code.
void request_exit(std::optional<int> exit_code);

// The monitors in logical pixels (a monitor at scale 2 reports half its device size).
std::vector<MonitorRect> monitors();

// The main window and its page.
void set_window_config(const AppConfig& config);
void set_command_handler(CommandHandler commands);
void create_window();
void show_window();
void hide_window();
// Minimizes the window into the desktop's window list (shown first when it was hidden).
void minimize_window();
GtkWindow* main_window();    // nullptr while there is none
WebKitWebView* main_view();  // nullptr while there is none
void paint_window_status(const std::string& status);
void emit_to_page(const std::string& event, const std::string& payload_json);
// How long the window stays hidden before the page's process is let go (30 s).
void set_page_release_delay_for_tests(std::chrono::milliseconds delay);
// While the window is off the screen (hidden to the tray, minimized, not yet shown) nobody sees
// the page: a "status" event is kept instead, the latest replacing the one before, and handed
// over when the window shows again. On the screen, a status that would show the same as the
// one pushed before is dropped. True when `event` was kept or dropped. Any thread.
bool hold_while_hidden(const std::string& event, const std::string& payload_json);
// True while the window is on the screen (mapped and not minimized). Any thread.
bool page_shown();

// The tray icon.
std::optional<std::string> create_tray();
void paint_tray(const std::string& status, const std::string& tooltip);
void paint_tray_step(int step);
GtkWidget* tray_menu();
std::string tray_tooltip_text();
std::string painted_tray_status();
// The asset of the picture the tray shows right now; empty before the first.
std::string tray_picture_shown();
// Delivers a mouse button release on the tray icon, as the icon would.
void tray_button_released(unsigned button);
// "status-icon" (XEmbed), "indicator" (StatusNotifierItem) or "" before the tray is built.
std::string tray_kind();
// True while a tray host can show the icon: an XEmbed tray owns the screen's tray selection,
// or a StatusNotifierItem host has registered with the session's watcher. Any thread.
bool tray_host_present();
// Tests: decide as if no XEmbed tray were present.
void ignore_xembed_tray_for_tests();

// Shows a message dialog with two buttons and returns at once; `on_answer` gets true when the
// accepting button was chosen, false for the other one or a close, exactly once. Event-loop
// thread.
void show_message_dialog(const std::string& title, const std::string& text,
                         const std::string& accept_label, const std::string& decline_label,
                         std::function<void(bool)> on_answer);

}  // namespace pm::gtk
