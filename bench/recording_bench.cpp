// Screen recording at 3 frames a second in the 480 profile: CPU per frame and resident memory
// of the agent's recorder, side by side with the ffmpeg command line doing the same job
// (x11grab at 3 fps, scaled to 854 x 480, libx264 at 250 kbit/s with the same preset, one
// thread). Needs a display: run it under scripts/with-desktop.
//
//   recording_bench [seconds per run, default 20]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_support.h"
#include "lib/app_context.h"
#include "lib/setup.h"
#include "recorder/recorder_state.h"
#include "recorder/recordings.h"

namespace {
using pm::bench::cpu_seconds;

// Resident memory of this process in MB.
double rss_mb() {
  return static_cast<double>(std::max(pm::bench::rss_kib(), 0L)) / 1024.0;
}

// Frames of the first video stream of a file, counted by ffprobe.
long count_frames(const std::filesystem::path& file) {
  const std::string cmd =
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
      "-of csv=p=0 '" +
      file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char buf[64] = {};
  const bool ok = fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  return ok ? std::atol(buf) : 0;
}

// Something that changes on the screen while both run, so the encoders have work to do. It
// is started through a shell that exits at once (so it is not our child and its CPU time is
// counted for neither side); its process id is returned.
pid_t start_screen_activity() {
  FILE* p = popen(
      "setsid xterm -geometry 180x55+0+0 -e sh -c 'while :; do ls -lR /usr; done' "
      ">/dev/null 2>&1 & echo $!",
      "r");
  if (p == nullptr) return 0;
  char buf[32] = {};
  const bool ok = fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return ok ? static_cast<pid_t>(std::atol(buf)) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "recording_bench needs a display (scripts/with-desktop)\n");
    return 1;
  }
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  const auto dir =
      std::filesystem::temp_directory_path() / ("pm-recording-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  pm::load_local_state(dir / "data");
  pm::apply_recorder_settings(pm::Json{{"on", true}});
  const pid_t activity = start_screen_activity();

  // The agent's recorder.
  const double rest_mb = rss_mb();
  {
    auto rec = pm::recorder_state();
    (*rec)->rec_state = 1;
  }
  std::atomic<double> peak_mb{rest_mb};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak_mb = std::max(peak_mb.load(), rss_mb());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The recorder's own thread does all of its work (capture, conversion, encoding on one
  // encoder thread, muxing): its CPU clock is the agent's cost, without the sampler's.
  double agent_cpu = 0;
  std::thread capture([&agent_cpu] {
    pm::capture_to_mp4("480", "continuous", 3);
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    agent_cpu = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  pm::request_recorder_stop();
  capture.join();
  sampling = false;
  sampler.join();
  const auto names = pm::list_recordings();
  const long agent_frames = names.empty() ? 0 : count_frames(pm::recordings_dir() / names[0]);

  // The ffmpeg command line doing the same job.
  const auto cli_out = dir / "cli.mp4";
  const std::string display = std::getenv("DISPLAY");
  const std::string cmd = "ffmpeg -v error -y -f x11grab -framerate 3 -i '" + display + "' -t " +
                          std::to_string(seconds) +
                          " -vf scale=854:480 -c:v libx264 -preset veryfast -tune zerolatency "
                          "-b:v 250k -threads 1 -an '" +
                          cli_out.string() + "'";
  const double child0 = cpu_seconds(RUSAGE_CHILDREN);
  const int rc = std::system(cmd.c_str());
  const double cli_cpu = cpu_seconds(RUSAGE_CHILDREN) - child0;
  const long cli_frames = rc == 0 ? count_frames(cli_out) : 0;
  if (activity > 0) kill(activity, SIGTERM);

  const double agent_ms =
      agent_frames > 0 ? agent_cpu * 1000.0 / static_cast<double>(agent_frames) : 0;
  const double cli_ms = cli_frames > 0 ? cli_cpu * 1000.0 / static_cast<double>(cli_frames) : 0;
  std::printf("recording at 3 fps, 854x480, 250 kbit/s, veryfast, one thread, %d s each\n",
              seconds);
  std::printf("  agent:   %ld frames, CPU %.1f ms/frame\n", agent_frames, agent_ms);
  std::printf("  ffmpeg:  %ld frames, CPU %.1f ms/frame (exit %d)\n", cli_frames, cli_ms, rc);
  std::printf("  ratio agent/ffmpeg: %.2f (limit 0.50)\n", cli_ms > 0 ? agent_ms / cli_ms : 0);
  std::printf("  agent RSS: rest %.1f MB, peak while recording %.1f MB, +%.1f MB (limit 60)\n",
              rest_mb, peak_mb.load(), peak_mb.load() - rest_mb);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
