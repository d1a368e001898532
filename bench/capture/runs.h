// What the capture benchmarks share: CPU time of a child process and a run of
// capview driven through its window as a user would.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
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
  double per_frame() const { return frames > 0 ? cpu / frames : 0; }
};

// capview with `args` before the device for `seconds` on `x`, zoomed to
// entry `zoom` of its 8 Zoom entries (-1: start-up size); frames from its
// "Captured" line, CPU time from its resource use. Empty on failure.
inline Result capview_run(const std::vector<std::string>& args, const std::string& device,
                          cvtest::Xvfb& x, int zoom, double seconds) {
  std::vector<std::string> argv{CAPVIEW_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(device);
  cvtest::Child c(argv, {{"DISPLAY", x.name()}});
  if (!cvtest::wait_until([&] { return !c.alive() || cvtest::find_viewer(x.display()); }, 300) ||
      !c.alive())
    return {};
  if (zoom >= 0) {
    auto v = cvtest::find_viewer(x.display());
    if (!v || !cvtest::choose_menu_entry(x.display(), x.name(), v->buttons[1], zoom, 8)) return {};
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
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
  return r;
}

}  // namespace cvbench
