// capview and capsend with --adapt on a real uvcvideo camera (the test VM's
// USB gadget camera, tests/vm/uvc-camera): refused without --adapt; with it
// the camera's picture in the right colours at depths 16 and 24, at a size
// the camera lacks, from MJPEG; about 10 frames/s; the same picture through
// shared and plain memory; the camera vanishing mid-stream. Runs inside the
// VM booted with --uvc (tests/capture/CMakeLists.txt starts it there).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "uvc_pattern.h"

using namespace cvtest;

namespace {

const std::string kCapview = CAPVIEW_BIN;
const std::string kCapsend = CAPSEND_BIN;
const Env kAsan{{"ASAN_OPTIONS", "detect_leaks=0"}};
// The bars go through YUV (or JPEG) and, at depth 16, into 5 or 6 bits.
constexpr int kTolerance = 20;

const std::string kHint =
    "Try --adapt: it captures by streaming and converts the device's own formats for the "
    "display.\n";

// The camera, started on first use and kept for the next test.
class Camera {
 public:
  static const std::string& node() {
    static Camera c;
    if (c.node_.empty()) {
      const RunResult r = run({UVC_CAMERA, "start", UVC_GADGET}, {}, 120);
      if (r.status == 0 && !r.out.empty()) c.node_ = r.out.substr(0, r.out.find('\n'));
    }
    return c.node_;
  }
  static bool stop() {
    static_cast<void>(node());
    return run({UVC_CAMERA, "stop"}, {}, 120).status == 0;
  }

 private:
  std::string node_;
};

// The picture area's top left w x h as the server shows it.
std::string pattern_mismatch(Display* d, const Rect& port, int w, int h) {
  Shot shot(d, {port.x, port.y, w, h});
  if (!shot.ok()) return "no screenshot";
  auto rgb = [&](int x, int y) {
    const Rgb c = shot.at(x, y);
    return uvc_pattern::Rgb{static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g),
                            static_cast<uint8_t>(c.b)};
  };
  std::string why = uvc_pattern::bars_mismatch(w, h, rgb, kTolerance);
  if (why.empty() &&
      !uvc_pattern::read_counter(w, h, [&](int x, int y) { return uvc_pattern::luma(rgb(x, y)); }))
    why = "the frame counter does not read";
  return why;
}

// A viewer (capview or capsend) on the camera under its own Xvfb.
class CameraView {
 public:
  CameraView(int depth, std::vector<std::string> argv, const std::vector<std::string>& server = {},
             int screen_width = 1280)
      : x_(depth, screen_width, 1024, server), viewer_(argv, with_display(kAsan)) {}

  bool window_up() {
    return x_.ok() &&
           wait_until([&] { return !viewer_.alive() || find_viewer(x_.display()); }, 300) &&
           viewer_.alive();
  }
  bool says(const std::string& text) {
    return wait_until(
               [&] { return viewer_.output().find(text) != std::string::npos || !viewer_.alive(); },
               120) &&
           viewer_.output().find(text) != std::string::npos;
  }
  // Waits until the picture area shows the camera's picture at w x h.
  std::string shows(int w, int h) {
    std::string why = "no window";
    wait_until(
        [&] {
          const auto v = find_viewer(x_.display());
          if (!v) return false;
          if (v->port.w != std::max(w, 160) || v->port.h != std::max(h, 120)) {
            why = "picture area " + std::to_string(v->port.w) + "x" + std::to_string(v->port.h);
            return false;
          }
          why = pattern_mismatch(x_.display(), v->port, w, h);
          return why.empty();
        },
        60);
    return why;
  }
  bool zoom(int index, int count) {
    const auto v = find_viewer(x_.display());
    return v && choose_menu_entry(x_.display(), x_.name(), v->buttons[1], index, count);
  }
  // The bars' rows of the picture (below the counter) as the server holds them.
  std::vector<unsigned long> bar_pixels(int w, int h) {
    std::vector<unsigned long> out;
    const auto v = find_viewer(x_.display());
    if (!v) return out;
    const int top = h / 4 + 2;
    Shot shot(x_.display(), {v->port.x, v->port.y + top, w, h - top});
    for (int y = 0; shot.ok() && y < h - top; ++y)
      for (int x = 0; x < w; ++x) out.push_back(shot.raw(x, y));
    return out;
  }
  int quit() {
    const auto v = find_viewer(x_.display());
    if (!v || !click(x_.name(), v->buttons[2])) return -3;
    return viewer_.wait(120);
  }
  Child& viewer() { return viewer_; }

