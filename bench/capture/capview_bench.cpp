// CPU per frame of capview against a bare loop of one read() and one
// XPutImage per frame, on the same device and display, at 176 x 144 and
// 640 x 480.
//
//   capview_bench [device] [seconds]     (default /dev/video0, 5 s per run)
//
// Runs its own Xvfb at depth 16. capview is driven through its Zoom menu
// and Quit button; its frame count comes from its "Captured" line. CPU time
// is user + system time of each process (the X server's is not counted for
// either); each side runs short and long and is compared on the extra
// frames, so that start-up costs drop out. The last line is
// "capview/bare cpu-per-frame ratio: R" over both sizes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <linux/videodev2.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "harness.h"
#include "runs.h"

using namespace cvtest;
using cvbench::cpu_seconds;
using cvbench::Result;

namespace {

// The bare loop in a child process: `frames` frames of w x h RGB565.
Result bare_loop(const std::string& device, const std::string& display, uint32_t w, uint32_t h,
                 int frames) {
  const pid_t pid = fork();
  if (pid == 0) {
    Display* d = XOpenDisplay(display.c_str());
    const int fd = open(device.c_str(), O_RDONLY);
    if (!d || fd < 0) _exit(2);
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ioctl(fd, VIDIOC_G_FMT, &fmt);
    fmt.fmt.pix.width = w;
    fmt.fmt.pix.height = h;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB565;
    fmt.fmt.pix.bytesperline = 0;
    if (ioctl(fd, VIDIOC_S_FMT, &fmt) != 0) _exit(3);
    Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, fmt.fmt.pix.width,
                                     fmt.fmt.pix.height, 0, 0, 0);
    XMapWindow(d, win);
    GC gc = XCreateGC(d, win, 0, nullptr);
    char* data = static_cast<char*>(std::malloc(fmt.fmt.pix.sizeimage));
    XImage* im = XCreateImage(d, DefaultVisual(d, 0), 16, ZPixmap, 0, data, fmt.fmt.pix.width,
                              fmt.fmt.pix.height, 16, static_cast<int>(fmt.fmt.pix.bytesperline));
    for (int i = 0; i < frames; ++i) {
      if (read(fd, data, fmt.fmt.pix.sizeimage) <= 0) _exit(4);
      XPutImage(d, win, gc, im, 0, 0, 0, 0, fmt.fmt.pix.width, fmt.fmt.pix.height);
      XFlush(d);
    }
    XSync(d, False);
    _exit(0);
  }
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {frames, cpu_seconds(u)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string device = argc > 1 ? argv[1] : "/dev/video0";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  Xvfb x(16, 800, 600);
  if (!x.ok()) {
    std::printf("Xvfb did not start\n");
    return 1;
  }
  struct Case {
    uint32_t w, h;
    int zoom;
  };
  double capview_total = 0, bare_total = 0;
  for (const Case& k : {Case{176, 144, -1}, Case{640, 480, 5}}) {
    // Each side runs short and long; the difference is the cost of the
    // extra frames alone, without start-up (toolkit, report, connection).
    const Result cv_short = cvbench::capview_run({}, device, x, k.zoom, 0);
    const Result cv_long = cvbench::capview_run({}, device, x, k.zoom, seconds);
    const int extra = cv_long.frames - cv_short.frames;
    const Result bare_short = bare_loop(device, x.name(), k.w, k.h, 2);
    const Result bare_long = bare_loop(device, x.name(), k.w, k.h, 2 + std::max(extra, 1));
    // The frames of the steady part against the CPU time of that part alone.
    const Result cv{extra, cv_long.steady_cpu};
    const Result bare{bare_long.frames - bare_short.frames, bare_long.cpu - bare_short.cpu};
    std::printf(
        "%ux%u: capview %d+%d frames %.3f/%.3f s cpu, %.3f ms per extra frame; "
        "bare %d+%d frames %.3f/%.3f s cpu, %.3f ms per extra frame\n",
        k.w, k.h, cv_short.frames, extra, cv_short.cpu, cv_long.cpu, cv.per_frame() * 1e3,
        bare_short.frames, bare.frames, bare_short.cpu, bare_long.cpu, bare.per_frame() * 1e3);
    if (cv.frames <= 0 || bare.frames <= 0 || cv_short.frames == 0 || bare_short.frames == 0)
      return 1;
    capview_total += cv.per_frame();
    bare_total += bare.per_frame();
  }
  std::printf("capview/bare cpu-per-frame ratio: %.2f\n", capview_total / bare_total);
  return 0;
}
