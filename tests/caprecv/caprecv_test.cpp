// The real caprecv under Xvfb, fed whole and crafted messages on its UDP
// port, and the real capsend --send on the fake capture device
// (tests/capture) sending to it. Run in a network namespace of their own
// (tests/caprecv/CMakeLists.txt), where nothing else holds the video port.
#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <signal.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "media/codecs.h"
#include "support.h"

using namespace cvtest;
using rxtest::Sender;
namespace media = lanav::media;

namespace {

const std::string kCaprecv = CAPRECV_BIN;
const std::string kCapsend = CAPSEND_BIN;
constexpr int kW = 176, kH = 144;
constexpr int kZoomEntries = 9;  // 1:1, then capview's eight sizes

constexpr std::array<Rgb, 4> kBarsA{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}};
constexpr std::array<Rgb, 4> kBarsB{{{0, 0, 0}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}}};
constexpr std::array<Rgb, 4> kBarsC{{{255, 255, 255}, {255, 0, 0}, {0, 0, 0}, {0, 255, 0}}};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// caprecv under a fresh Xvfb, placed beside where a capsend window would be;
// `wrapper` runs it (strace ...).
class Receiver {
 public:
  Receiver(int depth, std::vector<std::string> args, std::vector<std::string> wrapper = {})
      : x_(depth), caprecv_(argv(std::move(args), wrapper), env(x_.name(), wrapper)) {}

  Display* display() const { return x_.display(); }
  const std::string& name() const { return x_.name(); }
  Child& child() { return caprecv_; }
  std::string output() const { return caprecv_.output(); }

  bool window_up() {
    return x_.ok() &&
           wait_until([&] { return !caprecv_.alive() || find_viewer(display(), 2); }, 60) &&
           caprecv_.alive();
  }
  std::optional<ViewerWindow> window() { return find_viewer(display(), 2); }
  // Waits until the output holds `part` `times` times.
  bool says(const std::string& part, std::size_t times = 1, double seconds = 30) {
    return wait_until([&] { return count_of(caprecv_.output(), part) >= times; }, seconds);
  }
  std::string title() {
    const auto v = window();
    return v ? window_title(display(), *v) : "";
  }
  // Whether the picture area is w x h (at least 160 x 120) and holds the
  // RGB565 pixels `rgbp` of a w x h picture, pixel for pixel.
  bool shows_exactly(const std::vector<std::uint8_t>& rgbp, int w, int h) {
    auto v = window();
    if (!v || v->port.w != std::max(w, 160) || v->port.h != std::max(h, 120)) return false;
    Shot shot(display(), v->port);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::size_t at = 2 * (static_cast<std::size_t>(y) * w + x);
        if (shot.raw(x, y) != (rgbp[at] | static_cast<unsigned long>(rgbp[at + 1]) << 8))
          return false;
      }
    return true;
  }
  // Whether the picture area is w x h and its bars have these colours.
  bool shows_bars(const std::array<Rgb, 4>& bars, int w, int h, int tolerance) {
    auto v = window();
    if (!v || v->port.w != w || v->port.h != h) return false;
    Shot shot(display(), v->port);
    for (int y : {h / 4, h / 2, 3 * h / 4})
      for (int k = 0; k < 4; ++k)
        if (!near(shot.at((2 * k + 1) * w / 8, y), bars[static_cast<std::size_t>(k)], tolerance))
          return false;
    return true;
  }
  bool choose_zoom(int entry) {
    auto v = window();
    return v && choose_menu_entry(display(), name(), v->buttons[0], entry, kZoomEntries);
  }
  int quit() {
    auto v = window();
    if (!v || !click(name(), v->buttons[1])) return -3;
    return caprecv_.wait(30);
  }

 private:
  static std::vector<std::string> argv(std::vector<std::string> args,
                                       std::vector<std::string> wrapper) {
    args.insert(args.begin(), kCaprecv);
    args.insert(args.end(), {"-geometry", "+660+0"});
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    return args;
  }
  static Env env(const std::string& display, const std::vector<std::string>& wrapper) {
    Env e{{"DISPLAY", display}};
    // the leak checker cannot run under ptrace
    if (!wrapper.empty()) e["ASAN_OPTIONS"] = "detect_leaks=0";
    return e;
  }
  Xvfb x_;
  Child caprecv_;
};

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed,
                                       std::vector<std::uint8_t> start = {}) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out = std::move(start);
  while (out.size() < n) out.push_back(static_cast<std::uint8_t>(rng()));
  return out;
}

// --- the command line -------------------------------------------------------

TEST(CaprecvCommandLine, CodecOptionAndAPortAlreadyHeld) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  for (const Case& c : {Case{{"-C", "jpeg"}, "Specifiy your codec mode\n", 0},
                        Case{{"-v", "-C"}, "Option -C needs an argument\n", 1}}) {
    std::vector<std::string> argv{kCaprecv};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run(argv);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
  }
  // Another receiver holds the port: refused before any window.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3752);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const RunResult r = run({kCaprecv}, {{"DISPLAY", ":nothing"}});
  close(fd);
  EXPECT_TRUE(contains(r.out, "bind: Address already in use\n")) << r.out;
  EXPECT_EQ(r.status, 1);

  // SIGTERM ends a run as Quit does.
  Receiver idle(16, {});
  ASSERT_TRUE(idle.window_up()) << idle.output();
  kill(idle.child().pid(), SIGTERM);
  EXPECT_EQ(idle.child().wait(30), 0);
  EXPECT_TRUE(contains(idle.output(), "Shown 0 frames\nLost: 0 missing")) << idle.output();
}

