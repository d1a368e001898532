// The real capsend: its command line without a display, its window on the
// fake capture device (tests/capture/fakev4l2.cpp) under Xvfb, its transmit
// session, and (inside the test VM) the kernel's virtual capture driver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace cvtest;
namespace fs = std::filesystem;

namespace {

const std::string kCapsend = CAPSEND_BIN;
const std::string kFakeDevice = "/dev/fakevideo0";
const std::string kNoDevice = "/nonexistent/video9";

std::string no_device(const std::string& path) {
  return "No video device \"" + path + "\"\n";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/capsend-test-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

Env fake_env(const std::string& log = "", const std::string& faults = "") {
  Env env{{"LD_PRELOAD", FAKEV4L2_LIB},
          {"FAKEV4L2", faults},
          {"FAKEV4L2_PATH", kFakeDevice},
          // the double is preloaded ahead of the sanitizer runtime
          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  if (!log.empty()) env["FAKEV4L2_LOG"] = log;
  return env;
}

// --- the command line, up to the capture device --------------------------

struct LineCase {
  std::vector<std::string> args;
  std::string out;
  int status;
};

TEST(CapsendCommandLine, OptionsQuirksAndRefusals) {
  const std::string dev63 = "/" + std::string(62, 'd');
  const std::string file80 = "/tmp/" + std::string(75, 'f');
  const std::vector<LineCase> cases{
      // The codec is checked before the device is opened; lower case is unknown.
      {{"-D", kNoDevice, "-C", "jpeg"}, "Specifiy your codec mode\n", 0},
      {{"-C", "H.263"}, "Specifiy your codec mode\n", 0},
      {{"-C", "H261", "-C", "H263", "-C", "JPEG", "-C", "MPEG", "-C", "RAW", "-D", kNoDevice},
       no_device(kNoDevice),
       1},
      // A path without "-D" is passed over; the last "-D" wins; "-D -v" names "-v".
      {{kNoDevice}, no_device("/dev/video0"), 1},
      {{"-D", "/nonexistent/first", "-D", kNoDevice}, no_device(kNoDevice), 1},
      {{"-D", "-v"}, no_device("-v"), 1},
      {{"-r", "-s", "-v", "-D", kNoDevice, "-display", ":99"}, no_device(kNoDevice), 1},
      {{"-x", "8", "-D", kNoDevice},
       "Unrecognized display depth. Type correct depth\n" + no_device(kNoDevice),
       1},
      {{"-x", "24", "-x", "15", "-D", kNoDevice}, no_device(kNoDevice), 1},
      // An option that needs an argument given last.
      {{"-C"}, "Option -C needs an argument\n", 1},
      {{"-D", kNoDevice, "-D"}, "Option -D needs an argument\n", 1},
      {{"-i"}, "Option -i needs an argument\n", 1},
      {{"-o"}, "Option -o needs an argument\n", 1},
      {{"-v", "-x"}, "Option -x needs an argument\n", 1},
      // Lengths: 63 characters for the device, 79 for the file.
      {{"-D", dev63}, no_device(dev63), 1},
      {{"-D", dev63 + "d"},
       "Device name too long (at most 63 characters): \"" + dev63 + "d\"\n",
       1},
      {{"-i", file80, "-D", kNoDevice},
       "Image file name too long (at most 79 characters): \"" + file80 + "\"\n",
       1},
      {{"-i", file80.substr(1), "-D", kNoDevice},
       "Can't open image file: " + file80.substr(1) + "\n" + no_device(kNoDevice),
       1},
  };
  for (const LineCase& c : cases) {
    // On a machine with a capture device the default path opens.
    if (c.out == no_device("/dev/video0") && fs::exists("/dev/video0")) continue;
    std::vector<std::string> argv{kCapsend};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run(argv);
    std::string words;
    for (const auto& a : c.args) words += " " + a;
    EXPECT_EQ(r.out, c.out) << words;
    EXPECT_EQ(r.status, c.status) << words;
  }
}

TEST(CapsendCommandLine, ImageFilesAreOpenedAndKeptUntouched) {
  TempDir dir;
  const fs::path kept = dir / "kept.img", emptied = dir / "emptied.img",
                 created = dir / "created.img", missing = dir / "missing.img";
  std::ofstream(kept) << "picture";
  std::ofstream(emptied) << "old picture";

  const RunResult r =
      run({kCapsend, "-i", kept, "-o", emptied, "-i", missing, "-o", created, "-D", kNoDevice});
  EXPECT_EQ(r.out, "Image file name is " + kept.string() + "\n" + "Image file name is " +
                       emptied.string() + "\n" + "Can't open image file: " + missing.string() +
                       "\n" + "Image file name is " + created.string() + "\n" +
                       no_device(kNoDevice));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(kept), "picture");
  EXPECT_TRUE(fs::exists(emptied));
  EXPECT_EQ(fs::file_size(emptied), 0u);
  EXPECT_TRUE(fs::exists(created));
  EXPECT_EQ(fs::file_size(created), 0u);
  EXPECT_FALSE(fs::exists(missing));

  // The codec message ends the run with the file already made.
  const fs::path early = dir / "early.img";
  const RunResult c = run({kCapsend, "-o", early, "-C", "h261"});
  EXPECT_EQ(c.out, "Image file name is " + early.string() + "\nSpecifiy your codec mode\n");
  EXPECT_EQ(c.status, 0);
  EXPECT_TRUE(fs::exists(early));
}

// The system calls of a run, as strace shows them.
TEST(CapsendCommandLine, SessionOpensBeforeTheOptionsAndTheDeviceAfterThem) {
  if (run({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const fs::path trace = dir / "trace";
  const RunResult r =
      run({"strace", "-o", trace, "-s", "256", "-e", "trace=socket,setsockopt,openat,write", "-e",
           "signal=none", kCapsend, "-x", "7", "-D", kFakeDevice, "-C", "mpeg"},
          {{"ASAN_OPTIONS", "detect_leaks=0"}});  // the leak checker cannot run under ptrace
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string t = read_file(trace);
  const auto socket = t.find("socket(AF_INET, SOCK_DGRAM");
  const auto broadcast = t.find("SO_BROADCAST, [1]");
  const auto depth = t.find("Unrecognized display depth");
  const auto codec = t.find("Specifiy your codec mode");
  ASSERT_NE(socket, std::string::npos) << t;
  ASSERT_NE(broadcast, std::string::npos) << t;
  ASSERT_NE(codec, std::string::npos) << t;
  EXPECT_LT(socket, broadcast);
  EXPECT_LT(broadcast, depth) << "the session comes before the options";
  EXPECT_LT(depth, codec);
  EXPECT_EQ(t.find(kFakeDevice), std::string::npos) << "the device is never opened";
  EXPECT_EQ(t.find("sendto"), std::string::npos);
}

// --- the window, on the fake device under Xvfb ---------------------------

constexpr int kZoomWidths[] = {176, 192, 320, 384, 640, 768, 1024};
constexpr int kZoomHeights[] = {144, 144, 240, 288, 480, 576, 768};
constexpr int kStandards = 12;  // the fake device's

bool has_in_order(const std::string& out, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& p : parts) {
    at = out.find(p, at);
    if (at == std::string::npos) return false;
    at += p.size();
  }
  return true;
}

// Waits until the child's output holds the parts in order (the window maps
// before the start-up lines are printed).
bool output_shows(Child& c, const std::vector<std::string>& parts) {
  return wait_until([&] { return has_in_order(c.output(), parts); }, 60);
}

// A UDP socket bound where capsend's default destinations (this host) get
// their video, non-blocking.
class PortWatch {
 public:
  PortWatch() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3752);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~PortWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  int datagrams() const {
    int n = 0;
    char buf[64];
    while (recv(fd_, buf, sizeof buf, 0) >= 0) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

struct SocketInfo {
  int domain, type, broadcast;
};

// The sockets that process `pid` holds, seen through copies of its
// descriptors (pidfd_getfd).
std::vector<SocketInfo> sockets_of(pid_t pid) {
  std::vector<SocketInfo> out;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return out;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().rfind("socket:", 0) != 0) continue;
    const int target = std::stoi(e.path().filename().string());
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) continue;
    SocketInfo s{};
    socklen_t len = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &s.domain, &len);
    len = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &s.type, &len);
    len = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &s.broadcast, &len);
    out.push_back(s);
    close(fd);
  }
  close(pidfd);
  return out;
}

