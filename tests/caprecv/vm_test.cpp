// capsend --send and caprecv on real drivers, inside the test VM
// (tests/caprecv/CMakeLists.txt boots it): every codec from the kernel's
// virtual capture driver to caprecv under one Xvfb, and the VM's USB camera
// sending from one host to another over a lossy link.
#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "support.h"
#include "uvc_pattern.h"

using namespace cvtest;

namespace {

const std::string kCapsend = CAPSEND_BIN;
const std::string kCaprecv = CAPRECV_BIN;
constexpr int kScreenW = 1400, kScreenH = 1024;
const std::vector<std::string> kReceiverPlace{"-geometry", "+700+0"};

bool in_vm() {
  return getenv("VIDEO_IN_VM") != nullptr;
}

std::string sh(const std::string& command) {
  return run({"/bin/sh", "-c", command}, {}, 120).out;
}

std::optional<long> sent_of(const std::string& out) {
  const auto at = out.rfind("Sent ");
  long n = 0;
  if (at == std::string::npos || std::sscanf(out.c_str() + at, "Sent %ld frames", &n) != 1)
    return std::nullopt;
  return n;
}

struct Shown {
  long shown, missing, incomplete, malformed, undecodable, held;
};

std::optional<Shown> shown_of(const std::string& out) {
  const auto at = out.rfind("Shown ");
  Shown s{};
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at,
                  "Shown %ld frames\nLost: %ld missing by number, %ld incomplete, %ld malformed "
                  "datagrams, %ld undecodable, %ld held until a key frame",
                  &s.shown, &s.missing, &s.incomplete, &s.malformed, &s.undecodable,
                  &s.held) != 6) {
    return std::nullopt;
  }
  return s;
}

// Quits a program through its Quit button (the last one of its window).
int quit(const Xvfb& x, Child& c, std::size_t buttons) {
  const auto v = find_viewer(x.display(), buttons);
  if (!v || !click(x.name(), v->buttons.back())) return -3;
  return c.wait(120);
}

// --- every codec from vivid ---------------------------------------------

struct CodecRun {
  const char* codec;
  const char* title;  // the codec's part of caprecv's title
  bool named;         // caprecv told the codec with -C, else it tells it from the bytes
  bool also_640;      // compared at 640 x 480 too
  bool rtp = false;   // sent as RTP, else as datagrams
};

struct Fidelity {
  bool exact = false;  // the same pixels
  double luma = -1;    // PSNR of the luma, dB
  double rgb = -1;     // PSNR of the colour channels, dB
};

// The sender's and the receiver's picture areas, w x h, compared; nothing
// while either is not of that size.
std::optional<Fidelity> compare(const Xvfb& x, int w, int h) {
  const auto sender = find_viewer(x.display(), 3);
  const auto receiver = find_viewer(x.display(), 2);
  if (!sender || !receiver || receiver->port.w != w || receiver->port.h != h ||
      sender->port.w != w) {
    return std::nullopt;
  }
  Shot a(x.display(), sender->port), b(x.display(), receiver->port);
  // Where the sender's picture has content: at 640 x 480 vivid's S-Video
  // input fills only the top left corner, the rest is black.
  int cw = 0, ch = 0;
  std::set<int> colours;
  for (int y = 0; y < h; ++y)
    for (int px = 0; px < w; ++px) {
      const Rgb c = a.at(px, y);
      if (c.r + c.g + c.b < 48) continue;
      cw = std::max(cw, px + 1);
      ch = std::max(ch, y + 1);
      colours.insert((c.r / 64) * 16 + (c.g / 64) * 4 + c.b / 64);
    }
  // The driver's bars on the sender's screen, not an empty area.
  if (colours.size() < 4) return std::nullopt;
  return Fidelity{rxtest::same_pixels(a, b, w, h), rxtest::luma_psnr(a, b, cw, ch),
                  rxtest::psnr(a, b, cw, ch)};
}

// The floors for lossy codecs: the luma within 30 dB, and the colours near
// enough that a swapped or shifted channel shows (4:2:0 chroma at the edges
// of vivid's bars keeps the colour PSNR near 25 dB at 176 x 144).
constexpr double kLumaFloor = 30;
constexpr double kColourFloor = 22;

