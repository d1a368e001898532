// What the capture benchmarks share: CPU time of a child process and a run of
// capview driven through its window as a user would.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace cvbench {

inline double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
  int frames = 0;
  double cpu = 0;
  double steady_cpu = 0;  // capview: from the settled window to the Quit click
  double per_frame() const { return frames > 0 ? cpu / frames : 0; }
};

// User + system time of a running process so far.
inline double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields 14 and 15, counted from the state (field 3) after the name.
  std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
              &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// capview with `args` before the device on `x`, zoomed to entry `zoom` of its
// `entries` Zoom entries (8, and with --adapt the device's sizes beyond
// 1024 x 768; -1: start-up size), left to settle for a second and then
// to run for `seconds`; frames from its "Captured" line, CPU time from its
// resource use (in all, and over the `seconds`). Empty on failure. A run of 0
// seconds counts the frames that come before the steady part of a longer one.
inline Result capview_run(const std::vector<std::string>& args, const std::string& device,
                          cvtest::Xvfb& x, int zoom, double seconds, int entries = 8) {
  std::vector<std::string> argv{CAPVIEW_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(device);
  cvtest::Child c(argv, {{"DISPLAY", x.name()}});
  if (!cvtest::wait_until([&] { return !c.alive() || cvtest::find_viewer(x.display()); }, 300) ||
      !c.alive())
    return {};
  if (zoom >= 0) {
    auto v = cvtest::find_viewer(x.display());
    if (!v || !cvtest::choose_menu_entry(x.display(), x.name(), v->buttons[1], zoom, entries))
      return {};
  }
  // The picture settles for a moment after the start or the Zoom choice.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double settled = cpu_seconds_of(c.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double before_quit = cpu_seconds_of(c.pid());
  auto v = cvtest::find_viewer(x.display());
  if (!v || !cvtest::click(x.name(), v->buttons[2])) return {};
  // Reaped here for its resource usage.
  rusage u{};
  if (c.wait_usage(&u) != 0) return {};
  const std::string out = c.output();
  const auto at = out.rfind("Captured ");
  Result r;
  if (at != std::string::npos) std::sscanf(out.c_str() + at, "Captured %d", &r.frames);
  r.cpu = cpu_seconds(u);
  r.steady_cpu = before_quit - settled;
  return r;
}

}  // namespace cvbench