// capsend with some arguments on the fake device under a fresh Xvfb.
class SendSession {
 public:
  SendSession(int depth, std::vector<std::string> args, const std::string& faults = "")
      : x_(depth), capsend_(argv(args), with_display(fake_env(log_path(), faults))) {}
  ~SendSession() { unlink(log_path().c_str()); }

  bool window_up() {
    return x_.ok() &&
           wait_until([&] { return !capsend_.alive() || find_viewer(x_.display()); }, 60) &&
           capsend_.alive();
  }
  bool shows(int w, int h, int tolerance = 8) {
    return wait_until([&] { return shows_fake_bars(x_.display(), w, h, tolerance); }, 30);
  }
  bool choose(int button, int index, int count) {
    auto v = find_viewer(x_.display());
    return v && choose_menu_entry(x_.display(), x_.name(), v->buttons[button], index, count);
  }
  int quit() {
    auto v = find_viewer(x_.display());
    if (!v || !click(x_.name(), v->buttons[2])) return -3;
    return capsend_.wait(30);
  }
  Child& capsend() { return capsend_; }
  Display* display() const { return x_.display(); }
  std::string log() const { return read_file(log_path()); }

 private:
  std::string log_path() const {
    return "/tmp/capsend-fake-" + std::to_string(getpid()) + "-" +
           std::to_string(reinterpret_cast<uintptr_t>(this)) + ".log";
  }
  static std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), {kCapsend, "-D", kFakeDevice});
    return args;
  }
  Env with_display(Env env) {
    env["DISPLAY"] = x_.name();
    return env;
  }
  Xvfb x_;
  Child capsend_;
};

