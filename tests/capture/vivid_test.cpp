// capview against the kernel's virtual capture driver (vivid), run inside the
// test VM: the report compared with what v4l2-ctl says of the same device,
// the picture on the screen compared with the frames the driver delivers at
// three capture sizes, a standard switch, and the frame rate; with --adapt,
// frames streamed straight into shared images, and the paths taken where the
// driver or the X server refuses that.
//
// The VM has two vivid devices alike but for their memory: /dev/video0 takes
// user pointers (streaming into this process's memory), /dev/video1 does not.
#include <gtest/gtest.h>

#include <linux/videodev2.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.h"

using namespace cvtest;

namespace {

const std::string kCapview = CAPVIEW_BIN;
const std::string kDevice = "/dev/video0";
const std::string kNoUserPointers = "/dev/video1";
const Env kAsan{{"ASAN_OPTIONS", "detect_leaks=0"}};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  const auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The value after "Key  :" on a v4l2-ctl line, or "" if the key differs.
std::string value_of(const std::string& line, const std::string& key) {
  const auto colon = line.find(':');
  if (colon == std::string::npos || trim(line.substr(0, colon)) != key) return "";
  return trim(line.substr(colon + 1));
}

std::string v4l2ctl(const std::string& args) {
  return run({"/bin/sh", "-c", "v4l2-ctl -d " + kDevice + " " + args + " 2>/dev/null"}).out;
}

// The IDs of the device's standards, in the driver's order.
std::vector<std::string> standard_ids() {
  std::vector<std::string> ids;
  for (const auto& l : lines(v4l2ctl("--list-standards")))
    if (auto id = value_of(l, "ID"); !id.empty()) ids.push_back(id);
  return ids;
}

// The report as v4l2-ctl describes the device (input 0 selected).
std::string expected_report() {
  std::string r = "Device node:  " + kDevice + "\n";
  const auto info = lines(v4l2ctl("--info"));
  std::string caps;
  bool in_device_caps = false;
  for (const auto& l : info) {
    if (auto v = value_of(l, "Card type"); !v.empty()) r += "Device:       " + v + "\n";
    if (l.find("Device Caps") != std::string::npos) {
      in_device_caps = true;
      continue;
    }
    if (in_device_caps && l.rfind("\t\t", 0) != 0) in_device_caps = false;
    if (in_device_caps) caps += "[" + trim(l) + "]";
  }
  auto has = [&](const char* w) {
    return caps.find(std::string("[") + w + "]") != std::string::npos;
  };
  r += "Capabilities:";
  if (has("Read/Write")) r += " capture via read();";
  if (has("Streaming")) r += " streaming capture;";
  if (has("Video Overlay")) r += " automatic preview;";
  if (has("Video Capture")) r += " select() call;";
  if (has("Tuner")) r += " tuner;";
  r += "\nVideo inputs on this device:\n";

  std::string index, name, type;
  for (const auto& l : lines(v4l2ctl("--list-inputs"))) {
    if (auto v = value_of(l, "Input"); !v.empty()) index = v;
    if (auto v = value_of(l, "Name"); !v.empty()) name = v;
    if (auto v = value_of(l, "Type"); !v.empty()) type = v;
    if (auto v = value_of(l, "Audioset"); !v.empty()) {
      const bool audio = std::stoul(v, nullptr, 16) != 0;
      r += "  " + index + ": \"" + name + "\" is a" +
           (type.find("(Tuner)") != std::string::npos ? "TV tuner" : "n analog input") + ", " +
           (audio ? "has" : "no") + " audio\n";
    }
  }

  r += "Video standards supported:";
  bool first = true;
  for (const auto& l : lines(v4l2ctl("--list-standards"))) {
    if (auto v = value_of(l, "Name"); !v.empty()) {
      r += (first ? "  " : ", ") + v;
      first = false;
    }
  }
  r += "\nVideo capture image formats supported:\n";
  for (const auto& l : lines(v4l2ctl("--list-formats"))) {
    const auto open = l.find(" (");
    if (l.find("]: '") == std::string::npos || open == std::string::npos) continue;
    const std::string idx = trim(l.substr(l.find('[') + 1, l.find(']') - l.find('[') - 1));
    std::string desc = l.substr(open + 2, l.rfind(')') - open - 2);
    desc = desc.substr(0, desc.find(", csc-"));  // v4l2-ctl's flag words
    const bool compressed = desc.ends_with(", compressed");
    if (compressed) desc.resize(desc.size() - std::strlen(", compressed"));
    r += "  " + idx + ": " + desc + "  (" + (compressed ? "compressed" : "uncompressed") + ")\n";
  }
  r += "Controls supported:\n  Label        type    Minimum  Maximum    Step  Default Category\n";
  std::string category;
  for (const auto& l : lines(v4l2ctl("-l"))) {
    if (!l.empty() && l.find(" 0x") == std::string::npos) category = trim(l);
    for (const char* id : {"0x00980900", "0x00980901", "0x00980902", "0x00980903"}) {
      if (l.find(id) == std::string::npos) continue;
      std::string label = trim(l.substr(0, l.find(" 0x")));
      const std::string t = l.substr(l.find('(') + 1, l.find(')') - l.find('(') - 1);
      int mn = 0, mx = 0, st = 0, df = 0;
      std::sscanf(l.c_str() + l.find("min="), "min=%d max=%d step=%d default=%d", &mn, &mx, &st,
                  &df);
      char row[200];
      std::snprintf(row, sizeof row, "  %-12s %-6s %8d %8d %7d %8d  %s\n", label.c_str(),
                    t == "bool"   ? "(bool)"
                    : t == "menu" ? "(menu)"
                                  : "(int)",
                    mn, mx, st, df, category.c_str());
      r += row;
    }
  }
  return r;
}

// The report capview prints, its control labels in v4l2-ctl's spelling.
std::string printed_report(const std::string& out) {
  std::string r;
  bool controls = false;
  for (const auto& l : lines(out)) {
    if (l.rfind("Error:", 0) == 0 || l.rfind("Capturing", 0) == 0) break;
    std::string line = l;
    if (controls && l.rfind("  Label", 0) != 0) {
      // "  Brightness   (int) ..." -> "  brightness   (int) ...", spaces in a
      // label as underscores
      const auto type = line.find(" (");
      for (size_t i = 2; i < type; ++i) {
        line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        if (line[i] == ' ' && line[i + 1] != ' ' && line[i + 1] != '(') line[i] = '_';
      }
    }
    if (l == "Controls supported:") controls = true;
    r += line + "\n";
  }
  return r;
}

// A frame of `w` x `h` in `code` straight from the driver by read().
struct Frame {
  uint32_t width = 0, height = 0, bpl = 0;
  std::vector<unsigned char> data;
};
Frame grab(uint32_t w, uint32_t h, uint32_t code, const std::string& device = kDevice) {
  Frame f;
  const int fd = open(device.c_str(), O_RDONLY);
  if (fd < 0) return f;
  int input = 0;
  ioctl(fd, VIDIOC_S_INPUT, &input);
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ioctl(fd, VIDIOC_G_FMT, &fmt);
  fmt.fmt.pix.width = w;
  fmt.fmt.pix.height = h;
  fmt.fmt.pix.pixelformat = code;
  fmt.fmt.pix.bytesperline = 0;
  if (ioctl(fd, VIDIOC_S_FMT, &fmt) == 0) {
    f.width = fmt.fmt.pix.width;
    f.height = fmt.fmt.pix.height;
    f.bpl = fmt.fmt.pix.bytesperline;
    f.data.resize(fmt.fmt.pix.sizeimage);
    // The first frame after a format change is read twice to be sure it is whole.
    for (int i = 0; i < 2; ++i)
      if (read(fd, f.data.data(), f.data.size()) != static_cast<ssize_t>(f.data.size()))
        f.data.clear();
  }
  close(fd);
  return f;
}

// Pixels of the picture area that differ from the frame (16 or 32 bits per pixel).
long differences(Display* d, const Rect& port, const Frame& f, int bytes) {
  if (f.data.empty() || port.w < static_cast<int>(f.width) || port.h < static_cast<int>(f.height))
    return -1;
  Shot shot(d, {port.x, port.y, static_cast<int>(f.width), static_cast<int>(f.height)});
  long diff = 0;
  // Row 0 is left out: vivid writes a changing pattern into the start of the
  // first line of every frame.
  for (uint32_t y = 1; y < f.height; ++y)
    for (uint32_t x = 0; x < f.width; ++x) {
      const unsigned char* p = &f.data[y * f.bpl + x * bytes];
      const unsigned long want = bytes == 2 ? (p[0] | p[1] << 8) : (p[0] | p[1] << 8 | p[2] << 16);
      if ((shot.raw(static_cast<int>(x), static_cast<int>(y)) & 0xffffff) != want) ++diff;
    }
  return diff;
}

// Keeps the screen and the driver's frame of a failed comparison in the
// working folder (shared with the host) as PPM pictures.
void save_pair(Display* d, const Frame& f, int bytes, int depth) {
  auto v = find_viewer(d);
  if (!v || f.data.empty()) return;
  const std::string stem = "depth" + std::to_string(depth) + "_" + std::to_string(f.width) + "x" +
                           std::to_string(f.height);
  Shot shot(d, {v->port.x, v->port.y, static_cast<int>(f.width), static_cast<int>(f.height)});
  FILE* s = std::fopen((stem + "_screen.ppm").c_str(), "wb");
  FILE* g = std::fopen((stem + "_frame.ppm").c_str(), "wb");
  if (!s || !g) return;
  std::fprintf(s, "P6 %u %u 255\n", f.width, f.height);
  std::fprintf(g, "P6 %u %u 255\n", f.width, f.height);
  for (uint32_t y = 0; y < f.height; ++y)
    for (uint32_t x = 0; x < f.width; ++x) {
      const Rgb c = shot.at(static_cast<int>(x), static_cast<int>(y));
      std::fputc(c.r, s), std::fputc(c.g, s), std::fputc(c.b, s);
      const unsigned char* p = &f.data[y * f.bpl + x * bytes];
      if (bytes == 2) {
        const unsigned v16 = p[0] | p[1] << 8;
        std::fputc((v16 >> 11) << 3, g), std::fputc(((v16 >> 5) & 63) << 2, g),
            std::fputc((v16 & 31) << 3, g);
      } else {
        std::fputc(p[2], g), std::fputc(p[1], g), std::fputc(p[0], g);
      }
    }
  std::fclose(s);
  std::fclose(g);
}

// Presses Quit and prints the frame count and rate since `started` after
// `what`; the count, or nothing when capview did not end through Quit with it.
std::optional<int> quit_and_count(const Xvfb& x, Child& capview,
                                  std::chrono::steady_clock::time_point started,
                                  const std::string& what) {
  const auto v = find_viewer(x.display());
  if (!v || !click(x.name(), v->buttons[2]) || capview.wait(120) != 0) return std::nullopt;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto n = captured_frames(capview.output());
  if (n)
    std::printf("%s: %d frames in %.1f s: %.1f frames/s\n", what.c_str(), *n, seconds,
                *n / seconds);
  return n;
}

TEST(CapviewVivid, ReportMatchesV4l2Ctl) {
  // Without a display capview prints its report, sets up capture and stops
  // at the toolkit's start.
  const RunResult r = run({kCapview, kDevice}, kAsan, 300);
  EXPECT_EQ(r.status, 1);
  const std::string want = expected_report();
  EXPECT_EQ(printed_report(r.out), want);
  std::printf("%s", r.out.c_str());
}

struct Size {
  uint32_t w, h;
  int zoom;  // Zoom entry, -1 for the start-up size
};

TEST(CapviewVivid, PictureEqualsTheDriversFrames) {
  for (int depth : {16, 24}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const uint32_t code = depth == 16 ? V4L2_PIX_FMT_RGB565 : V4L2_PIX_FMT_BGR32;
    const int bytes = depth == 16 ? 2 : 4;
    // A still picture: no text overlay.
    run({"v4l2-ctl", "-d", kDevice, "-c", "osd_text_mode=2"});
    std::vector<Size> sizes{{176, 144, -1}, {320, 240, 3}, {640, 480, 5}};
    if (depth == 24) sizes.resize(1);
    std::vector<Frame> frames;
    for (const Size& s : sizes) frames.push_back(grab(s.w, s.h, code));

    Xvfb x(depth, 800, 600);
    ASSERT_TRUE(x.ok());
    Env env = kAsan;
    env["DISPLAY"] = x.name();
    Child capview({kCapview, kDevice}, env);
    ASSERT_TRUE(wait_until([&] { return !capview.alive() || find_viewer(x.display()); }, 300))
        << capview.output();
    const auto started = std::chrono::steady_clock::now();

    for (size_t i = 0; i < sizes.size(); ++i) {
      const Frame& f = frames[i];
      std::printf("depth %d: %ux%u asked, %ux%u granted\n", depth, sizes[i].w, sizes[i].h, f.width,
                  f.height);
      if (sizes[i].zoom >= 0) {
        auto v = find_viewer(x.display());
        ASSERT_TRUE(v);
        ASSERT_TRUE(choose_menu_entry(x.display(), x.name(), v->buttons[1], sizes[i].zoom, 8));
      }
      long diff = -1;
      const bool same = wait_until(
          [&] {
            auto v = find_viewer(x.display());
            diff = v ? differences(x.display(), v->port, f, bytes) : -1;
            return diff == 0;
          },
          30);
      EXPECT_TRUE(same) << f.width << "x" << f.height << ": " << diff << " pixels differ";
      if (!same) save_pair(x.display(), f, bytes, depth);
    }

    // Choose the last standard (beyond the first ten where there are more).
    std::vector<std::string> names;
    for (const auto& l : lines(v4l2ctl("--list-standards")))
      if (auto n = value_of(l, "Name"); !n.empty()) names.push_back(n);
    if (depth == 16 && !names.empty()) {
      auto v = find_viewer(x.display());
      ASSERT_TRUE(v);
      ASSERT_TRUE(choose_menu_entry(x.display(), x.name(), v->buttons[0],
                                    static_cast<int>(names.size()) - 1,
                                    static_cast<int>(names.size())));
    }

    // A few seconds of running for the frame rate.
    if (depth == 16) std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto n = quit_and_count(x, capview, started, "depth " + std::to_string(depth));
    ASSERT_TRUE(n) << capview.output();
    EXPECT_GT(*n, 0);
    std::printf("%s", capview.output().c_str());
    if (depth == 16 && !names.empty()) {
      const std::string now = v4l2ctl("--get-standard");
      EXPECT_NE(now.find(names.back()), std::string::npos) << now;
      std::printf("%s", now.c_str());
    }
    std::printf("%s", v4l2ctl("--get-parm").c_str());
  }
}

// The driver's frame `f` (16 or 32 bits per pixel) scaled to the picture
// area's w x h, compared at the middles of an 8 x 6 grid of cells: the number
// of points further than `tolerance` from the frame in some colour.
int grid_misses(Display* d, const Rect& port, int w, int h, const Frame& f, int bytes,
                int tolerance) {
  if (f.data.empty()) return -1;
  Shot shot(d, {port.x, port.y, w, h});
  if (!shot.ok()) return -1;
  int misses = 0;
  for (int gy = 0; gy < 6; ++gy)
    for (int gx = 0; gx < 8; ++gx) {
      const int x = (2 * gx + 1) * w / 16, y = (2 * gy + 1) * h / 12;
      const uint32_t fx = static_cast<uint32_t>(x) * f.width / w;
      const uint32_t fy = static_cast<uint32_t>(y) * f.height / h;
      const unsigned char* p = &f.data[fy * f.bpl + fx * bytes];
      Rgb want{};
      if (bytes == 2) {
        const unsigned v = p[0] | p[1] << 8;
        want = {static_cast<int>((v >> 11) * 255 / 31),
                static_cast<int>(((v >> 5) & 63) * 255 / 63),
                static_cast<int>((v & 31) * 255 / 31)};
      } else {
        want = {p[2], p[1], p[0]};
      }
      if (!near(shot.at(x, y), want, tolerance)) ++misses;
    }
  return misses;
}

bool webcam_input() {
  for (const auto& l : lines(v4l2ctl("--list-inputs")))
    if (auto v = value_of(l, "Name"); !v.empty()) return v.rfind("Webcam", 0) == 0;
  return false;
}

TEST(CapviewVivid, AdaptKeepsTheReadPathOrConvertsAndScales) {
  for (const std::string& device : {kDevice, kNoUserPointers})
    run({"v4l2-ctl", "-d", device, "-c", "osd_text_mode=2"});
  const bool webcam = webcam_input();
  for (int depth : {16, 24}) {
    const uint32_t code = depth == 16 ? V4L2_PIX_FMT_RGB565 : V4L2_PIX_FMT_BGR32;
    const std::string layout = depth == 16 ? "\"RGBP\"" : "\"BGR4\"";
    const int bytes = depth == 16 ? 2 : 4;
    struct Case {
      std::string option;
      std::string how;    // the report line up to the interval
      std::string shown;  // the rest, after the interval
      Frame frame;        // what the driver gives in the display's layout
      bool exact;         // straight from the driver: equal
      std::string device = kDevice;
      std::vector<std::string> server;  // further Xvfb options
    };
    std::vector<Case> cases;
    if (webcam) {
      // Listed sizes: 176 x 144 is taken at 320 x 180 and scaled.
      cases.push_back({"--adapt",
                       "Adapted: 320x180 " + layout + " by streaming, 4 buffers at ",
                       "scaled into 176x144 " + layout,
                       grab(320, 180, code),
                       false,
                       kDevice,
                       {}});
    } else {
      // Where the frames cannot be streamed into shared images (a driver
      // without user pointers, a server without MIT-SHM), read() into the image.
      const std::string read =
          "Adapted: 176x144 " + layout + " by read() straight into the X images";
      cases.push_back({"--adapt",
                       read + " in shared memory",
                       "",
                       grab(176, 144, code, kNoUserPointers),
                       true,
                       kNoUserPointers,
                       {}});
      cases.push_back({"--adapt",
                       read + " in plain memory",
                       "",
                       grab(176, 144, code),
                       true,
                       kDevice,
                       {"-extension", "MIT-SHM"}});
      cases.push_back({"--adapt=YUYV",
                       "Adapted: 176x144 \"YUYV\" by streaming, 4 buffers at ",
                       "converted into 176x144 " + layout,
                       grab(176, 144, code),
                       false,
                       kDevice,
                       {}});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE("depth " + std::to_string(depth) + " " + c.option + " " + c.device);
      Xvfb x(depth, 800, 600, c.server);
      ASSERT_TRUE(x.ok());
      Env env = kAsan;
      env["DISPLAY"] = x.name();
      Child capview({kCapview, c.option, c.device}, env);
      ASSERT_TRUE(wait_until([&] { return !capview.alive() || find_viewer(x.display()); }, 300))
          << capview.output();
      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(capview.alive()) << capview.output();
      ASSERT_TRUE(wait_until(
          [&] { return capview.output().find(c.how) != std::string::npos || !capview.alive(); },
          60));
      const std::string out = capview.output();
      const auto at = out.find(c.how);
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_NE(out.find(c.shown, at), std::string::npos) << out;
      bool same = false;
      long diff = -1;
      same = wait_until(
          [&] {
            auto v = find_viewer(x.display());
            if (!v) return false;
            if (c.exact) return (diff = differences(x.display(), v->port, c.frame, bytes)) == 0;
            return (diff = grid_misses(x.display(), v->port, 176, 144, c.frame, bytes, 16)) == 0;
          },
          60);
      EXPECT_TRUE(same) << diff << " points differ";
      if (!same) save_pair(x.display(), c.frame, bytes, depth);
      EXPECT_EQ(maps_shared_segment(capview.pid()), c.server.empty());
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_TRUE(
          quit_and_count(x, capview, started, "depth " + std::to_string(depth) + " " + c.option))
          << capview.output();
    }
  }
}

TEST(CapviewVivid, AdaptStreamsStraightIntoSharedImages) {
  if (webcam_input()) GTEST_SKIP() << "the webcam input lists no 176x144";
  run({"v4l2-ctl", "-d", kDevice, "-c", "osd_text_mode=2"});
  const auto ids = standard_ids();
  ASSERT_GE(ids.size(), 2u);
  for (int depth : {16, 24}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const uint32_t code = depth == 16 ? V4L2_PIX_FMT_RGB565 : V4L2_PIX_FMT_BGR32;
    const std::string layout = depth == 16 ? "\"RGBP\"" : "\"BGR4\"";
    const int bytes = depth == 16 ? 2 : 4;
    // The frames as read() gives them: at two sizes under the first
    // standard, and under the last one (another picture) after Zoom.
    run({"v4l2-ctl", "-d", kDevice, "-s", ids.back()});
    const Frame last_standard = grab(320, 240, code);
    run({"v4l2-ctl", "-d", kDevice, "-s", ids.front()});
    const Frame frames[] = {grab(176, 144, code), grab(320, 240, code)};
    ASSERT_NE(last_standard.data, frames[1].data) << "the standards give the same picture";

    Xvfb x(depth, 800, 600);
    ASSERT_TRUE(x.ok());
    Env env = kAsan;
    env["DISPLAY"] = x.name();
    Child capview({kCapview, "--adapt", kDevice}, env);
    ASSERT_TRUE(wait_until([&] { return !capview.alive() || find_viewer(x.display()); }, 300))
        << capview.output();
    const auto started = std::chrono::steady_clock::now();
    const std::string how = "Adapted: 176x144 " + layout + " by streaming, 4 buffers at ";
    ASSERT_TRUE(wait_until(
        [&] { return capview.output().find(how) != std::string::npos || !capview.alive(); }, 60));
    const std::string out = capview.output();
    ASSERT_NE(out.find(how), std::string::npos) << out;
    EXPECT_NE(out.find(" s, straight into the X images in shared memory\n", out.find(how)),
              std::string::npos)
        << out;
    EXPECT_TRUE(maps_shared_segment(capview.pid()));

    auto shows = [&](const Frame& f) {
      long diff = -1;
      const bool same = wait_until(
          [&] {
            auto v = find_viewer(x.display());
            return v && (diff = differences(x.display(), v->port, f, bytes)) == 0;
          },
          30);
      if (!same) save_pair(x.display(), f, bytes, depth);
      return testing::AssertionResult(same)
             << f.width << "x" << f.height << ": " << diff << " pixels differ";
    };
    EXPECT_TRUE(shows(frames[0]));
    auto v = find_viewer(x.display());
    ASSERT_TRUE(v);
    ASSERT_TRUE(choose_menu_entry(x.display(), x.name(), v->buttons[1], 3, 8));
    EXPECT_TRUE(shows(frames[1]));
    ASSERT_TRUE(choose_menu_entry(x.display(), x.name(), v->buttons[0],
                                  static_cast<int>(ids.size()) - 1, static_cast<int>(ids.size())));
    EXPECT_TRUE(shows(last_standard));

    const auto n = quit_and_count(x, capview, started, "depth " + std::to_string(depth));
    ASSERT_TRUE(n) << capview.output();
    EXPECT_GT(*n, 0);
  }
  run({"v4l2-ctl", "-d", kDevice, "-s", ids.front()});
}

}  // namespace
