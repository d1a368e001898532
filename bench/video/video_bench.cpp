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
//   loss    vivid at 176x144 as H.263 and 640x480 as JPEG, RTP between two
//           hosts with 1 % and 3 % loss on the sender's link, ours against
//           GStreamer's rtpbin with retransmission (tools/gst-rtx); its last
//           line is "video loss 1%: shown S of N, GStreamer G of M".
//
//   video_bench [--seconds S] [--set vivid|uvc|uvc-hd|loss] [--device NODE]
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
#include <signal.h>
#include <unistd.h>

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

// --- the loss set: ours against GStreamer's rtpbin with retransmission -----
//
// Two hosts in network namespaces (tests/net/netns-lab), netem dropping a
// share of what the sender's host sends. Ours: capsend -v on lh1 to caprecv
// -v on lh2 over RTP. GStreamer's: tools/gst-rtx send (v4l2src, its encoder
// and payloader) to gst-rtx receive (depayloader, decoder, ximagesink), both
// with -v --marks. Measured over S seconds once both run; per case: frames
// shown intact of the frames sent, the longest time between two frames
// shown, latency (median, p99) and bytes a second on the sender's link
// (the veth's tx_bytes), with its ratio to the coded frames' bytes.

struct LossCase {
  const char* name;
  const char* codec;  // capsend's -C
  int zoom;           // capsend's Zoom entry, -1: its start-up 176 x 144
  int w, h;
  const char* gst_send;  // after v4l2src, ending in the payloader
  const char* gst_caps;
  const char* gst_receive;
  const char* pt;
};

// GStreamer's encoder gets a key frame every 22 frames, as ours (0.9 s at 25
// frames a second).
const LossCase kLossCases[] = {
    {"h263-176", "H263", -1, 176, 144,
     "video/x-raw,width=176,height=144 ! capssetter caps=video/x-raw,interlace-mode=progressive ! "
     "videoconvert ! avenc_h263p gop-size=22 ! rtph263ppay pt=96 mtu=1200",
     "application/x-rtp,media=video,clock-rate=90000,encoding-name=H263-1998,payload=96",
     "rtph263pdepay ! avdec_h263 ! capssetter caps=video/x-raw,pixel-aspect-ratio=1/1 ! "
     "videoconvert ! ximagesink",
     "96"},
    {"jpeg-640", "JPEG", 4, 640, 480,
     "video/x-raw,width=640,height=480 ! videoconvert ! jpegenc quality=75 ! rtpjpegpay pt=26 "
     "mtu=1200",
     kJpegCaps, kJpegReceive, "26"},
};

constexpr const char* kLossSender = "lh1";
constexpr const char* kLossReceiver = "lh2";
constexpr const char* kLossReceiverAddress = "10.1.2.38";

std::string in_host(const char* host, const std::string& command) {
  return std::string("ip netns exec ") + host + " " + command;
}

void netem(int loss) {
  const std::string c =
      loss > 0 ? "tc qdisc replace dev eth0 root netem loss " + std::to_string(loss) + "%"
               : "tc qdisc del dev eth0 root 2>/dev/null";
  std::system(in_host(kLossSender, c).c_str());
}

long long tx_bytes() {
  const RunResult r =
      run({"ip", "netns", "exec", kLossSender, "cat", "/sys/class/net/eth0/statistics/tx_bytes"});
  return std::atoll(r.out.c_str());
}

double seconds_now() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