// vivid's S-Video input at 25 frames a second, its colour bars without text
// (a still picture, so that the two windows show the same one), at depth 24.
TEST(VideoVivid, EveryCodecFromCapsendToCaprecv) {
  if (!in_vm()) GTEST_SKIP() << "runs inside the test VM";
  sh("v4l2-ctl -d /dev/video0 -c osd_text_mode=2");
  sh("sysctl -qw net.core.rmem_max=4194304");
  for (const CodecRun& c :
       {CodecRun{"RAW", "RAW", false, false}, CodecRun{"H261", "H261", true, false},
        CodecRun{"H263", "H263", false, false}, CodecRun{"JPEG", "Jpeg", false, true},
        CodecRun{"MPEG", "Mpeg1", true, true}, CodecRun{"H263", "H263", false, false, true},
        CodecRun{"JPEG", "Jpeg", false, true, true}, CodecRun{"MPEG", "Mpeg1", true, true, true}}) {
    SCOPED_TRACE(std::string(c.codec) + (c.rtp ? " over RTP" : ""));
    Xvfb x(24, kScreenW, kScreenH);
    ASSERT_TRUE(x.ok());
    std::vector<std::string> rargs{kCaprecv};
    if (c.named) rargs.insert(rargs.end(), {"-C", c.codec});
    rargs.insert(rargs.end(), kReceiverPlace.begin(), kReceiverPlace.end());
    Child caprecv(rargs, {{"DISPLAY", x.name()}});
    ASSERT_TRUE(wait_until([&] { return find_viewer(x.display(), 2) || !caprecv.alive(); }, 120));
    Child capsend({kCapsend, "-x", "24", "-C", c.codec, c.rtp ? "--wire=rtp" : "--wire=datagram",
                   "--send", "--to", "127.0.0.1"},
                  {{"DISPLAY", x.name()}});

    for (const auto& [w, h] : {std::pair{176, 144}, std::pair{640, 480}}) {
      if (w == 640) {
        if (!c.also_640) break;
        const auto v = find_viewer(x.display(), 3);
        ASSERT_TRUE(v);
        ASSERT_TRUE(choose_menu_entry(x.display(), x.name(), v->buttons[1], 4, 7));
      }
      // The best of the comparisons over two seconds once both show the
      // picture: the two windows may show different frames for a moment.
      const bool raw = std::string(c.codec) == "RAW";
      Fidelity f;
      wait_until([&] { return compare(x, w, h).has_value(); }, 120);
      for (int i = 0; i < 10; ++i) {
        if (const auto now = compare(x, w, h)) {
          f.exact = f.exact || now->exact;
          f.luma = std::max(f.luma, now->luma);
          f.rgb = std::max(f.rgb, now->rgb);
        }
        usleep(200 * 1000);
      }
      std::printf("[ measured ] %s %dx%d: PSNR %.1f dB luma, %.1f dB colour%s\n", c.codec, w, h,
                  f.luma, f.rgb, f.exact ? " (identical)" : "");
      if (!(raw ? f.exact : f.luma >= kLumaFloor && f.rgb >= kColourFloor)) {
        const std::string shot = std::string(c.codec) + "-" + std::to_string(w) + ".png";
        sh("xwd -root -silent -display " + x.name() + " | convert xwd:- png:" + shot);
        ADD_FAILURE() << "the screen is in " << shot;
      }
      if (raw) {
        EXPECT_TRUE(f.exact) << capsend.output() << caprecv.output();
      } else {
        EXPECT_GE(f.luma, kLumaFloor) << capsend.output() << caprecv.output();
        EXPECT_GE(f.rgb, kColourFloor);
      }
    }
    const auto v = find_viewer(x.display(), 2);
    ASSERT_TRUE(v);
    EXPECT_EQ(window_title(x.display(), *v), std::string("Remote Video : ") + c.title);

    EXPECT_EQ(quit(x, capsend, 3), 0) << capsend.output();
    usleep(1000 * 1000);  // the last frames on their way
    EXPECT_EQ(quit(x, caprecv, 2), 0) << caprecv.output();
    const auto sent = sent_of(capsend.output());
    const auto shown = shown_of(caprecv.output());
    ASSERT_TRUE(sent) << capsend.output();
    ASSERT_TRUE(shown) << caprecv.output();
    std::printf("[ measured ] %s: %ld sent, %ld shown\n", c.codec, *sent, shown->shown);
    EXPECT_GT(*sent, 0);
    // Every frame sent was shown, on a link that loses nothing.
    EXPECT_EQ(shown->shown, *sent) << caprecv.output();
    EXPECT_EQ(
        shown->missing + shown->incomplete + shown->malformed + shown->undecodable + shown->held, 0)
        << caprecv.output();
  }
}

// What caprecv's Repaired line says.
struct Repaired {
  long asked, recovered, key_frames;
};

