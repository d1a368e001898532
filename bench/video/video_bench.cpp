// CPU per frame of capsend --send and caprecv against GStreamer pipelines
// that do the same job on the same device, frames per second, and the
// latency from capture to the picture on the screen. Runs inside the test VM
// (bench/video/vm-video-bench boots it), one Xvfb of depth 24 for both ends,
// on one of three sets of cases:
//   vivid   vivid's S-Video input, 25 frames a second, its colour bars
//           without text (the default);
//   uvc     the VM's USB camera at 640x480: YUYV as H.263+ and MJPEG passed
//           on as JPEG, at the fixed sizes' 10 frames a second;
//   uvc-hd  the USB camera's 1280x720 MJPEG passed on as JPEG at its 30
//           frames a second (the VM booted with a full-speed link).
// GStreamer's camera senders show and send, as capsend does: v4l2src ! tee
// with a display branch and an encoder (or payloader) branch.
//
//   video_bench [--seconds S] [--set vivid|uvc|uvc-hd] [--device NODE]
//
// capsend runs with --adapt, so that it streams as v4l2src does (frames
// straight into its shared images) instead of read()'s copy of each frame.
// Our side runs once and is measured over S seconds once it has settled
// (CPU time of each process from /proc, frames from the packetizer's line
// per frame); a second, shorter run with -v pairs capsend's "ready at" with
// caprecv's "shown at" for each frame number (one clock in the VM).
// GStreamer's sender runs a short and a long number of frames, each with a
// receiver started before it, and is compared on the extra frames, so that
// start-up costs drop out. One line per case with the two ratios (ours over
// GStreamer's, sender and receiver), then
// "video/gstreamer cpu-per-frame ratio: R", the highest of them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "runs.h"

using namespace cvtest;

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
  const char* name;
  const char* codec;     // capsend's -C
  int zoom;              // capsend's Zoom entry, -1: its start-up 176 x 144
  const char* gst_send;  // after v4l2src; nullptr: not compared
  const char* gst_caps;  // of the receiver's udpsrc
  const char* gst_receive;
  const char* adapt = "--adapt";  // capsend's
  int zoom_entries = 7;           // capsend's: 7, and the camera's sizes beyond 1024 x 768
  double rate = 25;               // frames a second, as capsend captures them
};

// vivid flags its S-Video frames interlaced, which GStreamer's H.26x
// encoders refuse: the frames are taken as delivered, as capsend does; and
// the 12:11 pixels that H.263 declares at 176 x 144 are shown 1:1, as
// caprecv does.
const Case kCases[] = {
    {"raw-176", "RAW", -1, nullptr, nullptr, nullptr},
    {"h261-176", "H261", -1,
     "video/x-raw,width=176,height=144 ! capssetter caps=video/x-raw,interlace-mode=progressive ! "
     "videoconvert ! avenc_h261 ! rtph261pay",
     "application/x-rtp,media=video,clock-rate=90000,encoding-name=H261,payload=31",
     "rtph261depay ! avdec_h261 ! videoconvert ! ximagesink"},
    {"h263-176", "H263", -1,
     "video/x-raw,width=176,height=144 ! capssetter caps=video/x-raw,interlace-mode=progressive ! "
     "videoconvert ! avenc_h263 ! rtph263pay",
     "application/x-rtp,media=video,clock-rate=90000,encoding-name=H263,payload=34",
     "rtph263depay ! avdec_h263 ! capssetter caps=video/x-raw,pixel-aspect-ratio=1/1 ! "
     "videoconvert ! ximagesink"},
    {"jpeg-640", "JPEG", 4,
     "video/x-raw,width=640,height=480 ! videoconvert ! jpegenc quality=75 ! rtpjpegpay",
     "application/x-rtp,media=video,clock-rate=90000,encoding-name=JPEG,payload=26",
     "rtpjpegdepay ! jpegdec ! videoconvert ! ximagesink"},
    {"mpeg-640", "MPEG", 4, nullptr, nullptr, nullptr},
};

const char kJpegCaps[] =
    "application/x-rtp,media=video,clock-rate=90000,encoding-name=JPEG,payload=26";
const char kJpegReceive[] = "rtpjpegdepay ! jpegdec ! videoconvert ! ximagesink";

