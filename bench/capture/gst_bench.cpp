// CPU per frame of capview against a GStreamer viewer of the same device on
// the same display: v4l2src ! videoconvert ! ximagesink (jpegdec before
// videoconvert for MJPEG), both at 640 x 480.
//
//   gst_bench [--seconds S] CASE DEVICE [CASE DEVICE]...
//
// CASE is one of
//   rgb24    capview --adapt where the device has the display's layout,
//            depth 24 (streamed straight into shared images where the driver
//            takes user pointers)
//   rgb24read  the same without --adapt: one read() per frame into the image
//            (printed for comparison, not part of R)
//   yuyv16, yuyv24   capview --adapt on a camera's YUYV, depth 16 or 24
//   mjpeg24  capview --adapt=MJPG, depth 24
// Each side runs short and long and is compared on the extra frames, so that
// start-up costs drop out; CPU time is user + system time of the viewer's
// process (the X server's is counted for neither). One line per case, then
// "capview/gstreamer cpu-per-frame ratio: R" with the highest ratio.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "runs.h"

using namespace cvtest;
using cvbench::Result;

namespace {

constexpr int kZoom640 = 5;      // capview's Zoom entry for 640 x 480
constexpr int kShortFrames = 5;  // GStreamer's short run

struct Case {
  const char* name;
  int depth;
  std::vector<std::string> capview_args;
  const char* gst;      // the pipeline after the source
  int zoom_entries;     // capview's: 8, and with --adapt the device's sizes above 1024 x 768
  bool counted = true;  // part of the last line's R
};

const Case kCases[] = {
    // vivid's webcam input adds 1280x720, 1920x1080 and 3840x2160, the USB
    // camera 1280x720.
    {"rgb24", 24, {"--adapt"}, "video/x-raw,width=640,height=480 ! videoconvert ! ximagesink", 11},
    {"rgb24read", 24, {}, "video/x-raw,width=640,height=480 ! videoconvert ! ximagesink", 8, false},
    {"yuyv16",
     16,
     {"--adapt"},
     "video/x-raw,format=YUY2,width=640,height=480,framerate=10/1 ! videoconvert ! ximagesink",
     9},
    {"yuyv24",
     24,
     {"--adapt"},
     "video/x-raw,format=YUY2,width=640,height=480,framerate=10/1 ! videoconvert ! ximagesink",
     9},
    {"mjpeg24",
     24,
     {"--adapt=MJPG"},
     "image/jpeg,width=640,height=480,framerate=10/1 ! jpegdec ! videoconvert ! ximagesink",
     9},
};

// gst-launch showing `frames` frames of `device`.
Result gst_run(const Case& c, const std::string& device, const Xvfb& x, int frames) {
  std::vector<std::string> argv{"gst-launch-1.0",
                                "-q",
                                "v4l2src",
                                "device=" + device,
                                "num-buffers=" + std::to_string(frames),
                                "!"};
  std::istringstream words(c.gst);
  for (std::string w; words >> w;) argv.push_back(w);
  Child g(argv, {{"DISPLAY", x.name()}});
  rusage u{};
  if (g.wait_usage(&u) != 0) {
    std::printf("%s: gst-launch failed:\n%s", c.name, g.output().c_str());
    return {};
  }
  return {frames, cvbench::cpu_seconds(u)};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--seconds") == 0) {
    seconds = std::atof(argv[i + 1]);
    i += 2;
  }
  if (i >= argc || (argc - i) % 2 != 0) {
    std::printf("usage: gst_bench [--seconds S] CASE DEVICE [CASE DEVICE]...\n");
    return 2;
  }
  double worst = 0;
  for (; i + 1 < argc; i += 2) {
    const auto c = std::find_if(std::begin(kCases), std::end(kCases),
                                [&](const Case& k) { return k.name == std::string(argv[i]); });
    if (c == std::end(kCases)) {
      std::printf("unknown case %s\n", argv[i]);
      return 2;
    }
    const std::string device = argv[i + 1];
    Xvfb x(c->depth, 800, 600);
    if (!x.ok()) {
      std::printf("Xvfb did not start\n");
      return 1;
    }
    // A first GStreamer run builds its plugin registry; not counted.
    gst_run(*c, device, x, 2);
    const Result cv_short =
        cvbench::capview_run(c->capview_args, device, x, kZoom640, 0, c->zoom_entries);
    const Result cv_long =
        cvbench::capview_run(c->capview_args, device, x, kZoom640, seconds, c->zoom_entries);
    const int extra = cv_long.frames - cv_short.frames;
    const Result gst_short = gst_run(*c, device, x, kShortFrames);
    const Result gst_long = gst_run(*c, device, x, kShortFrames + std::max(extra, 1));
    // The frames of the steady part against the CPU time of that part alone.
    const Result cv{extra, cv_long.steady_cpu};
    const Result gst{gst_long.frames - gst_short.frames, gst_long.cpu - gst_short.cpu};
    if (cv.frames <= 0 || gst.frames <= 0 || cv_short.frames == 0 || gst_short.frames == 0) {
      std::printf("%s: no frames (capview %d+%d, gstreamer %d+%d)\n", c->name, cv_short.frames,
                  extra, gst_short.frames, gst.frames);
      return 1;
    }
    const double ratio = cv.per_frame() / gst.per_frame();
    std::printf(
        "%s on %s, 640x480 depth %d: capview %.2f ms per frame (%d extra frames), gstreamer "
        "%.2f ms per frame (%d): capview/gstreamer %.2f%s\n",
        c->name, device.c_str(), c->depth, cv.per_frame() * 1e3, cv.frames, gst.per_frame() * 1e3,
        gst.frames, ratio, c->counted ? "" : " (for comparison, not in R)");
    std::fflush(stdout);
    if (c->counted) worst = std::max(worst, ratio);
  }
  std::printf("capview/gstreamer cpu-per-frame ratio: %.2f\n", worst);
  return 0;
}