TEST(CapsendWindow, SevenZoomSizesStandardsQuitAndASilentSession) {
  PortWatch port;
  ASSERT_TRUE(port.bound()) << "UDP port 3752 on loopback is taken";
  SendSession s(16, {});
  ASSERT_TRUE(s.window_up()) << s.capsend().output();
  EXPECT_TRUE(output_shows(s.capsend(),
                           {"Capturing 176x144x16 \"RGBP\" images\nImages are 50688 bytes each\n"}))
      << s.capsend().output();
  EXPECT_TRUE(s.shows(176, 144)) << "start-up picture";

  // The one socket besides the display's: UDP over IPv4 with broadcasting on.
  int udp = 0;
  for (const SocketInfo& k : sockets_of(s.capsend().pid())) {
    if (k.domain != AF_INET) continue;
    ++udp;
    EXPECT_EQ(k.type, SOCK_DGRAM);
    EXPECT_EQ(k.broadcast, 1);
  }
  EXPECT_EQ(udp, 1);

  // Entry i of seven gives size i: the menu has seven entries in this order.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(s.choose(1, i, 7));
    EXPECT_TRUE(s.shows(kZoomWidths[i], kZoomHeights[i])) << kZoomWidths[i];
  }
  ASSERT_TRUE(s.choose(0, kStandards - 1, kStandards));
  EXPECT_TRUE(wait_until([&] { return s.log().find("S_STD 2048\n") != std::string::npos; }, 30));
  ASSERT_TRUE(s.choose(1, 2, 7));
  EXPECT_TRUE(s.shows(320, 240)) << "after the standard switch";
  // Smaller than before: the picture area stays below the menu bar.
  const auto v = find_viewer(s.display());
  ASSERT_TRUE(v);
  EXPECT_TRUE(picture_below_menu(*v));

  EXPECT_EQ(s.quit(), 0);
  const auto frames = captured_frames(s.capsend().output());
  ASSERT_TRUE(frames) << s.capsend().output();
  EXPECT_GT(*frames, 0);
  EXPECT_NE(s.log().find("frames " + std::to_string(*frames) + "\n"), std::string::npos) << s.log();
  EXPECT_EQ(port.datagrams(), 0) << "the transmit session sent something";
}