std::optional<Repaired> repaired_of(const std::string& out) {
  const auto at = out.rfind("Repaired: ");
  Repaired r{};
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at,
                  "Repaired: %ld packets asked again, %ld recovered, %ld key frames asked",
                  &r.asked, &r.recovered, &r.key_frames) != 3) {
    return std::nullopt;
  }
  return r;
}

// The moments caprecv's -v lines say frames were shown.
std::vector<double> shown_times(const std::string& out) {
  std::vector<double> times;
  for (auto at = out.find(" shown at "); at != std::string::npos;
       at = out.find(" shown at ", at + 1)) {
    times.push_back(std::strtod(out.c_str() + at + 10, nullptr));
  }
  return times;
}

// vivid's picture in H.263 over RTP from host vr1 to a multicast group that
// hosts vr2 and vr3 joined, each with its own display, while netem on vr1
// drops 1 %, then 3 % of the packets: both show nearly every frame, none broken (no
// frame that did not decode), repair brings most losses back, and the
// counts add up: every frame sent is shown, held until a key frame, or lost.
TEST(VideoVivid, RtpToAGroupOfTwoThroughALossyLink) {
  if (!in_vm()) GTEST_SKIP() << "runs inside the test VM";
  sh("v4l2-ctl -d /dev/video0 -c osd_text_mode=2");
  ASSERT_EQ(run({NETNS_LAB, "up", "vr", "3"}).status, 0);
  for (const char* host : {"vr1", "vr2", "vr3"})
    sh(std::string("ip netns exec ") + host + " ip route add 224.0.0.0/4 dev eth0");
  const std::string group = "239.255.0.9";
  for (const int loss : {1, 3}) {
    SCOPED_TRACE(std::to_string(loss) + " % loss");
    std::vector<std::unique_ptr<Xvfb>> screens;
    std::vector<std::unique_ptr<Child>> receivers;
    for (const char* host : {"vr2", "vr3"}) {
      screens.push_back(std::make_unique<Xvfb>(24, kScreenW, kScreenH));
      ASSERT_TRUE(screens.back()->ok());
      // -v: a failure's output says why each frame was dropped.
      receivers.push_back(std::make_unique<Child>(
          std::vector<std::string>{"ip", "netns", "exec", host, kCaprecv, "-v", "--group", group},
          Env{{"DISPLAY", screens.back()->name()}}));
      ASSERT_TRUE(
          wait_until([&] { return find_viewer(screens.back()->display(), 2).has_value(); }, 120))
          << receivers.back()->output();
    }
    Xvfb x(24, kScreenW, kScreenH);
    ASSERT_TRUE(x.ok());
    Child capsend({"ip", "netns", "exec", "vr1", kCapsend, "-x", "24", "-C", "H263", "-v", "--send",
                   "--to", group},
                  {{"DISPLAY", x.name()}});
    // The loss begins once both receivers have shown the stream (their
    // picture areas are 176 wide from the start): a receiver that never
    // heard the stream's first packets cannot ask for them.
    for (const auto& receiver : receivers) {
      EXPECT_TRUE(wait_until([&] { return !shown_times(receiver->output()).empty(); }, 120))
          << capsend.output();
    }
    sh("ip netns exec vr1 tc qdisc add dev eth0 root netem loss " + std::to_string(loss) + "%");
    usleep(15 * 1000 * 1000);
    sh("ip netns exec vr1 tc qdisc del dev eth0 root");
    usleep(2 * 1000 * 1000);  // the last key frame asked for on its way
    EXPECT_EQ(quit(x, capsend, 3), 0) << capsend.output();
    const auto sent = sent_of(capsend.output());
    ASSERT_TRUE(sent) << capsend.output();
    usleep(1000 * 1000);
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      SCOPED_TRACE(i == 0 ? "vr2" : "vr3");
      EXPECT_EQ(quit(*screens[i], *receivers[i], 2), 0) << receivers[i]->output();
      const auto shown = shown_of(receivers[i]->output());
      const auto repaired = repaired_of(receivers[i]->output());
      ASSERT_TRUE(shown && repaired) << receivers[i]->output();
      std::printf(
          "[ measured ] RTP H.263 to a group at %d %% loss: %ld sent, %ld shown, %ld held, %ld "
          "lost; %ld packets asked again, %ld recovered, %ld key frames asked\n",
          loss, *sent, shown->shown, shown->held, shown->incomplete, repaired->asked,
          repaired->recovered, repaired->key_frames);
      EXPECT_EQ(shown->undecodable + shown->malformed, 0) << receivers[i]->output();
      EXPECT_GE(shown->shown, *sent * 95 / 100);
      EXPECT_LE(shown->shown + shown->held, *sent);
      EXPECT_GE(shown->shown + shown->held + shown->incomplete, *sent);
      // Repair brings back nearly all that was asked for; at 1 % a run may
      // lose nothing at all.
      EXPECT_GE(repaired->recovered * 10, repaired->asked * 9);
      if (loss >= 3) {
        EXPECT_GT(repaired->recovered, 0);
      }
    }
  }
  run({NETNS_LAB, "down", "vr"});
}