 private:
  Env with_display(Env env) {
    env["DISPLAY"] = x_.name();
    return env;
  }
  Xvfb x_;
  Child viewer_;
};

const char* layout(int depth) {
  return depth == 16 ? "\"RGBP\"" : "\"BGR4\"";
}

TEST(CameraUvc, WithoutAdaptTheReportEndsWithTheRefusalAndTheHint) {
  const std::string& node = Camera::node();
  ASSERT_FALSE(node.empty()) << "the camera did not start";
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{kCapview, node}, {kCapsend, "-D", node}}) {
    const RunResult r = run(argv, kAsan, 120);
    EXPECT_EQ(r.status, 1) << argv[0];
    EXPECT_NE(r.out.find("Device:       Test Camera: UVC Camera\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("Device does not support the read() call.\n" + kHint)) << r.out;
  }
}

TEST(CameraUvc, AdaptShowsThePictureAtTheCamerasSizesAndOthersAtTenFramesASecond) {
  const std::string& node = Camera::node();
  ASSERT_FALSE(node.empty()) << "the camera did not start";
  for (int depth : {16, 24}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    CameraView s(depth, {kCapview, "--adapt", node});
    ASSERT_TRUE(s.window_up()) << s.viewer().output();
    EXPECT_TRUE(
        s.says("Capturing 176x144x16 \"YUYV\" images\nImages are 50688 bytes each\n"
               "Adapted: 176x144 \"YUYV\" by streaming, 4 buffers at 1/10 s, converted "
               "into 176x144 " +
               std::string(layout(depth)) + " images in shared memory\n"))
        << s.viewer().output();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(s.shows(176, 144), "");
    // The camera has 176x144, 352x288 and 640x480: 320x240 comes from
    // 352x288, scaled.
    ASSERT_TRUE(s.zoom(3, 9));
    EXPECT_EQ(s.shows(320, 240), "");
    ASSERT_TRUE(s.zoom(1, 9));
    EXPECT_EQ(s.shows(176, 144), "");
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(s.quit(), 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto frames = captured_frames(s.viewer().output());
    ASSERT_TRUE(frames) << s.viewer().output();
    const double rate = *frames / seconds;
    std::printf("depth %d: %d frames in %.1f s: %.1f frames/s\n", depth, *frames, seconds, rate);
    // The camera sends one frame per 0.1 s; restarts and the emulated
    // machine's pace leave some out.
    EXPECT_GT(rate, 5);
    EXPECT_LT(rate, 12);
  }
}

TEST(CameraUvc, MjpegAndCapsend) {
  const std::string& node = Camera::node();
  ASSERT_FALSE(node.empty()) << "the camera did not start";
  {
    CameraView s(24, {kCapview, "--adapt=MJPG", node});
    ASSERT_TRUE(s.window_up()) << s.viewer().output();
    EXPECT_TRUE(
        s.says("Adapted: 640x480 \"MJPG\" by streaming, 4 buffers at 1/10 s, decoded and "
               "scaled into 176x144 \"BGR4\" images in shared memory\n"))
        << s.viewer().output();
    EXPECT_EQ(s.shows(176, 144), "");
    ASSERT_TRUE(s.zoom(5, 9));
    EXPECT_EQ(s.shows(640, 480), "");
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.viewer().output().find("Skipped"), std::string::npos) << s.viewer().output();
  }
  {
    CameraView s(16, {kCapsend, "-D", node, "--adapt"});
    ASSERT_TRUE(s.window_up()) << s.viewer().output();
    EXPECT_TRUE(s.says("Adapted: 176x144 \"YUYV\" by streaming")) << s.viewer().output();
    EXPECT_EQ(s.shows(176, 144), "");
    ASSERT_TRUE(s.zoom(6, 8));  // 1024x768: scaled from the camera's largest
    EXPECT_EQ(s.shows(1024, 768), "");
    EXPECT_EQ(s.quit(), 0);
    EXPECT_TRUE(captured_frames(s.viewer().output())) << s.viewer().output();
  }
}

TEST(CameraUvc, SharedMemoryAndThePlainFallbackShowTheSamePicture) {
  const std::string& node = Camera::node();
  ASSERT_FALSE(node.empty()) << "the camera did not start";
  for (int depth : {16, 24}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    std::vector<unsigned long> bars[2];
    for (int plain = 0; plain < 2; ++plain) {
      CameraView s(
          depth, {kCapview, "--adapt", node},
          plain ? std::vector<std::string>{"-extension", "MIT-SHM"} : std::vector<std::string>{});
      ASSERT_TRUE(s.window_up()) << s.viewer().output();
      EXPECT_TRUE(s.says(plain ? " images in plain memory\n" : " images in shared memory\n"))
          << s.viewer().output();
      EXPECT_EQ(s.shows(176, 144), "");
      EXPECT_EQ(maps_shared_segment(s.viewer().pid()), !plain);
      // The counter changes from frame to frame; the bars do not.
      bars[plain] = s.bar_pixels(176, 144);
      EXPECT_EQ(s.quit(), 0);
    }
    ASSERT_FALSE(bars[0].empty());
    EXPECT_TRUE(bars[0] == bars[1]);
  }
}

// Last: the camera does not come back.
TEST(CameraUvc, VanishingMidStreamLeavesTheWindowAndQuitWorks) {
  const std::string& node = Camera::node();
  ASSERT_FALSE(node.empty()) << "the camera did not start";
  CameraView s(24, {kCapview, "--adapt", node});
  ASSERT_TRUE(s.window_up()) << s.viewer().output();
  EXPECT_EQ(s.shows(176, 144), "");
  ASSERT_TRUE(Camera::stop());
  const std::string gone = "The device " + node + " is gone (";
  ASSERT_TRUE(s.says(gone)) << s.viewer().output();
  EXPECT_TRUE(s.viewer().alive());
  EXPECT_EQ(s.shows(176, 144), "") << "the last picture stays";
  EXPECT_EQ(s.quit(), 0);
  const std::string out = s.viewer().output();
  EXPECT_EQ(out.find(gone), out.rfind(gone)) << "said once: " << out;
  const auto frames = captured_frames(out);
  ASSERT_TRUE(frames) << out;
  EXPECT_GT(*frames, 0);
  std::printf("%s", out.substr(out.find("Capturing")).c_str());
}

}  // namespace