TEST(CapsendWindow, AdaptShowsACameraThatHasNoReadAndNoDisplayLayout) {
  SendSession s(24, {"-x", "24", "--adapt"}, "camera");
  ASSERT_TRUE(s.window_up()) << s.capsend().output();
  EXPECT_TRUE(output_shows(
      s.capsend(), {"Capturing 176x144x16 \"YUYV\" images\nImages are 50688 bytes each\n",
                    "Adapted: 176x144 \"YUYV\" by streaming, 4 buffers at 1/10 s, converted into "
                    "176x144 \"BGR4\" images in shared memory\n"}))
      << s.capsend().output();
  EXPECT_TRUE(s.shows(176, 144, 24));
  ASSERT_TRUE(s.choose(1, 6, 7));  // 1024: beyond the camera's sizes
  EXPECT_TRUE(s.shows(1024, 768, 24));
  EXPECT_EQ(s.quit(), 0);
  EXPECT_TRUE(captured_frames(s.capsend().output())) << s.capsend().output();
}

// A device whose read() fails is said once with the reason and stops
// capture; the window keeps its picture, nothing more is sent and the
// program does not spin on the failing call.
TEST(CapsendWindow, FailingReadEndsCaptureWithoutResendingTheLastPicture) {
  SendSession s(16, {"-C", "JPEG", "--send", "--to", "127.0.0.1"}, "read_fail=5");
  ASSERT_TRUE(s.window_up()) << s.capsend().output();
  const std::string failed =
      "The device /dev/fakevideo0 is gone (Input/output error); the window keeps the last "
      "picture, Quit ends the program\n";
  ASSERT_TRUE(output_shows(s.capsend(), {failed})) << s.capsend().output().substr(0, 2000);
  EXPECT_TRUE(s.shows(176, 144)) << "the last picture stays";
  usleep(500 * 1000);
  EXPECT_EQ(s.quit(), 0);
  const std::string out = s.capsend().output();
  EXPECT_EQ(out.find(failed), out.rfind(failed)) << "said once";
  EXPECT_TRUE(has_in_order(out, {"Sent 5 frames\n", "Captured 5 frames\n"}))
      << out.substr(out.size() - std::min<std::size_t>(out.size(), 2000));
  EXPECT_NE(s.log().find("frames 5\nfailed reads 1\n"), std::string::npos) << s.log();
}

struct DepthCase {
  const char* name;
  int depth;
  std::vector<std::string> args;
  std::vector<std::string> expected;  // in the output, in this order
  int status;                         // -1: runs until Quit
};

class CapsendDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(CapsendDepth, PixelFormatFollowsTheDepthOptionAtTheDisplaysPixelSize) {
  const DepthCase& c = GetParam();
  SendSession s(c.depth, c.args);
  if (c.status >= 0) {
    EXPECT_EQ(s.capsend().wait(60), c.status) << s.capsend().output();
    EXPECT_TRUE(has_in_order(s.capsend().output(), c.expected)) << s.capsend().output();
    EXPECT_EQ(s.capsend().output().find("X Error"), std::string::npos) << s.capsend().output();
    return;
  }
  ASSERT_TRUE(s.window_up()) << s.capsend().output();
  EXPECT_TRUE(output_shows(s.capsend(), c.expected)) << s.capsend().output();
  EXPECT_TRUE(s.shows(176, 144));
  EXPECT_EQ(s.quit(), 0);
  EXPECT_TRUE(captured_frames(s.capsend().output())) << s.capsend().output();
}

const std::string kBgr4 = "Capturing 176x144x32 \"BGR4\" images\nImages are 101376 bytes each\n";
const std::string kDepthRefused =
    "Images of depth 16 cannot be shown in the window, whose depth is 24 (the X server refuses "
    "them); not capturing\n";