// --- repair against GStreamer's rtpbin ------------------------------------

long count_of(const std::string& out, const std::string& what) {
  long n = 0;
  for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
  return n;
}

// GStreamer's plugin registry, kept beside the test between runs (the VM's
// home is not writable, and scanning the plugins costs the emulated CPU).
std::string working_folder() {
  char here[4096] = ".";
  if (!getcwd(here, sizeof here)) std::snprintf(here, sizeof here, ".");
  return here;
}
Env gst_registry() {
  return {{"GST_REGISTRY", working_folder() + "/gst-registry.bin"}};
}

// Stops a program with SIGINT, as a user's Ctrl-C.
int interrupt(Child& c) {
  ::kill(c.pid(), SIGINT);
  return c.wait(60);
}

// GStreamer's rtpbin with retransmission (gst-rtx) sends vivid's picture in
// H.263+ from host vg1 to caprecv --sdp on host vg2 while netem on vg1 drops
// 3 % of the packets: caprecv asks again for what is lost, rtprtxsend's
// retransmissions repair it, nearly every frame is shown and none broken.
TEST(VideoVivid, RepairOfGStreamersRtpbinStream) {
  if (!in_vm()) GTEST_SKIP() << "runs inside the test VM";
  if (std::string(GST_RTX).empty()) GTEST_SKIP() << "gst-rtx not built (no GStreamer headers)";
  sh("v4l2-ctl -d /dev/video0 -c osd_text_mode=2");
  ASSERT_EQ(run({NETNS_LAB, "up", "vg", "2"}).status, 0);
  const Env gst_env = gst_registry();
  const std::string loss = "ip netns exec vg1 tc qdisc add dev eth0 root netem loss 3%";
  const std::string clean = "ip netns exec vg1 tc qdisc del dev eth0 root";
  constexpr int kLossSeconds = 10;

  {
    SCOPED_TRACE("gst-rtx send -> caprecv --sdp");
    const std::string sdp = working_folder() + "/gst-rtx.sdp";
    std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 10.1.2.37\r\ns=gst-rtx\r\nc=IN IP4 "
                          "10.1.2.38\r\nt=0 0\r\nm=video 5004 RTP/AVPF 96 97\r\n"
                          "a=rtpmap:96 H263-1998/90000\r\na=rtcp-fb:96 nack\r\n"
                          "a=rtcp-fb:96 nack pli\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n";
    Xvfb x(24, kScreenW, kScreenH);
    ASSERT_TRUE(x.ok());
    Child caprecv({"ip", "netns", "exec", "vg2", kCaprecv, "-v", "--sdp", sdp},
                  {{"DISPLAY", x.name()}});
    ASSERT_TRUE(wait_until([&] { return find_viewer(x.display(), 2).has_value(); }, 120))
        << caprecv.output();
    Child sender({"ip", "netns", "exec", "vg1", GST_RTX, "send", "--to", "10.1.2.38", "--port",
                  "5004", "-v", "--",
                  // vivid flags its frames interlaced, which avenc_h263p refuses.
                  "v4l2src device=/dev/video0 ! video/x-raw,width=176,height=144 ! capssetter "
                  "caps=video/x-raw,interlace-mode=progressive ! videoconvert ! avenc_h263p ! "
                  "rtph263ppay pt=96 mtu=1200"},
                 gst_env);
    // The loss begins once the stream flows: a first start of GStreamer in
    // the VM may take a while.
    ASSERT_TRUE(wait_until([&] { return !shown_times(caprecv.output()).empty(); }, 180))
        << sender.output() << caprecv.output();
    sh(loss);
    usleep(kLossSeconds * 1000 * 1000);
    sh(clean);
    usleep(2 * 1000 * 1000);
    EXPECT_EQ(interrupt(sender), 0) << sender.output();
    usleep(1000 * 1000);
    EXPECT_EQ(quit(x, caprecv, 2), 0) << caprecv.output();
    const long sent = count_of(sender.output(), "gst-rtx: frame ");
    const auto shown = shown_of(caprecv.output());
    const auto repaired = repaired_of(caprecv.output());
    ASSERT_TRUE(shown && repaired) << caprecv.output();
    std::printf(
        "[ measured ] gst-rtx send to caprecv at 3 %% loss: %ld sent, %ld shown, %ld held, %ld "
        "lost; %ld packets asked again, %ld recovered, %ld key frames asked\n",
        sent, shown->shown, shown->held, shown->incomplete, repaired->asked, repaired->recovered,
        repaired->key_frames);
    EXPECT_GT(repaired->recovered, 0) << caprecv.output();
    EXPECT_EQ(shown->undecodable + shown->malformed, 0) << caprecv.output();
    EXPECT_GE(shown->shown, sent * 95 / 100) << sender.output();
  }
  run({NETNS_LAB, "down", "vg"});
}

