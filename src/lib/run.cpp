#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/activity.h"
#include "agent/app_context.h"
#include "agent/media.h"
#include "agent/recorder_state.h"
#include "agent/server.h"
#include "agent/shell.h"
#include "agent/update.h"
#include "base/fatal.h"
#include "base/threads.h"
#include "capture/screenshot.h"
#include "lib/commands.h"
#include "lib/setup.h"
#include "os/process.h"
#include "os/session.h"
#include "os/single_instance.h"
#include "recorder/live.h"
#include "recorder/recordings.h"
#include "recorder/scheduler.h"
#include "ui/app_config.h"
#include "ui/quit.h"
#include "ui/tray.h"
#include "ui/window.h"

namespace pm {

namespace {

constexpr std::size_t kConfigStackBytes = std::size_t{8} << 20;

// Starts a detached worker under `name`; a thread that cannot be started is fatal.
void start_worker(const char* name, void (*body)()) {
  try {
    std::thread([name, body] {
      name_this_thread(name);
      body();
    }).detach();
  } catch (...) {
    fatal("unable to start a thread");
  }
}

// The configuration, built on a thread of its own with an 8 MiB stack.
AppConfig build_config_on_big_stack() {
  struct Job {
    std::optional<AppConfig> config;
  } job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) fatal("unable to create thread with 8MiB stack");
  const bool ok = pthread_attr_setstacksize(&attr, kConfigStackBytes) == 0 &&
                  pthread_create(
                      &thread, &attr,
                      [](void* arg) -> void* {
                        static_cast<Job*>(arg)->config = build_app_config();
                        return nullptr;
                      },
                      &job) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.config) fatal("the application configuration could not be built");
  return *job.config;
}

}  // namespace

void run() {
  // The session's backends, once, before the window opens and any worker starts, and before
  // the process is kept private: KWin reads which program connects to it, which it cannot once
  // the process is.
  const os::SessionEnvironment session = os::session_environment();
  os::choose_backends(os::session_kind(session));
  // Before the token is read from anywhere.
  (void)os::keep_memory_private();
  // A second launch hands its arguments to the running agent and ends here, before it opens
  // the display. A single-instance facility that cannot be set up lets this one run on.
  const auto role =
      os::claim_single_instance(kPackageName, [](std::vector<std::string> args, std::string cwd) {
        run_on_ui_thread(
            [args = std::move(args), cwd = std::move(cwd)] { on_second_instance(args, cwd); });
      });
  if (role == os::InstanceRole::secondary) std::exit(0);

  // The page is small and static: without the compositing mode the web view needs about
  // 60 MB less, shared-memory buffers instead of the DMA-BUF renderer save about 4 MB in this
  // process, and its few scripts need no JIT (about 5 MB less in the page's process). A
  // value set by the user is kept.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  ::setenv("JSC_useJIT", "false", 0);
  // WebKit's memory-pressure thread reads the cgroup and /proc/meminfo files a byte at a time
  // every few seconds for the whole life of the process, page or no page (about 1500 reads a
  // pass); the agent's one small page has nothing to give back under pressure.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);

  const AppConfig config = build_config_on_big_stack();
  if (auto error = init_native_ui()) fatal("Pellomatic could not start: " + *error);
  // Whatever became of the claim (another user's folder in the way, a running agent that did
  // not answer), the lock on the data folder keeps a second agent from sharing it.
  const auto data_dir = choose_data_dir();
  if (!claim_data_dir(data_dir)) {
    tell_already_running(data_dir.string());
    std::fflush(nullptr);
    std::_Exit(1);  // threads (the single-instance listener) may run: no exit handlers
  }
  auto desktop =
      std::make_shared<std::unique_ptr<Desktop>>(make_native_desktop(config, invoke_handler));
  run_native_loop([desktop] { return setup_app(std::move(*desktop)); }, on_run_event);
}

std::optional<std::string> setup_app(std::unique_ptr<Desktop> app) {
  const auto dir = choose_data_dir();
  APP.set(std::move(app));
  load_local_state(dir);
  // Before any worker: the recordings a killed agent left are made whole and wait for the
  // upload like any other.
  prepare_recordings_folder();

  const std::string server = server_url();
  ctx()->server = server;

  connect_media();
  start_worker("pm-monitor", activity_monitor_loop);
  start_worker("pm-update", update_check_loop);
  apply_recorder_settings(Json{{"on", false}});
  start_worker("pm-rec-sched", recording_scheduler_loop);
  start_worker("pm-upload", upload_loop);
  start_worker("pm-live", live_watch_loop);

  apply_autostart(pref_bool("startup", false));
  start_worker("pm-old-app", offer_old_app_removal);

  create_main_window();
  if (auto error = create_tray_icon()) return error;
  start_worker("pm-tray-anim", animate_tray_icon);
  return std::nullopt;
}

void connect_media() {
  Media& m = media();
  m.screenshot_jpegs = &screenshot_jpegs;
  m.recordings_waiting = [] { return list_recordings().size(); };
  m.upload_recordings_soon = &upload_recordings_soon;
}

void on_run_event(RunEvent& event) {
  if (event.kind == RunEvent::Kind::exit_requested) {
    if (!exit_request_allowed(event.exit_code)) {
      event.prevent = true;
    } else {
      // The process ends right after this: a later launch must not find a socket nobody
      // answers on.
      os::release_single_instance();
    }
  }
  // A logout or shutdown: the same orderly quit as the tray's "Quit".
  if (event.kind == RunEvent::Kind::terminate) quit_app();
}

void on_second_instance(const std::vector<std::string>& /*args*/, const std::string& /*cwd*/) {
  show_main_window();
}

}  // namespace pm
