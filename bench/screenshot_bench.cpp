// The cost of a screenshot and of live frames on the display in DISPLAY (run it under
// scripts/with-desktop for the harness's 1920 x 1080 Xvfb screen):
//   - the bare XShm capture and the bare TurboJPEG encode of a 1280 x 720 picture, measured
//     alone, against one whole screenshot (capture, shrink to 1280 x 720, JPEG at 80); the
//     screenshot should take at most 3 times the two bare steps together;
//   - the CPU of one screenshot against `ffmpeg -f x11grab -frames:v 1` making the same JPEG
//     (at least 20 times less);
//   - the CPU per live frame in the 720 profile (grab, shrink, JPEG at 70) at 2 frames a second.

#include <spawn.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include "bench_support.h"
#include "capture/screenshot.h"
#include "os/screen.h"
#include "recorder/live.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Median wall time of `fn` over `runs` runs, after two warm-up runs.
double time_ms(int runs, const std::function<void()>& fn) {
  fn();
  fn();
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    t.push_back(ms_since(start));
  }
  return median(t);
}

// Median thread CPU time of `fn`.
double cpu_ms(int runs, const std::function<void()>& fn) {
  fn();
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const double start = thread_cpu_ms();
    fn();
    t.push_back(thread_cpu_ms() - start);
  }
  return median(t);
}

}  // namespace

int main() {
  const char* display_name = std::getenv("DISPLAY");
  if (display_name == nullptr) {
    std::printf("screenshot_bench: DISPLAY is not set; run it under scripts/with-desktop\n");
    return 1;
  }
  const auto monitors = pm::screenshot_monitors(true);
  if (monitors.empty()) {
    std::printf("screenshot_bench: no monitor\n");
    return 1;
  }
  const pm::os::Monitor monitor = monitors.front();
  std::printf("monitor: %ux%u\n", monitor.width, monitor.height);
  const int runs = 40;

  // The bare XShm capture, on a connection of its own.
  Display* d = XOpenDisplay(nullptr);
  const int screen = DefaultScreen(d);
  XShmSegmentInfo segment{};
  XImage* image =
      XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                      ZPixmap, nullptr, &segment, monitor.width, monitor.height);
  segment.shmid =
      shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * monitor.height,
             IPC_CREAT | 0600);
  segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
  segment.readOnly = False;
  XShmAttach(d, &segment);
  XSync(d, False);
  shmctl(segment.shmid, IPC_RMID, nullptr);
  const double bare_capture = time_ms(
      runs, [&] { XShmGetImage(d, DefaultRootWindow(d), image, monitor.x, monitor.y, AllPlanes); });

  // The bare encode of the shrunk picture.
  const auto picture = pm::os::capture_monitor(monitor);
  if (!picture) {
    std::printf("screenshot_bench: capture failed\n");
    return 1;
  }
  const pm::RgbaImage shrunk = pm::shrink_to_fit(*picture, 1280, 720);
  tjhandle tj = tjInitCompress();
  const double bare_encode = time_ms(runs, [&] {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, shrunk.pixels.data(), static_cast<int>(shrunk.width),
                static_cast<int>(shrunk.width * 4), static_cast<int>(shrunk.height), TJPF_RGBA,
                &out, &size, TJSAMP_420, 80, 0);
    tjFree(out);
  });

  // The picture a step at a time (the RGBA road the recording takes), then one whole
  // screenshot as the agent takes it (capture, shrink and encode in one pass).
  const double capture = time_ms(runs, [&] { (void)pm::os::capture_monitor(monitor); });
  const double shrink = time_ms(runs, [&] { (void)pm::shrink_to_fit(*picture, 1280, 720); });
  const double encode = time_ms(runs, [&] { (void)pm::encode_jpeg(shrunk, 80); });
  auto one_shot = [&] { (void)pm::capture_jpeg(monitor, 1280, 800, 80); };
  const double shot = time_ms(runs, one_shot);
  const double shot_cpu = cpu_ms(runs, one_shot);
  const double budget = 3 * (bare_capture + bare_encode);

  std::printf("bare XShm capture            %7.2f ms\n", bare_capture);
  std::printf("bare TurboJPEG 1280x720 q80  %7.2f ms\n", bare_encode);
  std::printf("RGBA road: capture + convert  %7.2f ms\n", capture);
  std::printf("           shrink_to_fit      %7.2f ms\n", shrink);
  std::printf("           encode_jpeg        %7.2f ms\n", encode);
  std::printf("screenshot (capture_jpeg)    %7.2f ms wall, %.2f ms CPU\n", shot, shot_cpu);
  std::printf("  limit 3 x (bare capture + bare encode) = %.2f ms: %s (%.2f x)\n", budget,
              shot <= budget ? "within" : "OVER", shot / (bare_capture + bare_encode));

  // ffmpeg making the same JPEG.
  std::vector<double> ff;
  for (int i = 0; i < 5; ++i) {
    ff.push_back(pm::bench::child_cpu_ms(
        {"ffmpeg", "-loglevel", "error", "-nostdin", "-y", "-f", "x11grab", "-video_size",
         std::to_string(monitor.width) + "x" + std::to_string(monitor.height), "-i",
         std::string(display_name) + "+" + std::to_string(monitor.x) + "," +
             std::to_string(monitor.y),
         "-frames:v", "1", "-vf", "scale=1280:720:flags=bilinear", "-q:v", "4",
         "/tmp/pm-bench-ffmpeg.jpg"}));
  }
  const double ffmpeg_cpu = median(ff);
  if (ffmpeg_cpu > 0) {
    std::printf("ffmpeg -f x11grab -frames:v 1: %.1f ms CPU; ours %.2f ms: %.0f x less (%s 20 x)\n",
                ffmpeg_cpu, shot_cpu, ffmpeg_cpu / shot_cpu,
                ffmpeg_cpu >= 20 * shot_cpu ? "at least" : "UNDER");
  } else {
    std::printf("ffmpeg: could not run\n");
  }

  // Live frames, 720 profile, quality 70, two a second.
  const double frame_cpu = cpu_ms(runs, [&] { (void)pm::capture_jpeg(monitor, 1280, 720, 70); });
  const double frame_rgba_cpu = cpu_ms(runs, [&] {
    const auto p = pm::grab_primary_scaled(1280, 720);
    (void)pm::encode_jpeg(*p, 70);
  });
  std::printf("live frame 1280x720 q70: %.2f ms CPU per frame, %.2f %% of a core at 2 a second\n",
              frame_cpu, frame_cpu * 2 / 10);
  std::printf("  (through grab_primary_scaled + encode_jpeg it would be %.2f ms)\n",
              frame_rgba_cpu);

  XShmDetach(d, &segment);
  XDestroyImage(image);
  shmdt(segment.shmaddr);
  XCloseDisplay(d);
  tjDestroy(tj);
  return 0;
}