// gst-rtx's summary line, as a receiver.
struct GstReceived {
  long received, lost, asked, retransmitted;
};

std::optional<GstReceived> gst_received_of(const std::string& out) {
  const auto at = out.rfind("gst-rtx: ");
  GstReceived r{};
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at,
                  "gst-rtx: %ld packets received, %ld lost, %ld retransmissions asked, %ld "
                  "retransmitted packets received",
                  &r.received, &r.lost, &r.asked, &r.retransmitted) != 4) {
    return std::nullopt;
  }
  return r;
}

// capsend sends vivid's picture in H.263 from host vg1 to GStreamer's rtpbin
// with retransmission (gst-rtx receive) on host vg2 while netem on vg1 drops
// 3 % of the packets: GStreamer's jitter buffer asks again, our
// retransmissions reach it, and fewer packets stay lost than come back.
TEST(VideoVivid, OurRetransmissionsRepairGStreamersRtpbin) {
  if (!in_vm()) GTEST_SKIP() << "runs inside the test VM";
  if (std::string(GST_RTX).empty()) GTEST_SKIP() << "gst-rtx not built (no GStreamer headers)";
  sh("v4l2-ctl -d /dev/video0 -c osd_text_mode=2");
  ASSERT_EQ(run({NETNS_LAB, "up", "vg", "2"}).status, 0);
  Child receiver({"ip", "netns", "exec", "vg2", GST_RTX, "receive", "--port", "5004", "--caps",
                  "application/x-rtp,media=video,encoding-name=H263-2000,clock-rate=90000,"
                  "payload=96",
                  "--", "rtph263pdepay ! avdec_h263 ! fakesink"},
                 gst_registry());
  Xvfb x(24, kScreenW, kScreenH);
  ASSERT_TRUE(x.ok());
  Child capsend({"ip", "netns", "exec", "vg1", kCapsend, "-x", "24", "-C", "H263", "-v", "--send",
                 "--to", "10.1.2.38"},
                {{"DISPLAY", x.name()}});
  ASSERT_TRUE(wait_until([&] { return find_viewer(x.display(), 3).has_value(); }, 120))
      << capsend.output();
  // The loss begins once the stream flows through GStreamer (its pipeline
  // plays from the first packets on; a first start may take a while).
  ASSERT_TRUE(wait_until(
      [&] { return receiver.output().find("gst-rtx: playing") != std::string::npos; }, 180))
      << receiver.output();
  usleep(2 * 1000 * 1000);
  sh("ip netns exec vg1 tc qdisc add dev eth0 root netem loss 3%");
  usleep(10 * 1000 * 1000);
  sh("ip netns exec vg1 tc qdisc del dev eth0 root");
  usleep(2 * 1000 * 1000);
  EXPECT_EQ(quit(x, capsend, 3), 0) << capsend.output();
  usleep(1000 * 1000);
  EXPECT_EQ(interrupt(receiver), 0) << receiver.output();
  const auto got = gst_received_of(receiver.output());
  ASSERT_TRUE(got) << receiver.output();
  const long retransmitted = count_of(capsend.output(), "capsend: retransmitted packet");
  std::printf(
      "[ measured ] capsend to gst-rtx receive at 3 %% loss: %ld packets received, %ld lost, %ld "
      "retransmissions asked, %ld retransmitted packets received (capsend sent %ld)\n",
      got->received, got->lost, got->asked, got->retransmitted, retransmitted);
  EXPECT_GT(retransmitted, 0) << capsend.output();
  EXPECT_GT(got->retransmitted, 0) << receiver.output();
  // What GStreamer still gives up is its own timing: its requests wait for
  // RTCP's interval at times, and a late one asks for a packet no longer due.
  EXPECT_LT(got->lost, got->retransmitted) << receiver.output();
  run({NETNS_LAB, "down", "vg"});
}

// --- the USB camera across two hosts -------------------------------------