struct LossResult {
  long sent = 0, intact = 0;
  double freeze_ms = 0;
  std::vector<double> latency_ms;
  double bytes_per_s = 0;
  double coded_bytes = 0, wire_bytes = 0;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The longest time between two of `times` (sorted here).
double longest_gap_ms(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  double gap = 0;
  for (std::size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
  return 1000 * gap;
}

struct Window {
  double t0 = 0, t1 = 0;
  long long bytes = 0;
  bool in(double t) const { return t >= t0 && t <= t1; }
};

// Runs the loss for `seconds` on the sender's link: the window measured.
Window lossy_window(int loss, double seconds) {
  netem(loss);
  Window w;
  const long long b0 = tx_bytes();
  w.t0 = seconds_now();
  sleep_s(seconds);
  w.t1 = seconds_now();
  w.bytes = tx_bytes() - b0;
  netem(0);
  return w;
}

// Ours. caprecv numbers the RTP frames it takes, without those it gave up,
// so its numbers and capsend's part at each loss: between two losses they
// are a constant offset apart, the largest under which no frame is shown
// before the camera had it ready (on a LAN some frame of each stretch comes
// within a frame interval).
std::optional<LossResult> ours_loss(const LossCase& c, const Xvfb& x, int loss, double seconds) {
  Child receiver({"ip", "netns", "exec", kLossReceiver, CAPRECV_BIN, "-geometry", "+700+0", "-v"},
                 {{"DISPLAY", x.name()}});
  if (!wait_until([&] { return find_viewer(x.display(), 2).has_value(); }, 120)) return {};
  Child sender({"ip", "netns", "exec", kLossSender, CAPSEND_BIN, "-D", device, "-x", "24", "-C",
                c.codec, "--adapt", "-v", "--send", "--to", kLossReceiverAddress},
               {{"DISPLAY", x.name()}});
  if (!wait_until([&] { return find_viewer(x.display(), 3).has_value(); }, 120)) return {};
  if (c.zoom >= 0) {
    const auto v = find_viewer(x.display(), 3);
    if (!v || !choose_menu_entry(x.display(), x.name(), v->buttons[1], c.zoom, 7)) return {};
  }
  sleep_s(3);
  const Window w = lossy_window(loss, seconds);
  sleep_s(1);
  for (std::size_t buttons : {3u, 2u}) {
    if (const auto v = find_viewer(x.display(), buttons)) click(x.name(), v->buttons.back());
    (buttons == 3 ? sender : receiver).wait(60);
    sleep_s(1);
  }
  struct Sent {
    double ready;
    long bytes;
    bool ours;  // of the case's size, within the window
  };
  std::map<unsigned, Sent> sent;
  std::istringstream out(sender.output());
  for (std::string line; std::getline(out, line);) {
    unsigned n = 0;
    int fw = 0, fh = 0;
    long bytes = 0;
    double t = 0;
    // "capsend: frame N, WxH, B bytes[, key], ready at T s"
    const auto at = line.find(", ready at ");
    if (at != std::string::npos && std::sscanf(line.c_str(), "capsend: frame %u, %dx%d, %ld bytes",
                                               &n, &fw, &fh, &bytes) == 4) {
      t = std::strtod(line.c_str() + at + 11, nullptr);
      sent[n] = {t, bytes, fw == c.w && fh == c.h && w.in(t)};
    }
  }
  LossResult r;
  for (const auto& [n, f] : sent)
    if (f.ours) {
      ++r.sent;
      r.coded_bytes += static_cast<double>(f.bytes);
    }
  // caprecv's frames in order, a stretch ending at each loss.
  std::vector<std::vector<std::pair<unsigned, double>>> stretches(1);
  std::istringstream in(receiver.output());
  for (std::string line; std::getline(in, line);) {
    unsigned n = 0;
    double t = 0;
    if (std::sscanf(line.c_str(), "caprecv: frame %u shown at %lf", &n, &t) == 2)
      stretches.back().push_back({n, t});
    else if (line.find("RTP packets given up") != std::string::npos ||
             line.find("RTP frame dropped") != std::string::npos)
      stretches.emplace_back();
  }
  std::vector<double> shown;
  unsigned offset = 0;
  for (const auto& stretch : stretches) {
    if (stretch.empty()) continue;
    auto fits = [&](unsigned d) {
      for (const auto& [n, t] : stretch) {
        const auto f = sent.find(n + d);
        if (f == sent.end() || f->second.ready > t) return false;
      }
      return true;
    };
    std::optional<unsigned> best;
    for (unsigned d = offset; d <= offset + 25; ++d)
      if (fits(d)) best = d;
    if (!best) continue;  // not placed: counted as not shown
    offset = *best;
    for (const auto& [n, t] : stretch) {
      const Sent& f = sent[n + offset];
      if (!f.ours) continue;
      ++r.intact;
      r.latency_ms.push_back(1000 * (t - f.ready));
      shown.push_back(t);
    }
  }
  r.freeze_ms = longest_gap_ms(shown);
  r.bytes_per_s = static_cast<double>(w.bytes) / (w.t1 - w.t0);
  r.wire_bytes = static_cast<double>(w.bytes);
  return r;
}

// GStreamer's, with gst-rtx on both hosts.
std::optional<LossResult> gst_loss(const LossCase& c, const Xvfb& x, int loss, double seconds) {
  std::vector<std::string> receive{
      "ip",   "netns", "exec", kLossReceiver, GST_RTX,  "receive",  "--port", std::to_string(kPort),
      "--pt", c.pt,    "-v",   "--marks",     "--caps", c.gst_caps, "--",     c.gst_receive};
  Child receiver(receive, {{"DISPLAY", x.name()}});
  sleep_s(3);
  Child sender({"ip", "netns", "exec", kLossSender, GST_RTX, "send", "--to", kLossReceiverAddress,
                "--port", std::to_string(kPort), "--pt", c.pt, "-v", "--marks", "--",
                "v4l2src device=" + device + " ! " + c.gst_send},
               {{"DISPLAY", x.name()}});
  sleep_s(3);
  const Window w = lossy_window(loss, seconds);
  sleep_s(1);
  for (Child* p : {&sender, &receiver}) {
    ::kill(p->pid(), SIGINT);
    p->wait(30);
    sleep_s(1);
  }
  struct Sent {
    double at;
    long bytes = 0;
    bool key = false;
  };
  std::map<unsigned, Sent> sent;
  std::istringstream out(sender.output());
  for (std::string line; std::getline(out, line);) {
    unsigned ts = 0;
    double t = 0;
    long bytes = 0;
    char kind[8] = "";
    if (std::sscanf(line.c_str(), "gst-rtx: frame %u at %lf", &ts, &t) == 2)
      sent[ts].at = t;
    else if (std::sscanf(line.c_str(), "gst-rtx: coded %u %ld %7s", &ts, &bytes, kind) == 3)
      sent[ts].bytes = bytes, sent[ts].key = std::string(kind) == "key";
  }
  std::map<unsigned, double> shown;
  std::vector<unsigned> damaged;
  std::istringstream in(receiver.output());
  for (std::string line; std::getline(in, line);) {
    unsigned ts = 0;
    double t = 0;
    if (std::sscanf(line.c_str(), "gst-rtx: frame %u at %lf", &ts, &t) == 2)
      shown.emplace(ts, t);
    else if (std::sscanf(line.c_str(), "gst-rtx: damaged from %u", &ts) == 1)
      damaged.push_back(ts);
  }
  if (sent.empty() || shown.empty()) {
    std::printf("%s: gst-rtx did not run:\n%s%s", c.name, sender.output().c_str(),
                receiver.output().c_str());
    return {};
  }
  // In sending order; a loss damages its frame and those after it until the
  // next key frame.
  std::vector<std::pair<double, unsigned>> order;
  for (const auto& [ts, f] : sent) order.push_back({f.at, ts});
  std::sort(order.begin(), order.end());
  std::map<unsigned, std::size_t> index;
  for (std::size_t i = 0; i < order.size(); ++i) index[order[i].second] = i;
  std::vector<bool> broken(order.size());
  for (unsigned ts : damaged) {
    const auto i = index.find(ts);
    if (i == index.end()) continue;
    for (std::size_t j = i->second;
         j < order.size() && (j == i->second || !sent[order[j].second].key); ++j)
      broken[j] = true;
  }
  LossResult r;
  std::vector<double> times;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& [at, ts] = order[i];
    if (!w.in(at)) continue;
    ++r.sent;
    r.coded_bytes += static_cast<double>(sent[ts].bytes);
    const auto s = shown.find(ts);
    if (s == shown.end()) continue;
    times.push_back(s->second);
    r.latency_ms.push_back(1000 * (s->second - at));
    if (!broken[i]) ++r.intact;
  }
  r.freeze_ms = longest_gap_ms(times);
  r.bytes_per_s = static_cast<double>(w.bytes) / (w.t1 - w.t0);
  r.wire_bytes = static_cast<double>(w.bytes);
  return r;
}

void print_loss(const LossCase& c, int loss, const char* who, const LossResult& r) {
  std::printf(
      "loss %d%% %s %s: %ld of %ld frames shown intact (%.2f %%), longest freeze %.0f ms, "
      "latency median %.1f ms, p99 %.1f ms, %.0f bytes/s on the link (%.3f per coded byte)\n",
      loss, c.name, who, r.intact, r.sent, r.sent ? 100.0 * r.intact / r.sent : 0, r.freeze_ms,
      percentile(r.latency_ms, 0.5), percentile(r.latency_ms, 0.99), r.bytes_per_s,
      r.coded_bytes > 0 ? r.wire_bytes / r.coded_bytes : 0);
}

int loss_set(double seconds) {
  std::system("v4l2-ctl -d /dev/video0 -c osd_text_mode=2 >/dev/null 2>&1");
  if (run({NETNS_LAB, "up", "lh", "2"}).status != 0) {
    std::printf("netns-lab could not make the hosts\n");
    return 1;
  }
  char here[4096] = ".";
  if (!getcwd(here, sizeof here)) std::snprintf(here, sizeof here, ".");
  setenv("GST_REGISTRY", (std::string(here) + "/gst-registry.bin").c_str(), 1);
  Xvfb x(24, 1400, 1024);
  if (!x.ok()) {
    std::printf("no X server\n");
    return 1;
  }
  int status = 0;
  std::string last;
  for (const int loss : {1, 3}) {
    long s = 0, n = 0, g = 0, gn = 0;
    for (const LossCase& c : kLossCases) {
      const auto o = ours_loss(c, x, loss, seconds);
      if (o) {
        print_loss(c, loss, "ours", *o);
        s += o->intact;
        n += o->sent;
      } else {
        std::printf("loss %d%% %s: capsend and caprecv did not run\n", loss, c.name);
        status = 1;
      }
      const auto theirs = gst_loss(c, x, loss, seconds);
      if (theirs) {
        print_loss(c, loss, "GStreamer", *theirs);
        g += theirs->intact;
        gn += theirs->sent;
      } else {
        status = 1;
      }
    }
    char line[160];
    std::snprintf(line, sizeof line, "video loss %d%%: shown %ld of %ld, GStreamer %ld of %ld\n",
                  loss, s, n, g, gn);
    if (loss == 3)
      std::printf("%s", line);
    else
      last = line;
  }
  // The 1 % line last, as the issue asks.
  std::printf("%s", last.c_str());
  run({NETNS_LAB, "down", "lh"});
  return status;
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
  if (set == "loss") {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return loss_set(seconds);
  }
  if (set == "uvc") {
    cases = kCameraCases;
  } else if (set == "uvc-hd") {
    cases = kCameraHdCases;
  } else if (set != "vivid") {
    std::printf("unknown set of cases %s (vivid, uvc, uvc-hd, loss)\n", set.c_str());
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