const Case kCameraCases[] = {
    {"uvc-yuyv-h263-640", "H263", 4,
     "video/x-raw,format=YUY2,width=640,height=480,framerate=10/1 ! tee name=t ! queue ! "
     "videoconvert ! ximagesink t. ! queue ! videoconvert ! avenc_h263p ! rtph263ppay",
     "application/x-rtp,media=video,clock-rate=90000,encoding-name=H263-1998,payload=96",
     "rtph263pdepay ! avdec_h263 ! videoconvert ! ximagesink", "--adapt=YUYV", 8, 10},
    {"uvc-mjpeg-jpeg-640", "JPEG", 4,
     "image/jpeg,width=640,height=480,framerate=10/1 ! tee name=t ! queue ! jpegdec ! "
     "videoconvert ! ximagesink t. ! queue ! rtpjpegpay",
     kJpegCaps, kJpegReceive, "--adapt=MJPG", 8, 10},
};

const Case kCameraHdCases[] = {
    {"uvc-mjpeg-jpeg-1280", "JPEG", 7,
     "image/jpeg,width=1280,height=720,framerate=30/1 ! tee name=t ! queue ! jpegdec ! "
     "videoconvert ! ximagesink t. ! queue ! rtpjpegpay",
     kJpegCaps, kJpegReceive, "--adapt=MJPG", 8, 30},
};

std::string device = "/dev/video0";

constexpr int kPort = 5004;
constexpr int kShortFrames = 25;

