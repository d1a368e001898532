// capview on a capture device faked at the ioctl level (fakev4l2.cpp,
// preloaded into the real binary): the report and start-up without a display,
// the window under Xvfb driven with xdotool and read back by screenshots.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "harness.h"

using namespace cvtest;

namespace {

const std::string kCapview = CAPVIEW_BIN;
const std::string kFakeDevice = "/dev/fakevideo0";

// A scratch file removed at the end of the test.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/cvtest-log-XXXXXX";
    close(mkstemp(name));
    path_ = name;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

Env fake_env(const std::string& faults, const std::string& log = "") {
  Env env{{"LD_PRELOAD", FAKEV4L2_LIB},
          {"FAKEV4L2", faults},
          {"FAKEV4L2_PATH", kFakeDevice},
          // the double is preloaded ahead of the sanitizer runtime
          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  if (!log.empty()) env["FAKEV4L2_LOG"] = log;
  return env;
}

const std::string kAdaptHint =
    "Try --adapt: it captures by streaming and converts the device's own formats for the "
    "display.\n";

const std::string kReportHead =
    "Device node:  /dev/fakevideo0\n"
    "Device:       Fake capture card\n";

TEST(CapviewReport, FullReportComesBeforeRefusingADeviceWithoutRead) {
  const RunResult r = run({kCapview, kFakeDevice}, fake_env("no_read"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kReportHead +
                       "Capabilities: streaming capture; select() call; tuner;\n"
                       "Video inputs on this device:\n"
                       "  0: \"Composite\" is an analog input, has audio\n"
                       "  1: \"Television\" is aTV tuner, no audio\n"
                       "  2: \"S-Video\" is an analog input, no audio\n"
                       "Video standards supported:  STD-0, STD-1, STD-2, STD-3, STD-4, STD-5, "
                       "STD-6, STD-7, STD-8, STD-9, STD-10, STD-11\n"
                       "Video capture image formats supported:\n"
                       "  0: RGB555  (uncompressed)\n"
                       "  1: RGB565  (uncompressed)\n"
                       "  2: BGR24  (uncompressed)\n"
                       "  3: 32-bit BGRX 8-8-8-8  (uncompressed)\n"
                       "  4: Motion-JPEG  (compressed)\n"
                       "Controls supported:\n"
                       "  Label        type    Minimum  Maximum    Step  Default Category\n"
                       "  Brightness   (int)      -128      127       1        0  User Controls\n"
                       "  Contrast     (bool)        0        1       1        1  User Controls\n"
                       "  Saturation   (menu)        0        3       1        2  User Controls\n"
                       "Device does not support the read() call.\n" +
                       kAdaptHint);
}

TEST(CapviewReport, FullFieldsPrintToTheirWidthAndListsEndAtTheFirstFailure) {
  const std::string a32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF";
  const RunResult r = run({kCapview, kFakeDevice}, fake_env("no_read,long_names,enum_fail1"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Device node:  /dev/fakevideo0\n"
            "Device:       " +
                a32 + "\n" +
                "Capabilities: streaming capture; select() call; tuner;\n"
                "Video inputs on this device:\n"
                "  0: \"" +
                a32 + "\" is an analog input, has audio\n" +
                "Video standards supported:  " + a32.substr(0, 24) + "\n" +
                "Video capture image formats supported:\n"
                "  0: " +
                a32 + "  (uncompressed)\n" +
                "Controls supported:\n"
                "  Label        type    Minimum  Maximum    Step  Default Category\n"
                "  " +
                a32 + " (int)      -128      127       1        0  User Controls\n" +
                "  Contrast     (bool)        0        1       1        1  User Controls\n"
                "  Saturation   (menu)        0        3       1        2  User Controls\n"
                "Device does not support the read() call.\n" +
                kAdaptHint);
}

TEST(CapviewReport, NodeThatDoesNotCaptureEndsAfterItsCapabilities) {
  const RunResult r = run({kCapview, kFakeDevice}, fake_env("not_capture"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kReportHead +
                       "Capabilities: capture via read(); streaming capture;\n"
                       "Not a capture device.\n");
}

TEST(CapviewArguments, DevicePathAndRefusals) {
  const std::string long63 = "/tmp/" + std::string(58, 'v');
  const std::string long64 = long63 + "w";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{}, "No video device \"/dev/video0\"\n"},
      {{"-b"}, "No video device \"/dev/video0\"\n"},
      {{"/dev/video1", "/dev/video2"}, "No video device \"/dev/video2\"\n"},
      {{"/dev/video1", "-b"}, "No video device \"/dev/video1\"\n"},
      {{long63}, "No video device \"" + long63 + "\"\n"},
      {{long64}, "Device name too long (at most 63 characters): \"" + long64 + "\"\n"},
      {{"/dev/null"}, "QUERYCAP returned error 25\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kCapview};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run(argv);
    EXPECT_EQ(r.status, 1) << c.out;
    EXPECT_EQ(r.out, c.out);
  }
}

// --- the window under Xvfb -------------------------------------------------

struct ZoomSize {
  int w, h;
};
constexpr ZoomSize kZoom[] = {{160, 120}, {176, 144}, {192, 144}, {320, 240},
                              {384, 288}, {640, 480}, {768, 576}, {1024, 768}};
constexpr int kStandards = 12;

// capview on the fake device under a fresh Xvfb.
class ViewerSession {
 public:
  ViewerSession(int depth, const std::string& faults)
      : x_(depth), capview_({kCapview, kFakeDevice}, with_display(fake_env(faults, log_.path()))) {}

  bool window_up() {
    return x_.ok() &&
           wait_until([&] { return !capview_.alive() || find_viewer(x_.display()); }, 60) &&
           capview_.alive();
  }
  bool shows(int w, int h) {
    return wait_until([&] { return shows_fake_bars(x_.display(), w, h); }, 30);
  }
  bool zoom(int index) {
    auto v = find_viewer(x_.display());
    return v && choose_menu_entry(x_.display(), x_.name(), v->buttons[1], index, 8);
  }
  bool standard(int index) {
    auto v = find_viewer(x_.display());
    return v && choose_menu_entry(x_.display(), x_.name(), v->buttons[0], index, kStandards);
  }
  int quit() {
    auto v = find_viewer(x_.display());
    if (!v || !click(x_.name(), v->buttons[2])) return -3;
    return capview_.wait(30);
  }
  bool output_has(const std::string& text) {
    return wait_until([&] { return capview_.output().find(text) != std::string::npos; }, 30);
  }
  Child& capview() { return capview_; }
  std::string log() const { return log_.text(); }
  Display* display() const { return x_.display(); }

 private:
  Env with_display(Env env) {
    env["DISPLAY"] = x_.name();
    return env;
  }
  TempFile log_;
  Xvfb x_;
  Child capview_;
};

struct DepthCase {
  int depth;
  const char* capturing;
};

class CapviewWindow : public testing::TestWithParam<DepthCase> {};

TEST_P(CapviewWindow, ZoomStandardsAndQuit) {
  ViewerSession s(GetParam().depth, "");
  ASSERT_TRUE(s.window_up()) << s.capview().output();
  EXPECT_TRUE(s.output_has(GetParam().capturing)) << s.capview().output();
  EXPECT_TRUE(s.shows(176, 144)) << "start-up picture";

  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(s.zoom(i));
    EXPECT_TRUE(s.shows(kZoom[i].w, kZoom[i].h)) << kZoom[i].w << " x " << kZoom[i].h;
  }

  // The last standards lie beyond the first ten; each choice restarts capture.
  ASSERT_TRUE(s.standard(kStandards - 1));
  EXPECT_TRUE(wait_until([&] { return s.log().find("S_STD 2048\n") != std::string::npos; }, 30));
  ASSERT_TRUE(s.standard(0));
  EXPECT_TRUE(wait_until([&] { return s.log().find("S_STD 1\n") != std::string::npos; }, 30));
  EXPECT_TRUE(s.shows(1024, 768)) << "after the standard switch";

  EXPECT_EQ(s.quit(), 0);
  const auto frames = captured_frames(s.capview().output());
  ASSERT_TRUE(frames) << s.capview().output();
  EXPECT_GT(*frames, 0);
  EXPECT_NE(s.log().find("frames " + std::to_string(*frames) + "\n"), std::string::npos) << s.log();
}

INSTANTIATE_TEST_SUITE_P(
    Depths, CapviewWindow,
    testing::Values(
        DepthCase{15, "Capturing 176x144x16 \"RGBO\" images\nImages are 50688 bytes each\n"},
        DepthCase{16, "Capturing 176x144x16 \"RGBP\" images\nImages are 50688 bytes each\n"},
        DepthCase{24, "Capturing 176x144x32 \"BGR4\" images\nImages are 101376 bytes each\n"}),
    [](const auto& info) { return "Depth" + std::to_string(info.param.depth); });

TEST(CapviewFaults, RefusedRestartPausesThePictureUntilALaterChoiceSucceeds) {
  ViewerSession s(16, "fail_big,sparm_fail");
  ASSERT_TRUE(s.window_up()) << s.capview().output();
  EXPECT_TRUE(s.output_has("S_PARM returned error 22\n"));
  EXPECT_TRUE(s.shows(176, 144));

  ASSERT_TRUE(s.zoom(5));  // 640 x 480: refused by the driver
  EXPECT_TRUE(s.output_has("S_FMT returned error 16\n"));
  EXPECT_TRUE(s.capview().alive());

  ASSERT_TRUE(s.zoom(3));
  EXPECT_TRUE(s.shows(320, 240)) << "picture back after a successful choice";
  EXPECT_EQ(s.quit(), 0);
  EXPECT_TRUE(captured_frames(s.capview().output()));
}

TEST(CapviewFaults, PaddedRowsShowStraight) {
  for (int depth : {16, 24}) {
    ViewerSession s(depth, "pad");
    ASSERT_TRUE(s.window_up()) << s.capview().output();
    EXPECT_TRUE(s.shows(176, 144)) << "depth " << depth;
    ASSERT_TRUE(s.zoom(3));
    EXPECT_TRUE(s.shows(320, 240)) << "depth " << depth;
    EXPECT_EQ(s.quit(), 0);
  }
}

TEST(CapviewFaults, StartRefusesABufferThatDoesNotMatchTheImage) {
  struct Case {
    int depth;
    const char* faults;
    std::string message;
  };
  const Case cases[] = {
      {24, "other_fmt", "S_FMT granted \"RGBP\" instead of \"BGR4\"; not capturing\n" + kAdaptHint},
      {16, "short_image",
       "Images of 144 lines of 352 bytes need more than the driver's 50336 bytes; "
       "not capturing\n"},
      {8, "",
       "Unrecognized display depth. You may get an X Windows error.\n"
       "Capture format \"RGBP\" has 16 bits per pixel, the display's images 8; not capturing\n"},
  };
  for (const Case& c : cases) {
    ViewerSession s(c.depth, c.faults);
    EXPECT_EQ(s.capview().wait(60), 1) << c.faults;
    const std::string out = s.capview().output();
    EXPECT_NE(out.find("Controls supported:\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with(c.message)) << out;
  }
}

}  // namespace