INSTANTIATE_TEST_SUITE_P(
    Depths, CapsendDepth,
    testing::Values(
        // Depth 24 at 32 bits per pixel takes BGR4, also when "-x" says 24 or 32.
        DepthCase{"x24", 24, {"-x", "24"}, {kBgr4}, -1},
        DepthCase{"x32", 24, {"-x", "32"}, {kBgr4}, -1},
        DepthCase{"x15",
                  15,
                  {"-x", "15"},
                  {"Capturing 176x144x16 \"RGBO\" images\nImages are 50688 bytes each\n"},
                  -1},
        // An unrecognised depth takes the display's.
        DepthCase{
            "x8", 24, {"-x", "8"}, {"Unrecognized display depth. Type correct depth\n", kBgr4}, -1},
        // A depth that is not the window's is refused before any picture.
        DepthCase{"Default16OnDepth24", 24, {}, {kDepthRefused}, 1},
        DepthCase{"x16OnDepth24", 24, {"-x", "16"}, {kDepthRefused}, 1},
        DepthCase{"x24OnDepth16",
                  16,
                  {"-x", "24"},
                  {"Images of depth 24 cannot be shown in the window, whose depth is 16"},
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the kernel's virtual capture driver, inside the test VM --------------

// Run inside the VM only (tests/capsend/CMakeLists.txt starts it there with
// two virtual capture devices, /dev/video0 and /dev/video1).
TEST(CapsendVivid, FullRunsOnTheVirtualDriver) {
  if (!getenv("CAPSEND_IN_VM")) GTEST_SKIP() << "runs inside the test VM";
  ASSERT_TRUE(fs::exists("/dev/video0")) << "no virtual capture device";

  struct Run {
    int depth;
    std::vector<std::string> args;
    std::string capturing;
  };
  for (const Run& r :
       {Run{24, {"-x", "24"}, kBgr4},
        Run{16,
            {"-D", "/dev/video1"},
            "Capturing 176x144x16 \"RGBP\" images\nImages are 50688 bytes each\n"}}) {
    Xvfb x(r.depth);
    ASSERT_TRUE(x.ok());
    std::vector<std::string> argv{kCapsend};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    Child capsend(argv, {{"DISPLAY", x.name()}});
    ASSERT_TRUE(wait_until([&] { return !capsend.alive() || find_viewer(x.display()); }, 120))
        << capsend.output();
    ASSERT_TRUE(capsend.alive()) << capsend.output();
    EXPECT_TRUE(output_shows(
        capsend, {r.args[0] == "-D" ? "Device node:  /dev/video1\n" : "Device node:  /dev/video0\n",
                  r.capturing}))
        << capsend.output();

    // The driver's test pattern: bars of several colours along the top and
    // bottom rows (the middle carries the driver's text).
    auto picture_colours = [&] {
      const auto v = find_viewer(x.display());
      if (!v) return 0;
      Shot shot(x.display(), v->port);
      std::set<int> colours;
      for (int y : {2, v->port.h - 3}) {
        for (int col = 0; col < 8; ++col) {
          const Rgb c = shot.at(col * v->port.w / 8 + v->port.w / 16, y);
          colours.insert((c.r / 64) * 16 + (c.g / 64) * 4 + c.b / 64);
        }
      }
      return static_cast<int>(colours.size());
    };
    EXPECT_TRUE(wait_until([&] { return picture_colours() >= 4; }, 60)) << "no test pattern";

    auto v = find_viewer(x.display());
    ASSERT_TRUE(v);
    ASSERT_TRUE(choose_menu_entry(x.display(), x.name(), v->buttons[1], 2, 7));
    EXPECT_TRUE(wait_until(
        [&] {
          auto w = find_viewer(x.display());
          return w && w->port.w == 320 && w->port.h == 240;
        },
        60));
    v = find_viewer(x.display());
    ASSERT_TRUE(v && click(x.name(), v->buttons[2]));
    EXPECT_EQ(capsend.wait(60), 0);
    const auto frames = captured_frames(capsend.output());
    ASSERT_TRUE(frames) << capsend.output();
    EXPECT_GT(*frames, 0);
  }
}

}  // namespace
