#pragma once
// The desktop facilities the agent reaches through its application handle `APP`: events to
// the page, notifications, the URL opener, message dialogs, the login item, the main window,
// the tray and the exit. The running program installs the real desktop; tests install a
// recording one. Until `APP` is set none of them is reached.

#include <optional>
#include <string>

namespace pm {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Delivers an event with a JSON payload to every listener of the page. Any thread.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  // False while nobody can see the page (its window hidden, minimized or not yet shown): the
  // status is then not worth making, and the desktop asks for it again (`refresh_status`) when
  // the page shows. Any thread.
  virtual bool page_shown() { return true; }
  // Shows a desktop notification. Any thread; never blocks the event-loop thread. Errors are
  // dropped.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Opens a URL in the default browser or mail program. False when no program could take it
  // (none is set up, or the desktop's opener gave up). Any thread; off the event-loop thread it
  // may wait a moment for the opener's verdict, on it a started opener counts as success.
  virtual bool open_url(const std::string& url) = 0;
  // Shows an information dialog with two buttons and waits for the answer: true when the
  // accepting button was chosen. The dialog blocks only the calling thread: the window, the
  // tray and the quit go on meanwhile. Call from a worker thread; on the event-loop thread it
  // cannot wait and answers false at once.
  virtual bool message_dialog(const std::string& title, const std::string& text,
                              const std::string& accept_label,
                              const std::string& decline_label) = 0;
  // Turns the login item of the program on or off. Errors are dropped.
  virtual void set_autostart(bool on) = 0;
  // Restores, shows and focuses the main window, creating it when it is missing. Any thread.
  virtual void show_window() = 0;
  // Hides the main window when it exists. Any thread.
  virtual void hide_window() = 0;
  // Minimizes the main window into the desktop's window list or dock when it exists: it stays
  // where the person finds it again. Any thread.
  virtual void minimize_window() {}
  // True while a tray host is there to show the icon. Any thread.
  virtual bool has_tray_host() { return true; }
  // Builds the main window with the page unless it exists; nothing happens when it cannot be
  // built (the next `show_window` tries again). Any thread.
  virtual void create_window() = 0;
  // Builds the tray icon with its menu; the error text when it cannot. Event-loop thread.
  virtual std::optional<std::string> create_tray() = 0;
  // Paints a tray status ("off", "paused" or "active") on the tray icon with `tooltip`, and on
  // the main window's icon and taskbar entry. Any thread; called with the tray-status lock
  // held, so it only queues the paint and never blocks. Paints are applied in call order.
  virtual void paint_status(const std::string& status, const std::string& tooltip) = 0;
  // Shows animation step `step` (0 to 23) on the tray icon, unless the status has left
  // "active" by the time the frame is applied. Any thread; never blocks.
  virtual void paint_tray_frame(int step) = 0;
  // Ends the event loop and the process with `code`. Any thread.
  virtual void exit(int code) = 0;
};

}  // namespace pm