void sleep_s(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct Side {
  double send_ms = 0, receive_ms = 0;  // CPU per frame
  double fps = 0;                      // frames sent per second
};

// capsend and caprecv on `x`, started and settled; nothing when either fails.
struct Pair {
  Child receiver, sender;
  bool ok = false;
  Pair(const Case& c, const Xvfb& x, bool verbose)
      : receiver(args({CAPRECV_BIN, "-geometry", "+700+0"}, verbose), {{"DISPLAY", x.name()}}),
        sender(
            // The datagrams, as the figures in the README were measured
            // (RTP does not carry RAW and H.261).
            args({CAPSEND_BIN, "-D", device, "-x", "24", "-C", c.codec, c.adapt, "--wire=datagram",
                  "--send", "--to", "127.0.0.1"},
                 verbose),
            {{"DISPLAY", x.name()}}) {
    ok =
        wait_until([&] { return find_viewer(x.display(), 2) && find_viewer(x.display(), 3); }, 300);
    if (ok && c.zoom >= 0) {
      const auto v = find_viewer(x.display(), 3);
      ok = v && choose_menu_entry(x.display(), x.name(), v->buttons[1], c.zoom, c.zoom_entries);
    }
    sleep_s(2);  // the picture settles
  }
  static std::vector<std::string> args(std::vector<std::string> a, bool verbose) {
    if (verbose) a.push_back("-v");
    return a;
  }
  void quit(const Xvfb& x) {
    for (std::size_t buttons : {3u, 2u}) {
      const auto v = find_viewer(x.display(), buttons);
      if (v) click(x.name(), v->buttons.back());
      (buttons == 3 ? sender : receiver).wait(60);
    }
  }
};

std::optional<Side> ours(const Case& c, const Xvfb& x, double seconds) {
  Pair p(c, x, false);
  if (!p.ok) return std::nullopt;
  const auto frames = [&] { return count_of(p.sender.output(), "Tx: The "); };
  const double s0 = cvbench::cpu_seconds_of(p.sender.pid());
  const double r0 = cvbench::cpu_seconds_of(p.receiver.pid());
  const std::size_t f0 = frames();
  const auto t0 = Clock::now();
  sleep_s(seconds);
  const double s1 = cvbench::cpu_seconds_of(p.sender.pid());
  const double r1 = cvbench::cpu_seconds_of(p.receiver.pid());
  const std::size_t f1 = frames();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  p.quit(x);
  const double n = static_cast<double>(f1 - f0);
  if (n <= 0) return std::nullopt;
  return Side{1000 * (s1 - s0) / n, 1000 * (r1 - r0) / n, n / elapsed};
}

// Medians of the capture-to-screen latency, ms, from a run with -v.
std::optional<double> latency(const Case& c, const Xvfb& x, double seconds) {
  Pair p(c, x, true);
  if (!p.ok) return std::nullopt;
  sleep_s(seconds);
  p.quit(x);
  std::map<unsigned, double> ready;
  std::istringstream sent(p.sender.output());
  for (std::string line; std::getline(sent, line);) {
    unsigned n = 0;
    const auto at = line.find(", ready at ");
    if (line.rfind("capsend: frame ", 0) == 0 && at != std::string::npos &&
        std::sscanf(line.c_str(), "capsend: frame %u", &n) == 1) {
      ready[n] = std::strtod(line.c_str() + at + 11, nullptr);
    }
  }
  std::vector<double> ms;
  std::istringstream shown(p.receiver.output());
  for (std::string line; std::getline(shown, line);) {
    unsigned n = 0;
    double t = 0;
    if (std::sscanf(line.c_str(), "caprecv: frame %u shown at %lf", &n, &t) == 2 && ready.count(n))
      ms.push_back(1000 * (t - ready[n]));
  }
  if (ms.empty()) return std::nullopt;
  std::nth_element(ms.begin(), ms.begin() + static_cast<long>(ms.size() / 2), ms.end());
  return ms[ms.size() / 2];
}

struct GstRun {
  double send_cpu = 0, receive_cpu = 0, seconds = 0;
  bool ok = false;
};

GstRun gst_run(const Case& c, const Xvfb& x, int frames) {
  std::vector<std::string> receive{"gst-launch-1.0",
                                   "-q",
                                   "udpsrc",
                                   "port=" + std::to_string(kPort),
                                   "caps=" + std::string(c.gst_caps),
                                   "!"};
  for (const std::string& w : words(c.gst_receive)) receive.push_back(w);
  Child receiver(receive, {{"DISPLAY", x.name()}});
  sleep_s(2);
  std::vector<std::string> send{"gst-launch-1.0",
                                "-q",
                                "v4l2src",
                                "device=" + device,
                                "num-buffers=" + std::to_string(frames),
                                "!"};
  for (const std::string& w : words(c.gst_send)) send.push_back(w);
  send.insert(send.end(), {"!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(kPort)});
  const auto t0 = Clock::now();
  Child sender(send, {{"DISPLAY", x.name()}});
  rusage u{};
  GstRun r;
  r.ok = sender.wait_usage(&u) == 0 && receiver.alive();
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  sleep_s(1);  // the last frames on the screen
  r.send_cpu = cvbench::cpu_seconds(u);
  r.receive_cpu = cvbench::cpu_seconds_of(receiver.pid());
  if (!r.ok)
    std::printf("%s: GStreamer failed:\n%s%s", c.name, sender.output().c_str(),
                receiver.output().c_str());
  return r;
}

std::optional<Side> gstreamer(const Case& c, const Xvfb& x, double seconds) {
  const int long_frames = kShortFrames + static_cast<int>(c.rate * seconds);
  const GstRun a = gst_run(c, x, kShortFrames);
  const GstRun b = gst_run(c, x, long_frames);
  if (!a.ok || !b.ok) return std::nullopt;
  const double n = long_frames - kShortFrames;
  return Side{1000 * (b.send_cpu - a.send_cpu) / n, 1000 * (b.receive_cpu - a.receive_cpu) / n,
              n / std::max(1e-3, b.seconds - a.seconds)};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  std::string set = "vivid";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--set") == 0)
      set = argv[++i];
    else if (std::strcmp(argv[i], "--device") == 0)
      device = argv[++i];
  }
  std::span<const Case> cases = kCases;
  if (set == "uvc") {
    cases = kCameraCases;
  } else if (set == "uvc-hd") {
    cases = kCameraHdCases;
  } else if (set != "vivid") {
    std::printf("unknown set of cases %s (vivid, uvc, uvc-hd)\n", set.c_str());
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (set == "vivid") std::system("v4l2-ctl -d /dev/video0 -c osd_text_mode=2 >/dev/null 2>&1");
  std::system("sysctl -qw net.core.rmem_max=4194304");
  Xvfb x(24, 1400, 1024);
  if (!x.ok()) {
    std::printf("no X server\n");
    return 1;
  }
  double worst = 0;
  for (const Case& c : cases) {
    const auto o = ours(c, x, seconds);
    const auto lat = latency(c, x, seconds / 2);
    if (!o) {
      std::printf("%s: capsend --send and caprecv did not run\n", c.name);
      return 1;
    }
    std::printf("%s: ours %.2f / %.2f ms per frame (sender / receiver), %.1f frames/s", c.name,
                o->send_ms, o->receive_ms, o->fps);
    if (lat) std::printf(", capture to screen %.1f ms (median)", *lat);
    std::printf("\n");
    if (!c.gst_send) {
      std::printf("%s: GStreamer not compared\n", c.name);
      continue;
    }
    const auto g = gstreamer(c, x, seconds);
    if (!g) return 1;
    const double rs = o->send_ms / g->send_ms, rr = o->receive_ms / g->receive_ms;
    std::printf("%s: GStreamer %.2f / %.2f ms per frame, %.1f frames/s; ratio %.2f / %.2f\n",
                c.name, g->send_ms, g->receive_ms, g->fps, rs, rr);
    worst = std::max({worst, rs, rr});
  }
  std::printf("video/gstreamer cpu-per-frame ratio: %.2f\n", worst);
  return 0;
}