// The camera at 1280x720 over a full-speed link (vmrun --uvc=full; the
// camera_uvc_hd test): the Zoom menu's entry after the fixed sizes shows its
// MJPEG picture, asked at the camera's 30 frames/s, and capsend sends every
// frame that it captures as the camera made it (in datagrams: the camera's
// restart markers keep RTP's JPEG format from carrying them as they are),
// whether or not the window shows each one.
TEST(CameraHd, MjpegShownAndSentAtTheCamerasRate) {
  const std::string& node = Camera::node();
  ASSERT_FALSE(node.empty()) << "the camera did not start";
  CameraView s(24,
               {kCapsend, "-D", node, "--adapt=MJPG", "-x", "24", "-C", "JPEG", "-v",
                "--wire=datagram", "--send", "--to", "127.0.0.1"},
               {}, 1600);
  ASSERT_TRUE(s.window_up()) << s.viewer().output();
  ASSERT_TRUE(s.zoom(7, 8));  // 1280, the camera's own
  EXPECT_EQ(s.shows(1280, 720), "");
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_EQ(s.quit(), 0);
  const std::string& out = s.viewer().output();
  EXPECT_EQ(out.find("compressed again"), std::string::npos) << out;

  // The frames sent at 1280x720 and the moments the device had them ready.
  std::vector<double> ready;
  for (std::size_t at = out.find(", 1280x720, "); at != std::string::npos;
       at = out.find(", 1280x720, ", at + 1)) {
    const std::size_t t = out.find("ready at ", at);
    if (t != std::string::npos) ready.push_back(std::stod(out.substr(t + 9)));
  }
  ASSERT_GE(ready.size(), 60u) << out;
  // From the second on (the first frames come as the stream starts).
  const std::size_t first = 30;
  const double rate = static_cast<double>(ready.size() - 1 - first) / (ready.back() - ready[first]);
  const auto captured = captured_frames(out);
  std::size_t sent = 0;
  for (std::size_t at = out.find("capsend: frame "); at != std::string::npos;
       at = out.find("capsend: frame ", at + 1))
    ++sent;
  std::printf(
      "[ measured ] 1280x720 MJPEG: %zu frames sent, %.1f frames/s; %zu of %d captured "
      "sent in all\n",
      ready.size(), rate, sent, captured.value_or(-1));
  ASSERT_TRUE(captured) << out;
  EXPECT_EQ(sent, static_cast<std::size_t>(*captured)) << "every captured frame is sent";
  // Faster than the fixed sizes' 10 frames/s. The emulated machine's one CPU
  // (the USB controller's emulation, the camera's daemon, capsend decoding
  // 1280x720 frames, the X server) does not keep up with the camera's 30:
  // 17 frames/s measured.
  EXPECT_GT(rate, 12);
  EXPECT_LT(rate, 33);
}
