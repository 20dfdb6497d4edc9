// Screen recording at 3 frames a second in the 480 profile: CPU per frame and resident memory
// of the agent's recorder, side by side with the ffmpeg command line doing the same job
// (x11grab at 3 fps, scaled to 854 x 480, libx264 at 250 kbit/s with the same preset, one
// thread). Needs a display: run it under scripts/with-desktop.
//
// The two sides take turns (agent, ffmpeg, agent, ffmpeg...) in front of the same steady
// screen activity, and the sums of the rounds are compared, so that a burst on the screen or
// on the machine weighs on both alike. The agent is a long-running process: the first use of
// the encoder libraries in it (symbol binding, first allocations) happens once in its life, so
// a short recording runs first and is not counted; every counted run still opens its own file
// and encoder, as each recording segment does.
//
//   recording_bench [seconds per run, default 20] [rounds, default 2]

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

#include "agent/app_context.h"
#include "agent/recorder_state.h"
#include "bench_support.h"
#include "lib/setup.h"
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

// Something that changes on the screen at a steady pace while both run (a page of text
// rewritten five times a second), so the encoders have work to do. It is started through a shell
// that exits at once (so it is not our child and its CPU time is counted for neither side); its
// process id is returned.
pid_t start_screen_activity() {
  FILE* p = popen(
      "setsid xterm -geometry 180x55+0+0 -e sh -c "
      "'while :; do ls -l /usr/lib | head -60; ls -l /usr/bin | head -60; sleep 0.2; done' "
      ">/dev/null 2>&1 & echo $!",
      "r");
  if (p == nullptr) return 0;
  char buf[32] = {};
  const bool ok = fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return ok ? static_cast<pid_t>(std::atol(buf)) : 0;
}

// One recording by the agent's recorder: its CPU seconds and frames; the peak of resident
// memory is raised into `peak_mb` while it runs.
struct Run {
  double cpu = 0;
  long frames = 0;
};

Run agent_run(int seconds, std::atomic<double>& peak_mb) {
  {
    auto rec = pm::recorder_state();
    (*rec)->rec_state = pm::RecState::recording;
  }
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak_mb = std::max(peak_mb.load(), rss_mb());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The recorder's own thread does all of its work (capture, conversion, encoding on one
  // encoder thread, muxing): its CPU clock is the agent's cost, without the sampler's.
  Run run;
  std::thread capture([&run] {
    pm::capture_to_mp4("480", "continuous", 3);
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    run.cpu = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  pm::request_recorder_stop();
  capture.join();
  sampling = false;
  sampler.join();
  for (const auto& name : pm::list_recordings()) {
    run.frames += count_frames(pm::recordings_dir() / name);
    pm::remove_recording_files(name);
  }
  return run;
}

// The ffmpeg command line doing the same job.
Run cli_run(int seconds, const std::filesystem::path& out) {
  const std::string display = std::getenv("DISPLAY");
  const std::string cmd = "ffmpeg -v error -y -f x11grab -framerate 3 -i '" + display + "' -t " +
                          std::to_string(seconds) +
                          " -vf scale=854:480 -c:v libx264 -preset veryfast -tune zerolatency "
                          "-b:v 250k -threads 1 -an '" +
                          out.string() + "'";
  const double child0 = cpu_seconds(RUSAGE_CHILDREN);
  const int rc = std::system(cmd.c_str());
  Run run;
  run.cpu = cpu_seconds(RUSAGE_CHILDREN) - child0;
  run.frames = rc == 0 ? count_frames(out) : 0;
  return run;
}

double ms_per_frame(const Run& run) {
  return run.frames > 0 ? run.cpu * 1000.0 / static_cast<double>(run.frames) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "recording_bench needs a display (scripts/with-desktop)\n");
    return 1;
  }
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const auto dir =
      std::filesystem::temp_directory_path() / ("pm-recording-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  pm::load_local_state(dir / "data");
  pm::apply_recorder_settings(pm::Json{{"on", true}});
  const pid_t activity = start_screen_activity();

  std::printf("recording at 3 fps, 854x480, 250 kbit/s, veryfast, one thread, %d s a run\n",
              seconds);
  const double rest_mb = rss_mb();
  std::atomic<double> peak_mb{rest_mb};
  (void)agent_run(3, peak_mb);  // the warm-up
  Run agent_total;
  Run cli_total;
  for (int round = 1; round <= rounds; ++round) {
    const Run agent = agent_run(seconds, peak_mb);
    const Run cli = cli_run(seconds, dir / "cli.mp4");
    std::printf("  round %d: agent %ld frames, %.1f ms/frame; ffmpeg %ld frames, %.1f ms/frame\n",
                round, agent.frames, ms_per_frame(agent), cli.frames, ms_per_frame(cli));
    agent_total.cpu += agent.cpu;
    agent_total.frames += agent.frames;
    cli_total.cpu += cli.cpu;
    cli_total.frames += cli.frames;
  }
  if (activity > 0) kill(activity, SIGTERM);

  const double agent_ms = ms_per_frame(agent_total);
  const double cli_ms = ms_per_frame(cli_total);
  std::printf("  agent:   %ld frames, CPU %.1f ms/frame\n", agent_total.frames, agent_ms);
  std::printf("  ffmpeg:  %ld frames, CPU %.1f ms/frame\n", cli_total.frames, cli_ms);
  std::printf("  ratio agent/ffmpeg: %.2f (limit 0.50)\n", cli_ms > 0 ? agent_ms / cli_ms : 0);
  std::printf("  agent RSS: rest %.1f MB, peak while recording %.1f MB, +%.1f MB (limit 60)\n",
              rest_mb, peak_mb.load(), peak_mb.load() - rest_mb);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