// Sends the first IP fragment of a datagram to caprecv's video port, and
// never the rest: the kernel gives it up when the reassembly time is over.
bool send_first_fragment(std::uint16_t id) {
  const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return false;
  std::vector<std::uint8_t> packet(20 + 8 + 1000, 'x');
  const std::array<std::uint8_t, 28> head{
      0x45, 0, static_cast<std::uint8_t>(packet.size() >> 8),
      static_cast<std::uint8_t>(packet.size()), static_cast<std::uint8_t>(id >> 8),
      static_cast<std::uint8_t>(id), 0x20, 0,  // more fragments follow, offset 0
      64, IPPROTO_UDP, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1,
      // UDP: to port 3752, as long as the whole datagram would be
      0x9c, 0x40, 0x0e, 0xa8, 0x10, 0x00, 0, 0};
  std::copy(head.begin(), head.end(), packet.begin());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool sent = sendto(fd, packet.data(), packet.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0;
  close(fd);
  return sent;
}

// Fragments of datagrams that time out in the kernel's reassembly are said
// once (the test's own network namespace, with a reassembly time of 1 s).
TEST(CaprecvCommandLine, FragmentsTimingOutAreSaidOnce) {
  if (!(std::ofstream("/proc/sys/net/ipv4/ipfrag_time") << "1\n"))
    GTEST_SKIP() << "the reassembly time cannot be set here";
  Receiver r(16, {});
  ASSERT_TRUE(r.window_up()) << r.output();
  ASSERT_TRUE(send_first_fragment(0x1234));
  const std::string said = "caprecv: fragments of datagrams are timing out";
  EXPECT_TRUE(r.says(said, 1, 10)) << r.output();
  ASSERT_TRUE(send_first_fragment(0x1235));
  usleep(3000 * 1000);
  EXPECT_EQ(r.quit(), 0);
  EXPECT_EQ(count_of(r.output(), said), 1u) << r.output();
  std::ofstream("/proc/sys/net/ipv4/ipfrag_time") << "30\n";
}

// --- crafted messages --------------------------------------------------------

// Whole pictures are shown as they come; every malformed, undecodable,
// missing or incomplete one leaves the last good picture on the screen and
// is counted; Zoom scales the picture and 1:1 gives it back; Quit tells all.
TEST(CaprecvWindow, CraftedStreamShowsOnlyWholePictures) {
  Receiver r(16, {"-v"});
  ASSERT_TRUE(r.window_up()) << r.output();
  EXPECT_EQ(r.title(), "Remote Video : H261");
  Sender s(0x10000101);

  const auto a = rxtest::bars_rgbp(kW, kH, kBarsA);
  s.message(0, kW, kH, a);
  EXPECT_TRUE(wait_until([&] { return r.shows_exactly(a, kW, kH); }, 30)) << r.output();
  EXPECT_TRUE(wait_until([&] { return r.title() == "Remote Video : RAW"; }, 10)) << r.title();

  struct Bad {
    const char* what;
    int w, h;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Bad> bad{
      {"RAW size that fits no layout", kW, kH, std::vector<std::uint8_t>(a.size() - 1, 0x55)},
      {"random bytes", kW, kH, random_bytes(3000, 1)},
      {"no width or height", 0, 0, a},
      {"absurd width and height", 65535, 65535, a},
      {"a JPEG start, then damage", kW, kH, random_bytes(5000, 2, {0xFF, 0xD8, 0xFF, 0xE0})},
      {"an H.263 start, then random bytes", kW, kH, random_bytes(2000, 3, {0, 0, 0x80, 0x02})},
  };
  std::uint32_t frame = 1;
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    s.message(frame, b.w, b.h, b.bytes);
    EXPECT_TRUE(r.says("caprecv: frame " + std::to_string(frame) + " did not decode: "))
        << r.output();
    EXPECT_TRUE(r.shows_exactly(a, kW, kH));
    ++frame;
  }

  // Datagrams dropped as malformed: shorter than a header, a size beyond
  // the payload, flags that name no packet.
  std::vector<std::uint8_t> d(kPacketSize, 0);
  encode_header({0x10000101, frame, 40000, 0, kW, kH, 0}, WireHeader(d.data(), kHeaderSize));
  s.datagram(d);
  encode_header({0x10000101, frame, 100, 0xFFFF, kW, kH, 0}, WireHeader(d.data(), kHeaderSize));
  s.datagram(d);
  s.datagram(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_TRUE(r.says("Rx: dropped datagram", 3)) << r.output();

  // Four frame numbers skipped, then picture B.
  frame += 4;
  const auto b = rxtest::bars_rgbp(kW, kH, kBarsB);
  s.message(frame, kW, kH, b);
  EXPECT_TRUE(r.says("caprecv: frames 7 to 10 missing (4 never arrived, 0 incomplete)\n"))
      << r.output();
  EXPECT_TRUE(wait_until([&] { return r.shows_exactly(b, kW, kH); }, 30));

  // A message left incomplete (its first datagram only), then picture C.
  s.message(++frame, kW, kH, a, 1);
  const auto c = rxtest::bars_rgbp(kW, kH, kBarsC);
  s.message(++frame, kW, kH, c);
  EXPECT_TRUE(r.says("caprecv: frame 12 missing (incomplete)\n")) << r.output();
  EXPECT_TRUE(wait_until([&] { return r.shows_exactly(c, kW, kH); }, 30));

  // Zoom scales the picture on the screen at once, and the next ones; 1:1
  // shows them as they come again.
  ASSERT_TRUE(r.choose_zoom(4));
  EXPECT_TRUE(wait_until([&] { return r.shows_bars(kBarsC, 320, 240, 16); }, 30));
  s.message(++frame, kW, kH, b);
  EXPECT_TRUE(wait_until([&] { return r.shows_bars(kBarsB, 320, 240, 16); }, 30));
  ASSERT_TRUE(r.choose_zoom(0));
  EXPECT_TRUE(wait_until([&] { return r.shows_bars(kBarsB, kW, kH, 16); }, 30));
  // The smaller picture area stays below the menu bar.
  const auto v = r.window();
  ASSERT_TRUE(v);
  EXPECT_TRUE(picture_below_menu(*v));
  s.message(++frame, kW, kH, c);
  EXPECT_TRUE(wait_until([&] { return r.shows_exactly(c, kW, kH); }, 30));

  EXPECT_EQ(r.quit(), 0);
  EXPECT_TRUE(contains(r.output(),
                       "Shown 5 frames\nLost: 4 missing by number, 1 incomplete, 3 malformed "
                       "datagrams, 6 undecodable, 0 held until a key frame\n"))
      << r.output();
}

// After a frame goes missing or does not decode, frames that build on it are
// held back: the picture stays the last good one until a key frame comes.
TEST(CaprecvWindow, PredictedFramesWaitForAKeyFrameAfterALoss) {
  // Each frame has three bars as all others and a fourth of its own colour
  // (small changes: predicted frames, not a new scene); a frame decoded on a
  // wrong reference would show a colour of none of them there.
  const std::array<Rgb, 13> colours{{{200, 40, 40},
                                     {40, 200, 40},
                                     {40, 40, 200},
                                     {200, 200, 40},
                                     {40, 200, 200},
                                     {200, 40, 200},
                                     {230, 230, 230},
                                     {120, 40, 40},
                                     {40, 120, 40},
                                     {40, 40, 120},
                                     {120, 120, 40},
                                     {40, 120, 120},
                                     {120, 40, 120}}};
  for (const char* codec : {"H261", "H263", "MPEG"}) {
    SCOPED_TRACE(codec);
    Receiver r(24, {"-v", "-C", codec});
    ASSERT_TRUE(r.window_up()) << r.output();
    Sender s(0x10000202);
    // Key frames every six frames: 0, 6 and 12.
    constexpr int kFps = 7;
    static_assert(media::key_frame_interval(kFps) == 6);
    media::Encoder encoder(codec == std::string("H261")   ? H261
                           : codec == std::string("H263") ? H263
                                                          : MPEG,
                           kFps);
    std::vector<std::vector<std::uint8_t>> messages;
    const Rgb grey{128, 128, 128}, dark{64, 64, 64}, light{192, 192, 192};
    auto bars_of = [&](std::size_t i) { return std::array<Rgb, 4>{grey, dark, light, colours[i]}; };
    for (std::size_t i = 0; i < colours.size(); ++i) {
      const auto pixels = rxtest::bars_bgrx(kW, kH, bars_of(i));
      std::vector<std::uint8_t> out(kMaxMessage);
      const auto e = encoder.encode(
          media::Picture{media::fourcc("BGR4"), kW, kH, 0,
                         std::span(const_cast<std::uint8_t*>(pixels.data()), pixels.size())},
          out);
      ASSERT_TRUE(e) << encoder.error();
      out.resize(e->size);
      messages.push_back(out);
    }
    auto shows = [&](std::size_t i) {
      return wait_until([&] { return r.shows_bars(bars_of(i), kW, kH, 16); }, 30);
    };
    auto send = [&](std::uint32_t f) { s.message(f, kW, kH, messages[f]); };
    auto said = [&](std::uint32_t f, const char* what) {
      return r.says("caprecv: frame " + std::to_string(f) + what);
    };

    for (std::uint32_t f : {0u, 1u, 2u}) send(f);
    EXPECT_TRUE(said(2, " shown at")) << r.output();
    EXPECT_TRUE(shows(2));
    // Frame 3 is lost: 4 and 5 build on it.
    send(4);
    send(5);
    EXPECT_TRUE(said(5, " held until a key frame")) << r.output();
    EXPECT_TRUE(shows(2));
    send(6);
    EXPECT_TRUE(said(6, " shown at")) << r.output();
    EXPECT_TRUE(shows(6));
    // Frame 7 arrives damaged: 8 to 11 build on it.
    s.message(7, kW, kH, random_bytes(messages[7].size(), 7, {messages[7][0], messages[7][1]}));
    for (std::uint32_t f = 8; f <= 11; ++f) send(f);
    EXPECT_TRUE(said(11, " held until a key frame")) << r.output();
    EXPECT_TRUE(shows(6));
    send(12);
    EXPECT_TRUE(said(12, " shown at")) << r.output();
    EXPECT_TRUE(shows(12));

    EXPECT_EQ(r.quit(), 0);
    EXPECT_TRUE(contains(r.output(),
                         "Shown 5 frames\nLost: 1 missing by number, 0 incomplete, 0 malformed "
                         "datagrams, 1 undecodable, 6 held until a key frame\n"))
        << r.output();
  }
}

// The first sender heard keeps the picture; another one's frames are passed
// over until the first has been silent for two seconds.
TEST(CaprecvWindow, ASecondSenderTakesThePictureOnlyOnceTheFirstFallsSilent) {
  Receiver r(16, {});
  ASSERT_TRUE(r.window_up()) << r.output();
  Sender first(0x10000301), second(0x10000302);
  const auto a = rxtest::bars_rgbp(kW, kH, kBarsA);
  const auto b = rxtest::bars_rgbp(kW, kH, kBarsB);
  first.message(0, kW, kH, a);
  ASSERT_TRUE(wait_until([&] { return r.shows_exactly(a, kW, kH); }, 30));
  // Both send ten frames a second for a second and a half.
  for (std::uint32_t f = 1; f <= 15; ++f) {
    first.message(f, kW, kH, a);
    second.message(100 + f, kW, kH, b);
    usleep(100 * 1000);
    EXPECT_TRUE(r.shows_exactly(a, kW, kH)) << "the second sender's picture showed at " << f;
  }
  // The first stops; within its two seconds of grace and a little more the
  // second one's picture comes.
  for (std::uint32_t f = 16; f <= 40 && !r.shows_exactly(b, kW, kH); ++f) {
    second.message(100 + f, kW, kH, b);
    usleep(100 * 1000);
  }
  EXPECT_TRUE(r.shows_exactly(b, kW, kH));
  EXPECT_EQ(r.quit(), 0);
  // Two datagrams a frame: at least the fifteen frames sent beside the first.
  unsigned long passed = 0;
  const std::string out = r.output();
  const auto at = out.find("Passed over ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "Passed over %lu datagrams of other senders", &passed),
            1);
  EXPECT_GE(passed, 30u);
}

// The picture's size is the frame's own, not the header's: a JPEG whose
// message claims 4096 x 4096 shows at its own 176 x 144, and nothing of the
// claimed size is made. Sizes that alternate reuse the images made for them:
// a shared segment is made only for a picture larger than the image's.
TEST(CaprecvWindow, PictureSizeComesFromTheFrameAndAlternatingSizesReuseTheImages) {
  if (run({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
  const std::string trace = "/tmp/caprecv-shmget-" + std::to_string(getpid());
  Receiver r(16, {}, {"strace", "-qq", "-o", trace, "-e", "trace=shmget"});
  ASSERT_TRUE(r.window_up()) << r.output();
  Sender s(0x10000401);

  media::Encoder jpeg(JPEG);
  const auto bars = rxtest::bars_bgrx(kW, kH, kBarsA);
  std::vector<std::uint8_t> message(kMaxMessage);
  const auto e =
      jpeg.encode(media::Picture{media::fourcc("BGR4"), kW, kH, 0,
                                 std::span(const_cast<std::uint8_t*>(bars.data()), bars.size())},
                  message);
  ASSERT_TRUE(e) << jpeg.error();
  message.resize(e->size);
  s.message(0, 4096, 4096, message);
  EXPECT_TRUE(wait_until([&] { return r.shows_bars(kBarsA, kW, kH, 24); }, 30)) << r.output();

  // Three sizes in turn: each of the two images gets each size in turn.
  const struct {
    int w, h;
    std::vector<std::uint8_t> pixels;
  } sizes[] = {{320, 240, rxtest::bars_rgbp(320, 240, kBarsB)},
               {kW, kH, rxtest::bars_rgbp(kW, kH, kBarsC)},
               {240, 180, rxtest::bars_rgbp(240, 180, kBarsB)}};
  for (std::uint32_t f = 1; f <= 24; ++f) {
    const auto& p = sizes[f % 3];
    s.message(f, p.w, p.h, p.pixels);
    ASSERT_TRUE(wait_until([&] { return r.shows_exactly(p.pixels, p.w, p.h); }, 30)) << f;
  }
  EXPECT_EQ(r.quit(), 0);
  EXPECT_TRUE(contains(r.output(), "Shown 25 frames\n")) << r.output();

  // shmget(IPC_PRIVATE, SIZE, IPC_CREAT|0600) = ID
  std::ifstream lines(trace);
  std::vector<unsigned long> made;
  for (std::string line; std::getline(lines, line);) {
    unsigned long size = 0;
    if (std::sscanf(line.c_str(), "shmget(IPC_PRIVATE, %lu,", &size) == 1) made.push_back(size);
  }
  std::remove(trace.c_str());
  ASSERT_FALSE(made.empty()) << "no shared images: the test sees nothing";
  // Each image grows at most once for each size larger than all before it.
  EXPECT_LE(made.size(), 6u) << "segments made for 25 pictures of three sizes";
  EXPECT_LE(*std::max_element(made.begin(), made.end()), 320u * 240 * 2);
}

// --- capsend --send on the fake device -------------------------------------

Env fake_env(const std::string& display) {
  return {{"LD_PRELOAD", FAKEV4L2_LIB},
          {"FAKEV4L2_PATH", "/dev/fakevideo0"},
          {"ASAN_OPTIONS", "verify_asan_link_order=0"},
          {"DISPLAY", display}};
}

// RAW pictures arrive pixel for pixel; a frame too large for a message is
// said once, taken by the packetizer and counted as missing by caprecv; the
// counts of both ends agree.
TEST(CapsendToCaprecv, RawArrivesAsShownAndTooLargeFramesAreSaidOnce) {
  Receiver r(16, {});
  ASSERT_TRUE(r.window_up()) << r.output();
  Child capsend({kCapsend, "-D", "/dev/fakevideo0", "-C", "RAW", "--wire=datagram", "--send",
                 "--to", "127.0.0.1"},
                fake_env(r.name()));
  ASSERT_TRUE(wait_until([&] { return !capsend.alive() || find_viewer(r.display(), 3); }, 60));
  ASSERT_TRUE(capsend.alive()) << capsend.output();
  auto same = [&](int w, int h) {
    auto sender = find_viewer(r.display(), 3);
    auto receiver = r.window();
    if (!sender || !receiver || receiver->port.w != std::max(w, 160)) return false;
    Shot a(r.display(), sender->port), b(r.display(), receiver->port);
    return rxtest::same_pixels(a, b, w, h) && shows_fake_bars(r.display(), w, h, 8);
  };
  EXPECT_TRUE(wait_until([&] { return same(kW, kH); }, 30)) << r.output();

  // 640 x 480 at 2 bytes a pixel is more than a message holds.
  auto sender = find_viewer(r.display(), 3);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(choose_menu_entry(r.display(), r.name(), sender->buttons[1], 4, 7));
  const std::string refusal =
      " is not sent: RAW frame of 640x480 is 614400 bytes, more than the 523968 bytes a message "
      "holds; JPEG, H263 and MPEG send it compressed\n";
  EXPECT_TRUE(wait_until([&] { return count_of(capsend.output(), "w/ size of 614400") >= 3; }, 30));
  EXPECT_EQ(count_of(capsend.output(), refusal), 1u) << capsend.output();
  sender = find_viewer(r.display(), 3);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(choose_menu_entry(r.display(), r.name(), sender->buttons[1], 1, 7));
  EXPECT_TRUE(wait_until([&] { return same(192, 144); }, 30));

  sender = find_viewer(r.display(), 3);
  ASSERT_TRUE(sender && click(r.name(), sender->buttons[2]));
  EXPECT_EQ(capsend.wait(30), 0);
  int sent = 0, too_large = 0;
  const std::string out = capsend.output();
  const auto at = out.rfind("Sent ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "Sent %d frames, %d too large for a message\n", &sent,
                        &too_large),
            2)
      << out;
  EXPECT_GT(sent, 0);
  EXPECT_GT(too_large, 0);
  usleep(500 * 1000);  // the last datagrams on their way
  EXPECT_EQ(r.quit(), 0);
  const std::string want = "Shown " + std::to_string(sent) +
                           " frames\nLost: " + std::to_string(too_large) +
                           " missing by number, 0 incomplete, 0 malformed datagrams, 0 "
                           "undecodable, 0 held until a key frame\n";
  EXPECT_TRUE(contains(r.output(), want)) << r.output() << "\nwanted:\n" << want;
}

// The fake camera's MJPEG frame: its bars as it compresses them.
std::vector<unsigned char> fake_camera_jpeg(int w, int h) {
  std::vector<unsigned char> rgb;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb c = kBarsA[static_cast<std::size_t>(x * 4 / w)];
      rgb.insert(rgb.end(), {static_cast<unsigned char>(c.r), static_cast<unsigned char>(c.g),
                             static_cast<unsigned char>(c.b)});
    }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_422, 90, 0);
  std::vector<unsigned char> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// A camera's MJPEG sent with -C JPEG: at the camera's own size (Zoom 640)
// each frame goes on as the camera made it; at another size it is
// compressed again, scaled; a broken frame is shown nowhere. Both ends count
// the same frames.
TEST(CapsendToCaprecv, ACamerasJpegGoesOnAsItIsAtItsOwnSize) {
  Receiver r(16, {});
  ASSERT_TRUE(r.window_up()) << r.output();
  Env env = fake_env(r.name());
  env["FAKEV4L2"] = "camera,bad_jpeg=4";
  Child capsend({kCapsend, "-D", "/dev/fakevideo0", "--adapt=MJPG", "-C", "JPEG", "-v",
                 "--wire=datagram", "--send", "--to", "127.0.0.1"},
                env);
  ASSERT_TRUE(wait_until([&] { return !capsend.alive() || find_viewer(r.display(), 3); }, 60));
  ASSERT_TRUE(capsend.alive()) << capsend.output();
  const auto receiver_is = [&](int w) {
    const auto v = r.window();
    return v && v->port.w == w;
  };
  EXPECT_TRUE(wait_until([&] { return receiver_is(kW); }, 30)) << r.output();
  const std::string camera_sized =
      ", 640x480, " + std::to_string(fake_camera_jpeg(640, 480).size()) + " bytes";
  EXPECT_EQ(count_of(capsend.output(), camera_sized), 0u);

  auto sender = find_viewer(r.display(), 3);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(choose_menu_entry(r.display(), r.name(), sender->buttons[1], 4, 7));
  EXPECT_TRUE(wait_until([&] { return count_of(capsend.output(), camera_sized) >= 4; }, 30))
      << capsend.output();
  EXPECT_TRUE(
      wait_until([&] { return receiver_is(640) && shows_fake_bars(r.display(), 640, 480); }, 30));

  sender = find_viewer(r.display(), 3);
  ASSERT_TRUE(sender && click(r.name(), sender->buttons[2]));
  EXPECT_EQ(capsend.wait(30), 0);
  const std::string out = capsend.output();
  EXPECT_FALSE(contains(out, "compressed again")) << out;
  EXPECT_TRUE(contains(out, "Skipped ")) << "the camera sent broken frames:\n" << out;
  int sent = 0;
  const auto at = out.rfind("Sent ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "Sent %d frames\n", &sent), 1) << out;
  usleep(500 * 1000);
  EXPECT_EQ(r.quit(), 0);
  EXPECT_TRUE(contains(r.output(), "Shown " + std::to_string(sent) +
                                       " frames\nLost: 0 missing by number, 0 incomplete, 0 "
                                       "malformed datagrams, 0 undecodable"))
      << r.output();
}

// The counts at the end of a run of capsend: the number of "Sent N frames".
std::optional<int> frames_sent(const std::string& out) {
  const auto at = out.rfind("Sent ");
  int sent = 0;
  if (at == std::string::npos || std::sscanf(out.c_str() + at, "Sent %d frames", &sent) != 1)
    return std::nullopt;
  return sent;
}

// Ends capsend with its Quit button: the window with three buttons.
int quit_capsend(Receiver& r, Child& capsend) {
  const auto sender = find_viewer(r.display(), 3);
  if (!sender || !click(r.name(), sender->buttons[2])) return -3;
  return capsend.wait(30);
}

// Each codec that goes over RTP, by default to port 5004, with a multicast
// group to a receiver that joined it, and to a local network's broadcast
// address (an "S" entry, on a veth pair of the test's namespace): the
// picture arrives, every frame sent is shown and nothing needed repair. The
// session description names the stream's format and where it goes.
TEST(CapsendToCaprecv, RtpCarriesEachCodecThatItCanAndBothEndsCountTheSame) {
  struct Case {
    const char* codec;
    std::vector<std::string> send_to;
    std::vector<std::string> receive;
    std::string sdp_lines;
  };
  const std::string sdp = testing::TempDir() + "capsend.sdp";
  const bool network =
      run({"/bin/sh", "-c",
           "ip link add lanav0 type veth peer name lanav1 && ip addr add 10.9.0.1/24 brd + dev "
           "lanav0 && ip link set lanav0 up && ip link set lanav1 up"})
          .status == 0;
  if (!network) std::printf("[ skipped  ] no veth pair here: no broadcast case\n");
  for (const Case& c : {Case{"H263", {"--to", "127.0.0.1"}, {}, "c=IN IP4 127.0.0.1"},
                        Case{"H263", {"--to", "S10.9.0.1"}, {}, "c=IN IP4 10.9.0.255"},
                        Case{"JPEG",
                             {"--to", "239.255.0.7", "--port", "5006"},
                             {"--group", "239.255.0.7", "--port", "5006"},
                             "c=IN IP4 239.255.0.7/1"},
                        Case{"MPEG",
                             {"--to=127.0.0.1", "--mtu=600"},
                             {"--latency=100"},
                             "m=video 5004 RTP/AVPF 32 97"}}) {
    SCOPED_TRACE(std::string(c.codec) + " to " + c.send_to[1]);
    if (c.send_to[1][0] == 'S' && !network) continue;
    std::remove(sdp.c_str());
    Receiver r(16, c.receive);
    ASSERT_TRUE(r.window_up()) << r.output();
    std::vector<std::string> args{kCapsend, "-D",     "/dev/fakevideo0", "-C",
                                  c.codec,  "--send", "--sdp",           sdp};
    args.insert(args.end(), c.send_to.begin(), c.send_to.end());
    Child capsend(args, fake_env(r.name()));
    ASSERT_TRUE(wait_until([&] { return !capsend.alive() || find_viewer(r.display(), 3); }, 60));
    ASSERT_TRUE(capsend.alive()) << capsend.output();
    EXPECT_TRUE(wait_until(
        [&] {
          const auto v = r.window();
          return v && v->port.w == kW && shows_fake_bars(r.display(), kW, kH, 40);
        },
        30))
        << r.output();
    EXPECT_EQ(quit_capsend(r, capsend), 0);
    const auto sent = frames_sent(capsend.output());
    ASSERT_TRUE(sent) << capsend.output();
    EXPECT_GT(*sent, 0);
    usleep(500 * 1000);  // the last packets on their way
    EXPECT_EQ(r.quit(), 0);
    const std::string want = "Shown " + std::to_string(*sent) +
                             " frames\nLost: 0 missing by number, 0 incomplete, 0 malformed "
                             "datagrams, 0 undecodable, 0 held until a key frame\nRepaired: 0 "
                             "packets asked again, 0 recovered, 0 key frames asked\n";
    EXPECT_TRUE(contains(r.output(), want)) << r.output() << "\nwanted:\n" << want;
    std::ifstream file(sdp);
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    EXPECT_TRUE(contains(text, c.sdp_lines)) << text;
  }
}

// What cannot go over RTP, and values out of range, are refused with their
// reason before a device or a window opens.
TEST(CapsendToCaprecv, RtpOptionsAndCodecsThatCannotGoAreRefused) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string out;
  };
  for (const Case& c : {
           Case{kCapsend, {"--send"}, "H261 cannot be sent over RTP; use H263, JPEG or MPEG"},
           Case{kCapsend, {"-C", "RAW", "--send"}, "RAW cannot be sent over RTP"},
           Case{kCapsend, {"--port", "5005"}, "Option --port takes an even number"},
           Case{kCapsend, {"--wire=tcp"}, "Option --wire takes rtp or datagram, not \"tcp\""},
           Case{kCapsend, {"--mtu", "1500"}, "Option --mtu takes a number from 578 to 1472"},
           Case{kCapsend, {"--ttl=x"}, "Option --ttl takes a number from 1 to 255, not \"x\""},
           Case{kCapsend,
                {"-C", "JPEG", "--send", "--sdp", "/nonexistent/a.sdp"},
                "Cannot write the session description /nonexistent/a.sdp: No such file"},
           Case{kCaprecv, {"--port=7"}, "Option --port takes an even number"},
           Case{kCaprecv, {"--group", "10.1.2.3"}, "Option --group takes an IPv4 multicast"},
           Case{kCaprecv, {"--latency", "0"}, "Option --latency takes a number from 10 to 10000"},
           Case{kCaprecv,
                {"--sdp", "/nonexistent/b.sdp"},
                "Cannot read the session description /nonexistent/b.sdp: No such file"},
       }) {
    std::vector<std::string> argv{c.program};
    if (c.program == kCapsend) argv.insert(argv.end(), {"-D", "/nonexistent/video9"});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run(argv, {{"DISPLAY", ":nothing"}});
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_TRUE(contains(r.out, c.out)) << r.out;
    EXPECT_FALSE(contains(r.out, "No video device")) << r.out;
  }
}

// A lossy link on the loopback interface, made of real sockets: capsend
// sends to the relay's RTP and RTCP ports, the relay passes everything on
// between the two programs but drops the first `first` original RTP packets
// and every `every`th, and with `drop_repairs` every retransmission too.
class LossyRelay {
 public:
  static constexpr int kPort = 5010;  // where capsend sends; caprecv stays on 5004
  static constexpr int kNever = std::numeric_limits<int>::max();

  LossyRelay(int every, bool drop_repairs, int first = 0)
      : every_(every), drop_repairs_(drop_repairs), first_(first) {
    for (int i = 0; i < 4; ++i) {
      fds_[i] = socket(AF_INET, SOCK_DGRAM, 0);
      // 0, 1: from capsend (RTP, RTCP); 2, 3: towards caprecv (RTP, RTCP)
      const sockaddr_in a = loopback(i < 2 ? kPort + i : kPort + 10 + i - 2);
      bind(fds_[i], reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  int dropped() const { return dropped_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void loop() {
    std::array<pollfd, 4> p{};
    std::vector<std::uint8_t> b(65536);
    sockaddr_in sender_rtcp{};
    while (!stop_) {
      for (int i = 0; i < 4; ++i) p[i] = {fds_[i], POLLIN, 0};
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (int i = 0; i < 4; ++i) {
        if (p[i].revents == 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(fds_[i], b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 2) continue;
        sockaddr_in to = loopback(5004 + (i == 1 ? 1 : 0));
        int out = fds_[i + 2 < 4 ? i + 2 : i - 2];
        if (i == 1) sender_rtcp = from;
        if (i == 3) to = sender_rtcp;  // caprecv's reports and requests
        if (i == 0) {
          const bool repair = (b[1] & 0x7f) == 97;
          if (repair ? drop_repairs_ : ++originals_ <= first_ || originals_ % every_ == 0) {
            if (!repair) ++dropped_;
            continue;
          }
        }
        sendto(out, b.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
      }
    }
  }
  int every_;
  bool drop_repairs_;
  int first_;
  std::array<int, 4> fds_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  int originals_ = 0;
  std::thread thread_;
};

// Packets lost on the way: with repair every frame is shown; without it
// (the retransmissions lost too) each frame that lost a packet is dropped,
// a key frame is asked for, the frames until it are held, and the counts of
// both ends add up. Never a broken picture: the bars at the end.
TEST(CapsendToCaprecv, LostPacketsAreRepairedOrAKeyFrameIsAskedFor) {
  struct Case {
    const char* codec;
    int every;
    bool drop_repairs;
  };
  for (const Case& c : {Case{"JPEG", 20, false}, Case{"H263", 8, true}}) {
    SCOPED_TRACE(c.codec);
    Receiver r(16, {"-v"});
    ASSERT_TRUE(r.window_up()) << r.output();
    std::optional<LossyRelay> relay(std::in_place, c.every, c.drop_repairs);
    Child capsend({kCapsend, "-D", "/dev/fakevideo0", "-C", c.codec, "-v", "--send", "--to",
                   "127.0.0.1", "--port", std::to_string(LossyRelay::kPort)},
                  fake_env(r.name()));
    ASSERT_TRUE(wait_until([&] { return !capsend.alive() || find_viewer(r.display(), 3); }, 60));
    ASSERT_TRUE(capsend.alive()) << capsend.output();
    EXPECT_TRUE(wait_until([&] { return relay->dropped() >= 4; }, 60)) << relay->dropped();
    EXPECT_TRUE(wait_until([&] { return shows_fake_bars(r.display(), kW, kH, 40); }, 10));
    EXPECT_EQ(quit_capsend(r, capsend), 0);
    usleep(500 * 1000);
    const int dropped = relay->dropped();
    relay.reset();
    EXPECT_EQ(r.quit(), 0);
    const auto sent = frames_sent(capsend.output());
    ASSERT_TRUE(sent) << capsend.output();
    const std::string out = r.output();
    unsigned long long shown = 0, incomplete = 0, malformed = 0, undecodable = 0, held = 0,
                       asked = 0, recovered = 0, key_frames = 0;
    const auto at = out.rfind("Shown ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + at,
                          "Shown %llu frames\nLost: 0 missing by number, %llu incomplete, %llu "
                          "malformed datagrams, %llu undecodable, %llu held until a key "
                          "frame\nRepaired: %llu packets asked again, %llu recovered, %llu key "
                          "frames asked",
                          &shown, &incomplete, &malformed, &undecodable, &held, &asked, &recovered,
                          &key_frames),
              8)
        << out.substr(at);
    EXPECT_EQ(malformed + undecodable, 0u) << out.substr(at);
    EXPECT_GE(asked, static_cast<unsigned long long>(dropped));
    if (!c.drop_repairs) {
      EXPECT_EQ(shown, static_cast<unsigned long long>(*sent)) << out.substr(at);
      EXPECT_GE(recovered, static_cast<unsigned long long>(dropped));
      EXPECT_EQ(incomplete + held + key_frames, 0u) << out.substr(at);
      EXPECT_TRUE(contains(capsend.output(), "retransmitted packet")) << capsend.output();
    } else {
      // One packet a frame at most lost, so each drop is one frame.
      EXPECT_EQ(incomplete, static_cast<unsigned long long>(dropped)) << out.substr(at);
      EXPECT_EQ(shown + held + incomplete, static_cast<unsigned long long>(*sent))
          << out.substr(at);
      EXPECT_GE(key_frames, 1u);
      EXPECT_TRUE(contains(capsend.output(), "capsend: a receiver asked for a key frame"));
    }
  }
}

// A receiver that hears a stream first in the middle of a frame (it joined
// late, or the stream's first packets were lost before it could know of
// them) drops that frame as incomplete, not as malformed, and asks for a key
// frame; every later frame is shown.
TEST(CapsendToCaprecv, AStreamFirstHeardInTheMiddleOfAFrameCostsThatFrameOnly) {
  Receiver r(16, {"-v"});
  ASSERT_TRUE(r.window_up()) << r.output();
  // Small packets: the first JPEG frame takes several.
  std::optional<LossyRelay> relay(std::in_place, LossyRelay::kNever, false, 1);
  Child capsend({kCapsend, "-D", "/dev/fakevideo0", "-C", "JPEG", "--send", "--to", "127.0.0.1",
                 "--port", std::to_string(LossyRelay::kPort), "--mtu", "578"},
                fake_env(r.name()));
  ASSERT_TRUE(wait_until([&] { return !capsend.alive() || find_viewer(r.display(), 3); }, 60));
  ASSERT_TRUE(capsend.alive()) << capsend.output();
  EXPECT_TRUE(r.says(" shown at ", 3)) << r.output();
  EXPECT_TRUE(shows_fake_bars(r.display(), kW, kH, 40));
  EXPECT_EQ(quit_capsend(r, capsend), 0);
  usleep(500 * 1000);  // the last packets on their way
  relay.reset();
  EXPECT_EQ(r.quit(), 0);
  const auto sent = frames_sent(capsend.output());
  ASSERT_TRUE(sent) << capsend.output();
  EXPECT_TRUE(contains(r.output(), "caprecv: RTP frame dropped: a frame without its first packet"))
      << r.output();
  const std::string want = "Shown " + std::to_string(*sent - 1) +
                           " frames\nLost: 0 missing by number, 1 incomplete, 0 malformed "
                           "datagrams, 0 undecodable, 0 held until a key frame\nRepaired: 0 "
                           "packets asked again, 0 recovered, 1 key frames asked\n";
  EXPECT_TRUE(contains(r.output(), want)) << r.output() << "\nwanted:\n" << want;
}

// --- other programs' senders and receivers ------------------------------

// What capsend writes to --sdp plays in ffmpeg (whose picture holds the fake
// device's bars) and in GStreamer.
TEST(RtpInterop, FfmpegAndGstreamerPlayWhatCapsendDescribes) {
  const std::string sdp = testing::TempDir() + "capsend-interop.sdp";
  const std::string picture = testing::TempDir() + "capsend-interop.rgb";
  Xvfb x(16);
  ASSERT_TRUE(x.ok());
  for (const char* codec : {"H263", "JPEG", "MPEG"}) {
    SCOPED_TRACE(codec);
    std::remove(sdp.c_str());
    Child capsend({kCapsend, "-D", "/dev/fakevideo0", "-C", codec, "--send", "--to", "127.0.0.1",
                   "--sdp", sdp},
                  fake_env(x.name()));
    // The description is written at the first frame sent.
    ASSERT_TRUE(wait_until([&] { return std::ifstream(sdp).peek() == 'v'; }, 60))
        << capsend.output();
    const RunResult ff = run({"ffmpeg", "-nostdin", "-loglevel", "error", "-protocol_whitelist",
                              "file,udp,rtp", "-i", sdp, "-vf", "select=gte(n\\,20)", "-frames:v",
                              "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", picture},
                             {}, 30);
    EXPECT_EQ(ff.status, 0) << ff.out;
    std::ifstream in(picture, std::ios::binary);
    const std::vector<std::uint8_t> rgb{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(rgb.size(), 3u * kW * kH);
    for (int k = 0; k < 4; ++k) {
      const std::size_t at = 3 * (static_cast<std::size_t>(kH / 2) * kW + (2 * k + 1) * kW / 8);
      EXPECT_TRUE(near({rgb[at], rgb[at + 1], rgb[at + 2]}, kFakeBars[k], 40)) << "bar " << k;
    }
    const RunResult gst = run({"gst-launch-1.0", "-q", "filesrc", "location=" + sdp, "!",
                               "sdpdemux", "!", "decodebin", "!", "fakesink", "num-buffers=5"},
                              {}, 30);
    EXPECT_EQ(gst.status, 0) << gst.out;
    kill(capsend.pid(), SIGTERM);
    capsend.wait(30);
  }
}

// caprecv --sdp shows the streams of GStreamer's and ffmpeg's RTP senders,
// whole: the picture at the stream's size and nothing undecodable.
TEST(RtpInterop, CaprecvShowsOtherProgramsStreamsFromTheirDescriptions) {
  const std::string sdp = testing::TempDir() + "other.sdp";
  // The sources: 75 frames of 176 x 144 at 25 a second, then the encoder.
  const std::vector<std::string> gst_source{
      "gst-launch-1.0",
      "-q",
      "videotestsrc",
      "is-live=true",
      "num-buffers=75",
      "!",
      "video/x-raw,width=176,height=144,framerate=25/1,format=I420",
      "!"};
  const std::vector<std::string> ffmpeg_source{"ffmpeg", "-nostdin", "-loglevel",
                                               "error",  "-re",      "-f",
                                               "lavfi",  "-i",       "testsrc=size=176x144:rate=25",
                                               "-t",     "3",        "-sdp_file",
                                               sdp};
  struct Case {
    const char* name;
    std::vector<std::string> sender;  // appended to its source
    std::string description;          // written by the test; empty: ffmpeg writes it
  };
  const std::string head =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
  for (const Case& c :
       {Case{"rtph263ppay",
             {"avenc_h263p", "!", "rtph263ppay", "!", "udpsink", "host=127.0.0.1", "port=5004"},
             head + "m=video 5004 RTP/AVP 96\r\na=rtpmap:96 H263-1998/90000\r\n"},
        Case{"rtpjpegpay",
             {"jpegenc", "!", "rtpjpegpay", "!", "udpsink", "host=127.0.0.1", "port=5004"},
             head + "m=video 5004 RTP/AVP 26\r\n"},
        Case{"ffmpeg h263p", {"-c:v", "h263p", "-f", "rtp", "rtp://127.0.0.1:5004"}, ""},
        Case{"ffmpeg mjpeg",
             {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-huffman", "default", "-f", "rtp",
              "rtp://127.0.0.1:5004"},
             ""},
        Case{"ffmpeg mpeg1video",
             {"-c:v", "mpeg1video", "-f", "rtp", "rtp://127.0.0.1:5004"},
             ""}}) {
    SCOPED_TRACE(c.name);
    std::remove(sdp.c_str());
    std::vector<std::string> sender = c.description.empty() ? ffmpeg_source : gst_source;
    sender.insert(sender.end(), c.sender.begin(), c.sender.end());
    std::optional<Child> early;
    if (c.description.empty()) {
      early.emplace(sender, Env{});
      ASSERT_TRUE(wait_until([&] { return std::ifstream(sdp).peek() == 'v'; }, 30));
    } else {
      std::ofstream(sdp) << c.description;
    }
    Receiver r(16, {"--sdp", sdp});
    ASSERT_TRUE(r.window_up()) << r.output();
    std::optional<Child> late;
    if (!early) late.emplace(sender, Env{});
    Child& s = early ? *early : *late;
    EXPECT_EQ(s.wait(60), 0) << s.output();
    EXPECT_TRUE(wait_until(
        [&] {
          const auto v = r.window();
          return v && v->port.w == kW && v->port.h == kH;
        },
        5));
    EXPECT_EQ(r.quit(), 0);
    const std::string out = r.output();
    unsigned long long shown = 0;
    const auto at = out.rfind("Shown ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "Shown %llu frames", &shown), 1) << out;
    EXPECT_GE(shown, 20u) << out;
    EXPECT_TRUE(contains(out, "0 malformed datagrams, 0 undecodable")) << out;
  }
}

TEST(CapsendToCaprecv, ABadDestinationListIsRefused) {
  const RunResult r = run({kCapsend, "-D", "/nonexistent/video9", "--send", "--to", "a,,b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "Destination list 'a,,b': entry 2 '' is empty\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "No video device")) << r.out;
}

}  // namespace