// The camera's picture in the receiver's window: its frame counter, when the
// picture is whole (both rows of counter cells agree, the bars are right).
std::optional<std::uint16_t> counter_shown(const Xvfb& x, int w, int h) {
  const auto v = find_viewer(x.display(), 2);
  if (!v || v->port.w != w || v->port.h != h) return std::nullopt;
  Shot shot(x.display(), v->port);
  auto rgb = [&](int px, int py) {
    const Rgb c = shot.at(px, py);
    return uvc_pattern::Rgb{static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g),
                            static_cast<uint8_t>(c.b)};
  };
  if (!uvc_pattern::bars_mismatch(w, h, rgb, 40).empty()) return std::nullopt;
  return uvc_pattern::read_counter(w, h,
                                   [&](int px, int py) { return uvc_pattern::luma(rgb(px, py)); });
}

double monotonic_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Watches the receiver's picture for `seconds`: every picture shown is whole
// and the counter never goes back. Returns the pictures seen.
int watch(const Xvfb& x, double seconds, std::optional<std::uint16_t>* last, std::string* fault) {
  int seen = 0;
  const double end = monotonic_now() + seconds;
  while (monotonic_now() < end) {
    const auto v = find_viewer(x.display(), 2);
    if (v && v->port.w == 176) {
      const auto c = counter_shown(x, 176, 144);
      if (!c) {
        if (fault->empty()) *fault = "a broken picture on the screen";
      } else {
        if (*last && *c < **last && fault->empty())
          *fault =
              "the counter went back from " + std::to_string(**last) + " to " + std::to_string(*c);
        *last = c;
        ++seen;
      }
    }
    usleep(100 * 1000);
  }
  return seen;
}

// Host vh1 sends the USB camera's picture in H.263 to host vh2 (--to vh2);
// netem on vh1 drops 1 % of the IP fragments (a datagram is 23 of them on
// this link: about a fifth of the frames) for ten seconds. caprecv keeps
// going, never shows a broken picture, shows pictures again within a second
// once the loss stops, and counts no more frames missing than netem dropped
// fragments. Then a sender that names vh2's network ("S" entry) takes over.
TEST(VideoHosts, LossBetweenTwoHostsAndASubnetEntry) {
  if (!in_vm()) GTEST_SKIP() << "runs inside the test VM";
  const RunResult cam = run({UVC_CAMERA, "start", UVC_GADGET}, {}, 180);
  if (cam.status == 77) GTEST_SKIP() << "no USB camera in this VM: " << cam.out;
  ASSERT_EQ(cam.status, 0) << cam.out;
  const std::string node = cam.out.substr(0, cam.out.find('\n'));
  sh("sysctl -qw net.core.rmem_max=4194304");
  ASSERT_EQ(run({NETNS_LAB, "up", "vh", "2"}).status, 0);

  Xvfb x(24, kScreenW, kScreenH);
  ASSERT_TRUE(x.ok());
  const Env display{{"DISPLAY", x.name()}};
  std::vector<std::string> rargs{"ip", "netns", "exec", "vh2", kCaprecv, "-v"};
  rargs.insert(rargs.end(), kReceiverPlace.begin(), kReceiverPlace.end());
  Child caprecv(rargs, display);
  ASSERT_TRUE(wait_until([&] { return find_viewer(x.display(), 2) || !caprecv.alive(); }, 120));
  auto start_sender = [&](const std::string& to) {
    return std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", "vh1", kCapsend, "-D", node, "--adapt",
                                 "-x", "24", "-C", "H263", "--wire=datagram", "--send", "--to", to},
        display);
  };
  auto capsend = start_sender("vh2");
  std::optional<std::uint16_t> last;
  std::string fault;
  ASSERT_TRUE(wait_until([&] { return counter_shown(x, 176, 144).has_value(); }, 120))
      << capsend->output() << caprecv.output();

  EXPECT_GT(watch(x, 3, &last, &fault), 0) << "a clean link";
  sh("ip netns exec vh1 tc qdisc add dev eth0 root netem loss 1%");
  const int during = watch(x, 10, &last, &fault);
  // The loss stops before netem's count is read, so that every fragment it
  // dropped is in the count.
  EXPECT_EQ(run({"/bin/sh", "-c", "ip netns exec vh1 tc qdisc change dev eth0 root netem loss 0%"},
                {}, 120)
                .status,
            0);
  const double stopped = monotonic_now();
  const std::string qdisc = sh("ip netns exec vh1 tc -s qdisc show dev eth0");
  sh("ip netns exec vh1 tc qdisc del dev eth0 root");
  const int after = watch(x, 4, &last, &fault);
  EXPECT_EQ(fault, "");
  EXPECT_GT(during, 0) << "caprecv kept going";
  EXPECT_GT(after, 0);

  // Pictures again within a second of the loss's end.
  double recovered = -1;
  for (double t : shown_times(caprecv.output())) {
    if (t > stopped) {
      recovered = t - stopped;
      break;
    }
  }
  std::printf("[ measured ] pictures again %.3f s after the loss stopped\n", recovered);
  EXPECT_GE(recovered, 0);
  EXPECT_LE(recovered, 1.0) << "counting from the end of the loss";

  EXPECT_EQ(quit(x, *capsend, 3), 0) << capsend->output();
  const auto sent = sent_of(capsend->output());
  ASSERT_TRUE(sent) << capsend->output();

  // A sender on vh1 that names the network of vh2: its broadcasts are shown
  // once the first sender has been silent for two seconds.
  capsend = start_sender("Svh2");
  std::optional<std::uint16_t> restarted;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto c = counter_shown(x, 176, 144);
        if (c && last && *c < *last) restarted = c;
        return restarted.has_value();
      },
      120))
      << "the new sender's camera counts from 0 again";
  EXPECT_EQ(quit(x, *capsend, 3), 0) << capsend->output();
  const auto broadcast_sent = sent_of(capsend->output());
  usleep(1000 * 1000);
  EXPECT_EQ(quit(x, caprecv, 2), 0);
  run({UVC_CAMERA, "stop"}, {}, 120);
  run({NETNS_LAB, "down", "vh"});

  const auto shown = shown_of(caprecv.output());
  ASSERT_TRUE(shown) << caprecv.output();
  ASSERT_TRUE(broadcast_sent);
  unsigned long dropped = 0;
  const auto at = qdisc.find("(dropped ");
  ASSERT_NE(at, std::string::npos) << qdisc;
  dropped = std::stoul(qdisc.substr(at + 9));
  const long lost = shown->missing + shown->incomplete;
  std::printf(
      "[ measured ] %ld + %ld sent, %ld shown, %ld missing, %ld incomplete, %ld held, %ld "
      "undecodable; netem dropped %lu fragments\n",
      *sent, *broadcast_sent, shown->shown, shown->missing, shown->incomplete, shown->held,
      shown->undecodable, dropped);
  // Every frame is accounted for. Each frame lost took at least one dropped
  // fragment; with 1 % dropped, few frames lose two.
  EXPECT_GT(lost, 0);
  EXPECT_LE(lost, static_cast<long>(dropped));
  EXPECT_GE(2 * lost, static_cast<long>(dropped));
  EXPECT_EQ(shown->malformed + shown->undecodable, 0);
}

