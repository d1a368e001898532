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

// CAPVIEW_BIN is the path of the capview binary under test, given when the test is built.
const std::string kCapview = CAPVIEW_BIN;
// This must equal the FAKEV4L2_PATH passed in fake_env, because the double fakes only that one
// node.
const std::string kFakeDevice = "/dev/fakevideo0";

// A scratch file removed at the end of the test.
class TempFile {
 public:
  // mkstemp creates the file and fills in the XXXXXX. The descriptor is closed at once because
  // only the name is used: the double appends to the file by name.
  TempFile() {
    char name[] = "/tmp/cvtest-log-XXXXXX";
    close(mkstemp(name));
    path_ = name;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  // The whole file is read again on every call, so polling loops see lines appended since the last
  // read.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

// The faults string reaches the double as FAKEV4L2. The log variable is set only when a path is
// given, so without one the double writes no log.
Env fake_env(const std::string& faults, const std::string& log = "") {
  Env env{{"LD_PRELOAD", FAKEV4L2_LIB},
          {"FAKEV4L2", faults},
          {"FAKEV4L2_PATH", kFakeDevice},
          // the double is preloaded ahead of the sanitizer runtime
          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  if (!log.empty()) env["FAKEV4L2_LOG"] = log;
  return env;
}

// The hint ends the refusals of a device that cannot be captured the plain way, such as no read()
// or a different format granted.
const std::string kAdaptHint =
    "Try --adapt: it captures by streaming and converts the device's own formats for the "
    "display.\n";

const std::string kReportHead =
    "Device node:  /dev/fakevideo0\n"
    "Device:       Fake capture card\n";

// With no_read, the whole report (three inputs, twelve standards, five formats, three controls) is
// printed before the refusal, and the exit status is 1.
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

// long_names fills each name field with all 32 letters and no terminator. The report prints them
// at full width, except the standard name, which is cut to 24. enum_fail1 makes index 1 fail, so
// each enumerated list ends after index 0 even though index 2 would answer. All three controls
// still appear.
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

// An output-only node gets its capabilities line, then the refusal and status 1.
TEST(CapviewReport, NodeThatDoesNotCaptureEndsAfterItsCapabilities) {
  const RunResult r = run({kCapview, kFakeDevice}, fake_env("not_capture"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kReportHead +
                       "Capabilities: capture via read(); streaming capture;\n"
                       "Not a capture device.\n");
}

// These runs get no fake environment, so capview opens real paths. The expectations rely on no
// /dev/video0 to /dev/video4 being present. "/tmp/" plus 58 characters is 63 characters, which is
// accepted and then not found; one more character is refused before any open.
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
      {{"--adapt"}, "No video device \"/dev/video0\"\n"},
      {{"--adapt=MJPG", "/dev/video4"}, "No video device \"/dev/video4\"\n"},
      {{"--adapt=MJPEG"},
       "--adapt=MJPEG: a capture format is four characters, such as YUYV or MJPG\n"},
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
// These are the zoom menu's entries in menu order: zoom(i) picks kZoom[i], and there are eight of
// them.
constexpr ZoomSize kZoom[] = {{160, 120}, {176, 144}, {192, 144}, {320, 240},
                              {384, 288}, {640, 480}, {768, 576}, {1024, 768}};
// This is the length of the standards menu, equal to the twelve standards the double enumerates.
constexpr int kStandards = 12;

// capview on the fake device under a fresh Xvfb.
class ViewerSession {
 public:
  // Members are built in declaration order (log_, then x_, then capview_), so the log path and the
  // display name exist before capview starts.
  ViewerSession(int depth, const std::string& faults, const std::vector<std::string>& args = {},
                const std::vector<std::string>& server = {})
      : x_(depth, 1280, 1024, server),
        capview_(argv(args), with_display(fake_env(faults, log_.path()))) {}

  // This waits until the viewer window appears or capview exits, then also requires capview to be
  // alive, so an early exit counts as failure.
  bool window_up() {
    return x_.ok() &&
           wait_until([&] { return !capview_.alive() || find_viewer(x_.display()); }, 60) &&
           capview_.alive();
  }
  bool shows(int w, int h, int tolerance = 8) {
    return wait_until([&] { return shows_fake_bars(x_.display(), w, h, tolerance); }, 30);
  }
  // The picture area's top left w x h pixels as the server holds them.
  std::vector<unsigned long> pixels(int w, int h) {
    // On a missing window or a failed screenshot the result is empty, which the caller's size
    // check catches.
    std::vector<unsigned long> out;
    auto v = find_viewer(x_.display());
    if (!v) return out;
    Shot shot(x_.display(), {v->port.x, v->port.y, w, h});
    if (!shot.ok()) return out;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) out.push_back(shot.raw(x, y));
    return out;
  }
  bool zoom(int index) {
    auto v = find_viewer(x_.display());
    // buttons[1] is the zoom menu with its eight entries.
    return v && choose_menu_entry(x_.display(), x_.name(), v->buttons[1], index, 8);
  }
  bool standard(int index) {
    auto v = find_viewer(x_.display());
    // buttons[0] is the standards menu.
    return v && choose_menu_entry(x_.display(), x_.name(), v->buttons[0], index, kStandards);
  }
  int quit() {
    auto v = find_viewer(x_.display());
    // buttons[2] is Quit. -3 means the click was not made, which is kept apart from any exit
    // status capview could return.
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
  static std::vector<std::string> argv(const std::vector<std::string>& args) {
    std::vector<std::string> v{kCapview};
    v.insert(v.end(), args.begin(), args.end());
    // The fake device goes after the options, as the last word, so it is the path capview uses.
    v.push_back(kFakeDevice);
    return v;
  }
  // This uses x_.name(), which is valid only because x_ is declared, and therefore built, before
  // capview_.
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
  // An empty faults string gives the plain capture card, which captures by read().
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
  // Standard index 11 has id 1 << 11 = 2048 in the double, and index 0 has id 1.
  EXPECT_TRUE(wait_until([&] { return s.log().find("S_STD 2048\n") != std::string::npos; }, 30));
  ASSERT_TRUE(s.standard(0));
  EXPECT_TRUE(wait_until([&] { return s.log().find("S_STD 1\n") != std::string::npos; }, 30));
  // The zoom chosen last (1024 x 768) survives the capture restart.
  EXPECT_TRUE(s.shows(1024, 768)) << "after the standard switch";

  EXPECT_EQ(s.quit(), 0);
  const auto frames = captured_frames(s.capview().output());
  ASSERT_TRUE(frames) << s.capview().output();
  EXPECT_GT(*frames, 0);
  // The frame count capview prints must equal the count the double logs when the device is closed.
  EXPECT_NE(s.log().find("frames " + std::to_string(*frames) + "\n"), std::string::npos) << s.log();
}

// Depth 15 captures RGB555 and depth 16 RGB565, each 2 bytes a pixel: 176 * 144 * 2 = 50688. Depth
// 24 captures BGR4 at 4 bytes a pixel: 101376.
INSTANTIATE_TEST_SUITE_P(
    Depths, CapviewWindow,
    testing::Values(
        DepthCase{15, "Capturing 176x144x16 \"RGBO\" images\nImages are 50688 bytes each\n"},
        DepthCase{16, "Capturing 176x144x16 \"RGBP\" images\nImages are 50688 bytes each\n"},
        DepthCase{24, "Capturing 176x144x32 \"BGR4\" images\nImages are 101376 bytes each\n"}),
    [](const auto& info) { return "Depth" + std::to_string(info.param.depth); });

TEST(CapviewFaults, RefusedRestartPausesThePictureUntilALaterChoiceSucceeds) {
  // sparm_fail refuses S_PARM (error 22), and capture still starts. fail_big refuses S_FMT with
  // EBUSY (error 16) for widths of 640 or more.
  ViewerSession s(16, "fail_big,sparm_fail");
  ASSERT_TRUE(s.window_up()) << s.capview().output();
  EXPECT_TRUE(s.output_has("S_PARM returned error 22\n"));
  EXPECT_TRUE(s.shows(176, 144));

  // Zoom entry 5 is 640 x 480.
  ASSERT_TRUE(s.zoom(5));  // 640 x 480: refused by the driver
  EXPECT_TRUE(s.output_has("S_FMT returned error 16\n"));
  // A refused restart pauses the picture but does not end the program.
  EXPECT_TRUE(s.capview().alive());

  ASSERT_TRUE(s.zoom(3));
  EXPECT_TRUE(s.shows(320, 240)) << "picture back after a successful choice";
  EXPECT_EQ(s.quit(), 0);
  EXPECT_TRUE(captured_frames(s.capview().output()));
}

TEST(CapviewFaults, PaddedRowsShowStraight) {
  for (int depth : {16, 24}) {
    // With pad, each row is 64 bytes longer than its pixels, and the bars must still come out
    // straight at 176 and 320 wide.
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
  // At depth 24, other_fmt grants RGBP when BGR4 was asked. short_image declares 176 * 2 * 144 -
  // 352 = 50336 bytes. Depth 8 has no pixel format, so the driver's 16-bit RGBP cannot match.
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
    // capview must exit on its own with status 1.
    EXPECT_EQ(s.capview().wait(60), 1) << c.faults;
    const std::string out = s.capview().output();
    // The report is printed before the start is refused.
    EXPECT_NE(out.find("Controls supported:\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with(c.message)) << out;
  }
}

// --- --adapt on a camera: streaming only, YUYV and MJPEG, listed sizes -----

// The bars go through YUV (and JPEG) on their way to the screen.
constexpr int kYuvTolerance = 24;

std::string adapted(const std::string& how, const char* layout) {
  return how + " \"" + layout + "\" images in shared memory\n";
}

class CapviewAdapt : public testing::TestWithParam<DepthCase> {};

TEST_P(CapviewAdapt, CameraShowsItsPictureAtAnyZoomSizeAndQuits) {
  // The camera fault offers streaming only, with YUYV and MJPEG. --adapt with no format picks
  // uncompressed YUYV at 176 x 144 and the listed interval nearest to a tenth of a second.
  ViewerSession s(GetParam().depth, "camera", {"--adapt"});
  ASSERT_TRUE(s.window_up()) << s.capview().output();
  EXPECT_TRUE(s.output_has(
      "Capturing 176x144x16 \"YUYV\" images\nImages are 50688 bytes each\n" +
      adapted("Adapted: 176x144 \"YUYV\" by streaming, 4 buffers at 1/10 s, converted into 176x144",
              GetParam().capturing)))
      << s.capview().output();
  EXPECT_TRUE(s.shows(176, 144, kYuvTolerance));
  // The adapted image lives in a shared-memory segment that the capview process has mapped.
  EXPECT_TRUE(maps_shared_segment(s.capview().pid()));
  // 1/10 is the interval the double granted and logged.
  EXPECT_NE(s.log().find("S_PARM 1/10\n"), std::string::npos) << s.log();

  // 320 x 240 is not offered: 352 x 288 scaled down. 1024 x 768 is beyond
  // every offered size: the largest, 640 x 480, scaled up.
  ASSERT_TRUE(s.zoom(3));
  EXPECT_TRUE(s.shows(320, 240, kYuvTolerance));
  ASSERT_TRUE(s.zoom(7));
  EXPECT_TRUE(s.shows(1024, 768, kYuvTolerance));

  EXPECT_EQ(s.quit(), 0);
  const auto frames = captured_frames(s.capview().output());
  ASSERT_TRUE(frames) << s.capview().output();
  EXPECT_GT(*frames, 0);
}

// Here the second field is only the display layout named in the Adapted line.
INSTANTIATE_TEST_SUITE_P(Depths, CapviewAdapt,
                         testing::Values(DepthCase{16, "RGBP"}, DepthCase{24, "BGR4"}),
                         [](const auto& info) {
                           return "Depth" + std::to_string(info.param.depth);
                         });

TEST(CapviewAdaptFaults, BrokenJpegFramesAreSkippedAndCounted) {
  // bad_jpeg=3 breaks every third MJPEG frame. 640 x 480 is the camera's only MJPEG size.
  ViewerSession s(24, "camera,bad_jpeg=3", {"--adapt=MJPG"});
  ASSERT_TRUE(s.window_up()) << s.capview().output();
  EXPECT_TRUE(s.output_has(adapted(
      "Adapted: 640x480 \"MJPG\" by streaming, 4 buffers at 1/10 s, decoded and scaled into "
      "176x144",
      "BGR4")))
      << s.capview().output();
  // The first skip is announced while running, and the total only at the end.
  EXPECT_TRUE(s.output_has("Skipping frames that cannot be shown (the first: "));
  EXPECT_TRUE(s.shows(176, 144, kYuvTolerance));
  EXPECT_EQ(s.quit(), 0);
  const std::string out = s.capview().output();
  int skipped = 0, captured = 0;
  // rfind finds the closing summary, which comes after any earlier skip message.
  const auto at = out.rfind("Skipped ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at,
                        "Skipped %d frames that could not be shown\nCaptured %d frames\n", &skipped,
                        &captured),
            2)
      << out;
  EXPECT_GE(skipped, 1);
  // With only every third frame broken, the captured frames outnumber the skipped ones.
  EXPECT_GT(captured, skipped);
}

TEST(CapviewAdaptFaults, UnpluggedCameraLeavesTheWindowWithItsLastPicture) {
  // vanish=12 makes the thirteenth dequeue fail with ENODEV, after which every request fails.
  ViewerSession s(16, "camera,vanish=12", {"--adapt"});
  ASSERT_TRUE(s.window_up()) << s.capview().output();
  const std::string gone =
      "The device /dev/fakevideo0 is gone (No such device); the window keeps the last picture, "
      "Quit ends the program\n";
  ASSERT_TRUE(s.output_has(gone)) << s.capview().output();
  EXPECT_TRUE(s.shows(176, 144, kYuvTolerance)) << "the last picture stays";
  // After the device is gone, a zoom choice is still answered, but the restart is refused with a
  // message.
  ASSERT_TRUE(s.zoom(0)) << "the window still answers";
  EXPECT_TRUE(s.output_has("The device /dev/fakevideo0 is gone; not capturing\n"));
  EXPECT_TRUE(s.capview().alive());
  EXPECT_EQ(s.quit(), 0);
  const std::string out = s.capview().output();
  // The message is printed once when its first and last positions coincide.
  EXPECT_EQ(out.find(gone), out.rfind(gone)) << "said once";
  // The double delivered exactly 12 frames before the device vanished.
  EXPECT_EQ(captured_frames(out), 12) << out;
}

TEST(CapviewAdaptFaults, BusyCameraOrAFormatItLacksEndsTheStart) {
  struct Case {
    const char* faults;
    const char* option;
    std::string message;
  };
  const Case cases[] = {
      {"camera,busy", "--adapt",
       "S_FMT returned error 16\nThe device is busy: another program is capturing from it.\n"},
      {"camera", "--adapt=RGBP",
       "The device offers no \"RGBP\" format that can be shown; not capturing\n"},
  };
  for (const Case& c : cases) {
    ViewerSession s(16, c.faults, {c.option});
    EXPECT_EQ(s.capview().wait(60), 1) << c.faults;
    const std::string out = s.capview().output();
    EXPECT_TRUE(out.ends_with(c.message)) << out;
  }
}

// --- the image's storage: shared memory, or plain memory without MIT-SHM ---

TEST(CapviewDisplay, SharedMemoryAndThePlainFallbackShowTheSamePicture) {
  struct Path {
    const char* faults;
    std::vector<std::string> args;
    int tolerance;
  };
  // Both depths are run through both capture paths, and each time with shared memory and then
  // without it.
  for (int depth : {16, 24}) {
    for (const Path& path : {Path{"", {}, 8}, Path{"camera", {"--adapt"}, kYuvTolerance}}) {
      SCOPED_TRACE("depth " + std::to_string(depth) + (path.args.empty() ? "" : " --adapt"));
      std::vector<unsigned long> pictures[2];
      for (int plain = 0; plain < 2; ++plain) {
        ViewerSession s(
            depth, path.faults, path.args,
            plain ? std::vector<std::string>{"-extension", "MIT-SHM"} : std::vector<std::string>{});
        ASSERT_TRUE(s.window_up()) << s.capview().output();
        ASSERT_TRUE(s.shows(176, 144, path.tolerance));
        // A shared segment is mapped exactly when the extension is present.
        EXPECT_EQ(maps_shared_segment(s.capview().pid()), !plain);
        pictures[plain] = s.pixels(176, 144);
        EXPECT_EQ(s.quit(), 0);
      }
      // 176 * 144 = 25344 pixels, which also shows the screenshot worked.
      ASSERT_EQ(pictures[0].size(), 176u * 144u);
      // Both storage paths must put identical pixel values on the screen.
      EXPECT_TRUE(pictures[0] == pictures[1]);
    }
  }
}

}  // namespace