// What the first datagram of a JPEG message tells of the JPEG: its size, the
// luma's sampling factors and whether it has restart markers.
struct JpegHead {
  int w = 0, h = 0;
  int luma_sampling = 0;
  bool restarts = false;
};

std::optional<JpegHead> jpeg_head(const std::uint8_t* p, std::size_t n) {
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return std::nullopt;
  JpegHead head;
  for (std::size_t at = 2; at + 4 <= n && p[at] == 0xFF;) {
    const std::uint8_t m = p[at + 1];
    if (m == 0xDA) return head;
    if (m == 0xDD) head.restarts = true;
    if (m == 0xC0 && at + 12 <= n) {
      head.h = p[at + 5] << 8 | p[at + 6];
      head.w = p[at + 7] << 8 | p[at + 8];
      head.luma_sampling = p[at + 11];
    }
    at += 2 + static_cast<std::size_t>(p[at + 2] << 8 | p[at + 3]);
  }
  return std::nullopt;
}

// PSNR of the luma of two pictures below the camera's counter band (the
// top quarter, which changes from frame to frame).
double bars_luma_psnr(const Shot& a, const Shot& b, int w, int h) {
  double sum = 0;
  long n = 0;
  auto luma = [](Rgb c) { return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b; };
  for (int y = h / 4; y < h; ++y)
    for (int px = 0; px < w; ++px) {
      const double d = luma(a.at(px, y)) - luma(b.at(px, y));
      sum += d * d;
      ++n;
    }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// The USB camera's own frames sent with -C JPEG: its MJPEG at its own size
// goes out as the camera made it (4:2:2 with restart markers; a frame
// compressed here is 4:2:0 without), caught on the video port; its YUYV,
// encoded without a detour through RGB, arrives within the floor; the
// sender follows Zoom changes while it sends.
TEST(VideoHosts, TheCamerasOwnFramesAreSent) {
  if (!in_vm()) GTEST_SKIP() << "runs inside the test VM";
  const RunResult cam = run({UVC_CAMERA, "start", UVC_GADGET}, {}, 180);
  if (cam.status == 77) GTEST_SKIP() << "no USB camera in this VM: " << cam.out;
  ASSERT_EQ(cam.status, 0) << cam.out;
  const std::string node = cam.out.substr(0, cam.out.find('\n'));
  sh("sysctl -qw net.core.rmem_max=4194304");
  Xvfb x(24, kScreenW, kScreenH);
  ASSERT_TRUE(x.ok());
  const Env display{{"DISPLAY", x.name()}};
  auto zoom = [&](int entry) {
    const auto v = find_viewer(x.display(), 3);
    return v && choose_menu_entry(x.display(), x.name(), v->buttons[1], entry, 8);
  };

  {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    const int room = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    const timeval wait{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(3752);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    Child capsend({kCapsend, "-D", node, "--adapt=MJPG", "-x", "24", "-C", "JPEG", "-v",
                   "--wire=datagram", "--send", "--to", "127.0.0.1"},
                  display);
    ASSERT_TRUE(wait_until([&] { return find_viewer(x.display(), 3) || !capsend.alive(); }, 120));
    ASSERT_TRUE(zoom(4)) << capsend.output();
    int camera_made = 0, other = 0;
    std::vector<std::uint8_t> datagram(65536);
    const double end = monotonic_now() + 120;
    while (camera_made < 5 && monotonic_now() < end) {
      const ssize_t n = recv(sock, datagram.data(), datagram.size(), 0);
      if (n <= 20) continue;
      const auto head = jpeg_head(datagram.data() + 20, static_cast<std::size_t>(n) - 20);
      if (!head || head->w != 640 || head->h != 480) continue;
      ++(head->restarts && head->luma_sampling == 0x21 ? camera_made : other);
    }
    close(sock);
    EXPECT_EQ(quit(x, capsend, 3), 0) << capsend.output();
    std::printf("[ measured ] MJPEG 640x480: %d frames as the camera made them, %d others\n",
                camera_made, other);
    EXPECT_GE(camera_made, 5) << capsend.output();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(capsend.output().find("compressed again"), std::string::npos) << capsend.output();
  }

  std::vector<std::string> rargs{kCaprecv};
  rargs.insert(rargs.end(), kReceiverPlace.begin(), kReceiverPlace.end());
  Child caprecv(rargs, display);
  ASSERT_TRUE(wait_until([&] { return find_viewer(x.display(), 2) || !caprecv.alive(); }, 120));
  Child capsend({kCapsend, "-D", node, "--adapt=YUYV", "-x", "24", "-C", "JPEG", "--wire=datagram",
                 "--send", "--to", "127.0.0.1"},
                display);
  ASSERT_TRUE(wait_until([&] { return counter_shown(x, 176, 144).has_value(); }, 120))
      << capsend.output() << caprecv.output();
  ASSERT_TRUE(zoom(4));
  EXPECT_TRUE(wait_until([&] { return counter_shown(x, 640, 480).has_value(); }, 120))
      << capsend.output() << caprecv.output();
  double best = 0;
  for (int i = 0; i < 10; ++i) {
    const auto sender = find_viewer(x.display(), 3);
    const auto receiver = find_viewer(x.display(), 2);
    if (sender && receiver && sender->port.w == 640 && receiver->port.w == 640) {
      Shot a(x.display(), sender->port), b(x.display(), receiver->port);
      best = std::max(best, bars_luma_psnr(a, b, 640, 480));
    }
    usleep(200 * 1000);
  }
  std::printf("[ measured ] YUYV 640x480 as JPEG: luma PSNR %.1f dB below the counter\n", best);
  EXPECT_GE(best, kLumaFloor);
  // A size the camera does not have: its next larger one, scaled.
  ASSERT_TRUE(zoom(2));
  EXPECT_TRUE(wait_until([&] { return counter_shown(x, 320, 240).has_value(); }, 120))
      << capsend.output() << caprecv.output();

  EXPECT_EQ(quit(x, capsend, 3), 0) << capsend.output();
  usleep(1000 * 1000);
  EXPECT_EQ(quit(x, caprecv, 2), 0);
  run({UVC_CAMERA, "stop"}, {}, 120);
  const auto sent = sent_of(capsend.output());
  const auto shown = shown_of(caprecv.output());
  ASSERT_TRUE(sent && shown) << capsend.output() << caprecv.output();
  EXPECT_EQ(shown->shown, *sent);
  EXPECT_EQ(shown->missing + shown->incomplete + shown->malformed + shown->undecodable, 0)
      << caprecv.output();
}

}  // namespace
