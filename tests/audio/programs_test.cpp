// audsend and audrecv as real processes: their sound devices are ALSA's
// default device, pointed at files by a private ALSA configuration; between
// them real UDP, on loopback or between two network-namespace hosts.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "network.h"
#include "relay.h"
#include "support.h"

namespace {

namespace fs = lanav::test::fs;
using lanav::test::alsa_file_config;
using lanav::test::Child;
using lanav::test::eventually;
using lanav::test::read_file;
using lanav::test::size_of;
using lanav::test::TempDir;
using lanav::test::write_file;
using testing::HasSubstr;

constexpr std::size_t kBuffer = 80000;
constexpr int kAudioPort = 3753;
constexpr std::uint16_t kRtpPort = 5006;

// A buffer of sound that tells where it came from: every buffer differs.
std::string signal_buffer(unsigned index) {
  std::string s(kBuffer, '\0');
  unsigned x = 2463534242u + index * 7919u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Two tones at three quarters of full scale, the same phase at every
// buffer's start.
std::string tone_buffer(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    const double t = static_cast<double>(i) / 16000;
    const double v = 0.45 * std::sin(2 * M_PI * 440 * t) + 0.3 * std::sin(2 * M_PI * 1250 * t);
    s[i] = static_cast<char>(static_cast<int>(128 + 127 * v));
  }
  return s;
}

// The best normalized correlation of `played` with `sent`, `played` shifted
// by up to `lag` samples (a coder's delay).
double correlation(const std::string& sent, const std::string& played, std::size_t lag) {
  double best = -1;
  for (std::size_t d = 0; d <= lag && d < played.size(); ++d) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i + d < played.size() && i < sent.size(); ++i) {
      const double x = static_cast<unsigned char>(sent[i]) - 128.0;
      const double y = static_cast<unsigned char>(played[i + d]) - 128.0;
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

std::size_t count_of(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// One sending and one receiving host (the same one on loopback); `run`
// prefixes their commands (e.g. "ip netns exec NAME").
struct Hosts {
  std::vector<std::string> sender, receiver;
  // Further receiving hosts, each with whether the sender reaches it.
  std::vector<std::pair<std::vector<std::string>, bool>> others = {};
};

// Feeds audsend's recording through a pipe, one buffer at a time, so that the
// sender records a buffer only when the test hands it one.
class Feed {
 public:
  explicit Feed(const fs::path& fifo) : fifo_(fifo) {
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  ~Feed() {
    if (fd_ >= 0) close(fd_);
  }
  // Waits for the sender to open its end (it does when it opens its device).
  bool connect(Child& sender) {
    eventually([&] {
      fd_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
      return fd_ >= 0 || !sender.running();
    });
    if (fd_ < 0) return false;
    fcntl(fd_, F_SETFL, 0);
    // Room for a whole buffer, so that one read takes it at once.
    return fcntl(fd_, F_SETPIPE_SZ, 1 << 20) >= static_cast<int>(kBuffer);
  }
  bool send(const std::string& data) {
    return write(fd_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }

 private:
  fs::path fifo_;
  int fd_ = -1;
};

// Whether a UDP socket in the host that `prefix` runs in is bound to the
// audio port.
bool audio_port_bound(const std::vector<std::string>& prefix) {
  std::string cmd;
  for (const auto& p : prefix) cmd += p + " ";
  cmd += "grep -q ':0EA9 ' /proc/net/udp";
  return std::system(cmd.c_str()) == 0;
}

// How a link is run: the programs' options and the size of each buffer.
struct Link {
  std::vector<std::string> options;  // for both programs
  std::vector<std::string> to;       // audsend's --to, if any
  std::size_t buffer = kBuffer;
  int stop_sender = SIGINT, stop_receiver = SIGTERM;
  std::vector<std::string> rtp = {};  // audsend's --rtp option, if any
  bool lossy = false;                 // a lossy coding: a tone goes over, and must come out alike
  // RTP only: a relay in front of the receiver loses the packets this picks.
  std::function<bool(lanav::rtp::Bytes)> drop = nullptr;
  // RTP only: packets (20 ms each, counted from the first) that never come,
  // not even when asked for again: they play as silence; the relay's other
  // losses are repaired.
  std::vector<std::size_t> silent_packets = {};
};

// Runs a relay in front of the receiver's RTP port while it lives.
class RelayThread {
 public:
  explicit RelayThread(std::function<bool(lanav::rtp::Bytes)> drop) : relay_(kRtpPort) {
    relay_.drop = [this, drop = std::move(drop)](lanav::rtp::Bytes b) {
      const bool lose = drop(b);
      dropped_ += lose;
      return lose;
    };
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        relay_.pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  std::uint16_t port() const { return relay_.port(); }
  int dropped() const { return dropped_; }

 private:
  lanav::rtp::test::Relay relay_;
  std::atomic<int> dropped_ = 0;
  std::jthread thread_;
};

// Sends `buffers` buffers from audsend to audrecv and checks that audrecv
// played exactly them, buffer by buffer, in order; then stops both with a
// signal and checks their summary lines.
void run_link(const Hosts& hosts, unsigned buffers, const Link& link = {}) {
  TempDir dir;
  write_file(dir / "send.conf", alsa_file_config("/dev/null", dir / "feed"));
  Feed feed(dir / "feed");

  std::optional<RelayThread> relay;
  std::vector<std::string> via;
  if (link.drop) {
    relay.emplace(link.drop);
    via = {"--to", "127.0.0.1", "--port", std::to_string(relay->port())};
  }
  auto command = [&](std::vector<std::string> prefix, const char* program, bool sender) {
    prefix.emplace_back(program);
    prefix.insert(prefix.end(), link.options.begin(), link.options.end());
    if (sender) prefix.insert(prefix.end(), link.to.begin(), link.to.end());
    if (sender) prefix.insert(prefix.end(), link.rtp.begin(), link.rtp.end());
    if (sender) prefix.insert(prefix.end(), via.begin(), via.end());
    return prefix;
  };
  // The receivers: the one that must play everything first.
  struct Receiver {
    std::unique_ptr<Child> child;
    fs::path played;
    bool reached;
  };
  std::vector<Receiver> receivers;
  auto all = hosts.others;
  all.insert(all.begin(), {hosts.receiver, true});
  for (std::size_t r = 0; r < all.size(); ++r) {
    const std::string tag = "recv" + std::to_string(r);
    write_file(dir / (tag + ".conf"), alsa_file_config(dir / (tag + ".raw"), ""));
    receivers.push_back({std::make_unique<Child>(command(all[r].first, AUDRECV, false),
                                                 std::map<std::string, std::string>{
                                                     {"ALSA_CONFIG_PATH", dir / (tag + ".conf")}},
                                                 dir / (tag + ".out"), dir / (tag + ".err")),
                         dir / (tag + ".raw"), all[r].second});
    Child& rx = *receivers.back().child;
    ASSERT_TRUE(eventually([&] { return audio_port_bound(all[r].first) || !rx.running(); }));
    ASSERT_TRUE(rx.running()) << rx.err();
  }

  Child sender(command(hosts.sender, AUDSEND, true), {{"ALSA_CONFIG_PATH", dir / "send.conf"}},
               dir / "send.out", dir / "send.err");
  ASSERT_TRUE(feed.connect(sender)) << sender.err();

  std::string sent;
  for (unsigned i = 0; i < buffers; ++i) {
    const std::string buffer =
        link.lossy ? tone_buffer(link.buffer) : signal_buffer(i).substr(0, link.buffer);
    sent += buffer;
    ASSERT_TRUE(feed.send(buffer));
    for (auto& r : receivers) {
      if (!r.reached) continue;
      ASSERT_TRUE(eventually([&] {
        return size_of(r.played) >= sent.size() || !r.child->running();
      })) << "buffer "
          << i << " was not played\n"
          << sender.out() << sender.err() << r.child->out() << r.child->err();
    }
  }
  EXPECT_EQ(sender.stop_with(link.stop_sender), 0);
  std::string recorded, plays;
  for (unsigned i = 0; i < buffers; ++i) {
    recorded += "Recorded audio size is " + std::to_string(link.buffer) + "\n";
    plays += "Play size is " + std::to_string(link.buffer) + "\n";
  }
  EXPECT_EQ(sender.out(),
            recorded + "audsend: " + std::to_string(buffers) + " messages sent, 0 ms dropped\n");
  EXPECT_EQ(sender.err(), "");

  for (auto& r : receivers) {
    SCOPED_TRACE(r.played.filename());
    EXPECT_EQ(r.child->stop_with(link.stop_receiver), 0);
    // -v says each repair.
    if (std::find(link.options.begin(), link.options.end(), "-v") != link.options.end()) {
      EXPECT_THAT(r.child->err(), HasSubstr("packets repaired by retransmission\n"));
    } else {
      EXPECT_EQ(r.child->err(), "");
    }
    if (!r.reached) {
      EXPECT_EQ(size_of(r.played), 0u);
      EXPECT_THAT(r.child->out(), testing::HasSubstr("audrecv: 0 messages played"));
      continue;
    }
    const std::string played = read_file(r.played);
    ASSERT_EQ(played.size(), sent.size());
    constexpr std::size_t kPacket = 320;
    for (std::size_t p : link.silent_packets) sent.replace(p * kPacket, kPacket, kPacket, '\x80');
    if (link.lossy) {
      EXPECT_GT(correlation(sent, played, 400), 0.9);
    } else {
      for (unsigned i = 0; i < buffers; ++i)
        EXPECT_TRUE(
            played.compare(i * link.buffer, link.buffer, sent, i * link.buffer, link.buffer) == 0)
            << "buffer " << i << " differs";
    }
    // Over RTP each packet plays on its own, and nothing was repaired.
    if (!link.rtp.empty()) {
      EXPECT_THAT(r.child->out(),
                  testing::MatchesRegex(
                      "Initialized audio devices\n(Play size is [0-9]+\n)+"
                      "audrecv: [0-9]+ messages played, 0 lost, 0 incomplete, "
                      "0 stale, 0 malformed, [0-9]+ underruns, 0 ms dropped, " +
                      std::to_string(relay && link.silent_packets.empty() ? relay->dropped() : 0) +
                      " repaired, " + std::to_string(link.silent_packets.size()) + " concealed\n"));
      continue;
    }
    // The file device plays at once, so it runs dry between two buffers: the
    // underruns are the file device's, whatever their count.
    EXPECT_THAT(r.child->out(),
                testing::MatchesRegex("Initialized audio devices\n" + plays +
                                      "audrecv: " + std::to_string(buffers) +
                                      " messages played, 0 lost, 0 incomplete, 0 stale, 0 "
                                      "malformed, [0-9]+ underruns, 0 ms dropped\n"));
  }
}

// On one machine the default destinations are "localhost" twice: every
// datagram arrives twice, and each buffer is played once. SIGINT stops the
// sender, SIGTERM the receiver, each with its summary line.
TEST(AudioLink, LoopbackPlaysEveryRecordedBuffer) {
  run_link(Hosts{}, 4);
}

// Towards one dotted address: each datagram comes once. Stopped the other
// way round.
TEST(AudioLink, ToADottedAddressPlaysEveryBuffer) {
  run_link(Hosts{}, 2, Link{{}, {"--to=127.0.0.1"}, kBuffer, SIGTERM, SIGINT});
}

// Over RTP as 16-bit samples (250 packets per buffer, sent at once), what
// plays is bit for bit what was recorded.
TEST(AudioLink, RtpL16PlaysEveryRecordedBufferBitForBit) {
  run_link(Hosts{}, 3, Link{{}, {}, kBuffer, SIGINT, SIGTERM, {"--rtp"}});
}

// Packets lost on the way (every tenth) are asked for again and sent again:
// still bit for bit, each loss counted as repaired, and said with -v.
TEST(AudioLink, RtpL16RepairsLostPackets) {
  Link link{{"-v"}, {}, kBuffer, SIGINT, SIGTERM, {"--rtp"}};
  int originals = 0;
  link.drop = [&](lanav::rtp::Bytes b) {
    const bool retransmission = b.size() > 1 && (b[1] & 0x7f) == 97;
    return !retransmission && ++originals % 10 == 3;
  };
  run_link(Hosts{}, 2, link);
}

// Packets that are lost again when sent again play as silence of their
// length, in their place: the rest plays bit for bit.
TEST(AudioLink, RtpL16PlaysPacketsLostForGoodAsSilence) {
  Link link{{}, {}, kBuffer, SIGINT, SIGTERM, {"--rtp"}};
  std::optional<std::uint16_t> first;
  link.drop = [&](lanav::rtp::Bytes b) {
    if (b.size() < 14) return false;
    // A retransmission carries its original's sequence number first.
    const bool retransmission = (b[1] & 0x7f) == 97;
    const auto sequence =
        static_cast<std::uint16_t>(retransmission ? b[12] << 8 | b[13] : b[2] << 8 | b[3]);
    if (!first) first = sequence;
    return static_cast<std::uint16_t>(sequence - *first) % 50 == 17;
  };
  for (std::size_t p = 17; p < 500; p += 50) link.silent_packets.push_back(p);
  run_link(Hosts{}, 2, link);
}

// Over RTP as Opus, a tone comes out as the tone.
TEST(AudioLink, RtpOpusPlaysWhatWasRecorded) {
  run_link(Hosts{}, 2, Link{{}, {}, kBuffer, SIGINT, SIGTERM, {"--rtp=opus"}, true});
}

// Another program's stream, as its session description says: GStreamer's
// L16 at 44100 Hz in stereo plays as the same tone at this rate, in mono, of
// the same length.
TEST(AudioLink, RtpStreamOfGStreamerPlaysFromItsDescription) {
  if (std::system("gst-inspect-1.0 rtpL16pay >/dev/null 2>&1") != 0) GTEST_SKIP();
  TempDir dir;
  write_file(dir / "recv.conf", alsa_file_config(dir / "played.raw", ""));
  write_file(dir / "gst.sdp",
             "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=gst\nc=IN IP4 127.0.0.1\nt=0 0\n"
             "m=audio 5016 RTP/AVP 96\na=rtpmap:96 L16/44100/2\n");
  Child rx({AUDRECV, "--sdp", dir / "gst.sdp"}, {{"ALSA_CONFIG_PATH", dir / "recv.conf"}},
           dir / "rx.out", dir / "rx.err");
  ASSERT_TRUE(eventually([&] { return audio_port_bound({}) || !rx.running(); })) << rx.err();
  // 100 buffers of 1024 samples: 2.32 s.
  Child gst({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=100", "freq=440", "!",
             "audio/x-raw,rate=44100,channels=2", "!", "rtpL16pay", "!", "udpsink",
             "host=127.0.0.1", "port=5016"},
            {}, dir / "gst.out", dir / "gst.err");
  EXPECT_EQ(gst.wait_exit(), 0) << gst.err();
  constexpr std::size_t kLength = 102400 * 16000 / 44100;
  EXPECT_TRUE(eventually([&] { return size_of(dir / "played.raw") + 50 >= kLength; }));
  EXPECT_EQ(rx.stop_with(SIGTERM), 0);
  EXPECT_EQ(rx.err(), "");
  EXPECT_THAT(rx.out(), HasSubstr(", 0 repaired, 0 concealed\n"));
  const std::string played = read_file(dir / "played.raw");
  EXPECT_NEAR(static_cast<double>(played.size()), kLength, 50);
  // 440 Hz: 880 crossings of the middle a second.
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < played.size(); ++i)
    crossings += (static_cast<unsigned char>(played[i - 1]) < 128) !=
                 (static_cast<unsigned char>(played[i]) < 128);
  EXPECT_NEAR(crossings * 16000.0 / static_cast<double>(played.size()), 880, 20);
}

// What `audsend --rtp --sdp FILE` writes, other programs play from the file
// alone: ffmpeg the 16-bit samples bit for bit, GStreamer (sdpdemux) the
// Opus stream as the tone that was recorded.
TEST(AudioLink, RtpStreamPlaysInOtherProgramsFromItsDescription) {
  struct Case {
    const char* name;
    const char* rtp;
    bool lossy;                       // a tone goes over and must come out alike; else bit for bit
    std::vector<std::string> player;  // {sdp} and {out} stand for the files
  };
  const Case cases[] = {
      {"ffmpeg",
       "--rtp",
       false,
       {"ffmpeg", "-nostdin", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp", "-i",
        "{sdp}", "-f", "u8", "-ac", "1", "-ar", "16000", "{out}"}},
      {"gstreamer",
       "--rtp=opus",
       true,
       {"gst-launch-1.0",
        "-q",
        "-e",
        "filesrc",
        "location={sdp}",
        "!",
        "sdpdemux",
        "!",
        "rtpopusdepay",
        "!",
        "opusdec",
        "!",
        "audioconvert",
        "!",
        "audioresample",
        "!",
        "audio/x-raw,format=U8,rate=16000,channels=1",
        "!",
        "filesink",
        "location={out}"}},
  };
  constexpr std::size_t kSound = 48000;  // three seconds
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::system(("command -v " + c.player.front() + " >/dev/null").c_str()) != 0) {
      GTEST_SKIP() << c.player.front() << " is missing";
    }
    // The recording comes through a pipe in the sound device's place: behind
    // ALSA's file plugin the device always seems to hold far more than was
    // read, which the live mode drops as sound the sender fell behind with.
    TempDir dir;
    Feed feed(dir / "feed");
    Child sender({AUDSEND, "--buffer", "20", c.rtp, "--to", "127.0.0.1", "--port", "5036", "--sdp",
                  dir / "stream.sdp"},
                 {{"LD_PRELOAD", FAKEDSP_LIB},
                  {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                  {"FAKEDSP_RECORDING", dir / "feed"}},
                 dir / "send.out", dir / "send.err");
    ASSERT_TRUE(feed.connect(sender)) << sender.err();  // the description is written by then

    std::vector<std::string> argv;
    for (std::string a : c.player) {
      for (const auto& [from, to] : {std::pair{std::string("{sdp}"), dir / "stream.sdp"},
                                     std::pair{std::string("{out}"), dir / "played.raw"}}) {
        if (const auto at = a.find(from); at != std::string::npos) a.replace(at, from.size(), to);
      }
      argv.push_back(a);
    }
    Child player(argv, {}, dir / "player.out", dir / "player.err");
    // Its RTP port (0x13AC) bound: it takes what comes from now on.
    ASSERT_TRUE(eventually([&] {
      return std::system("grep -q '^ *[0-9]*: [0-9A-F]*:13AC ' /proc/net/udp") == 0 ||
             !player.running();
    }));
    ASSERT_TRUE(player.running()) << player.err() << read_file(dir / "stream.sdp");

    // Sound at about its own pace, so that no socket overflows on the way.
    const std::string sent = c.lossy ? tone_buffer(kSound) : signal_buffer(40).substr(0, kSound);
    for (std::size_t at = 0; at < sent.size(); at += 1600) {
      ASSERT_TRUE(feed.send(sent.substr(at, 1600)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Both players write what they took on their way out.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(sender.stop_with(SIGINT), 0) << sender.err();
    player.stop_with(SIGINT);
    const std::string played = read_file(dir / "played.raw");
    if (c.lossy) {
      EXPECT_GT(correlation(sent, played, 400), 0.9);
      EXPECT_NEAR(static_cast<double>(played.size()), kSound, 1600);
    } else {
      EXPECT_TRUE(played == sent) << played.size() << " bytes played of " << sent.size();
    }
  }
}

TEST(AudioStart, BadOptionsAreRefusedWithTheirReason) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {AUDRECV,
       {"--buffer", "19"},
       "audrecv: --buffer wants milliseconds from 20 to 5000, not '19'\n"},
      {AUDSEND,
       {"--buffer=5001"},
       "audsend: --buffer wants milliseconds from 20 to 5000, not '5001'\n"},
      {AUDSEND,
       {"--buffer", "20ms"},
       "audsend: --buffer wants milliseconds from 20 to 5000, not '20ms'\n"},
      {AUDRECV, {"x", "--buffer"}, "audrecv: --buffer wants a value\n"},
      {AUDSEND, {"--to"}, "audsend: --to wants a value\n"},
      {AUDSEND,
       {"--to", "studio1,,studio2"},
       "Destination list 'studio1,,studio2': entry 2 '' is empty\n"},
      {AUDSEND,
       {"--to", "no-such-host-lanav.invalid"},
       "Transmit gethostbyname 'no-such-host-lanav.invalid'  Unknown host\n"
       "audsend: no host of --to could be found, so nothing could be sent\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempDir dir;
    std::vector<std::string> argv{c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, {{"ALSA_CONFIG_PATH", dir / "none.conf"}}, dir / "out", dir / "err");
    EXPECT_EQ(child.wait_exit(), 1);
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(child.err(), c.err);
  }
}

// The messages that arrive on this host's audio port, each one's bytes in
// the order they came (a sender on loopback sends each datagram once with
// --to 127.0.0.1).
class AudioPortListener {
 public:
  AudioPortListener() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    // Room for everything a fast sender sends while the test is not looking.
    const int room = 8 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kAudioPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~AudioPortListener() { close(fd_); }
  AudioPortListener(const AudioPortListener&) = delete;
  AudioPortListener& operator=(const AudioPortListener&) = delete;

  bool bound() const { return bound_; }
  // Takes in datagrams that have arrived, a few at a time: a sender that
  // floods the port must not keep the test here.
  void take() {
    PacketType pkt;
    for (int i = 0; i < 64 && recv(fd_, &pkt, sizeof pkt, 0) == static_cast<ssize_t>(sizeof pkt);
         ++i) {
      const PacketHeader h = decode_header(pkt.header);
      if (messages_.empty() || h.frame != frame_) messages_.emplace_back();
      frame_ = h.frame;
      messages_.back().append(reinterpret_cast<const char*>(pkt.payload.data()),
                              std::min<std::size_t>(h.size, kPayloadSize));
    }
  }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  int fd_;
  bool bound_ = false;
  std::uint32_t frame_ = 0;
  std::vector<std::string> messages_;
};

// A recording that ends, and a device that fails while recording (a plain
// file read in the sound device's place): every message carries just what
// its read got, in order and once; the end or the failure is reported once
// and audsend ends with its summary line and status 1. Before, the buffer
// went out whole after every read, its bytes again and again, for ever.
TEST(AudioSend, DeviceThatEndsOrFailsEndsTheProgramAfterSendingWhatWasRead) {
  struct Case {
    const char* name;
    const char* buffer_ms;
    std::size_t recording;              // bytes in the file
    long long fail_after;               // bytes before reads fail; -1: never
    std::vector<std::size_t> messages;  // their sizes
    std::string reason;
  };
  const std::string ended =
      "audsend: reading the sound device failed: it has no more sound to give\n";
  auto sizes = [](std::size_t whole, std::size_t count, std::size_t last) {
    std::vector<std::size_t> v(count, whole);
    v.push_back(last);
    return v;
  };
  const Case cases[] = {
      {"default mode", "5000", kBuffer + 1000, -1, sizes(kBuffer, 1, 1000), ended},
      {"live mode", "20", 3300, -1, sizes(320, 10, 100), ended},
      {"live mode, device pulled out", "20", 3300, 1000, sizes(320, 3, 40),
       "audsend: reading the sound device failed: " + std::string(strerror(ENODEV)) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string recording = (signal_buffer(30) + signal_buffer(31)).substr(0, c.recording);
    write_file(dir / "recording.raw", recording);
    AudioPortListener port;
    ASSERT_TRUE(port.bound()) << strerror(errno);
    std::map<std::string, std::string> env{{"LD_PRELOAD", FAKEDSP_LIB},
                                           {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                                           {"FAKEDSP_RECORDING", dir / "recording.raw"}};
    if (c.fail_after >= 0) env["FAKEDSP_FAIL_AFTER"] = std::to_string(c.fail_after);
    Child sender({AUDSEND, "--buffer", c.buffer_ms, "--to", "127.0.0.1"}, env, dir / "out",
                 dir / "err");
    eventually(
        [&] {
          port.take();
          return !sender.running();
        },
        std::chrono::seconds(10));
    port.take();
    EXPECT_EQ(sender.wait_exit(std::chrono::seconds(0)), 1);

    std::vector<std::size_t> sent_sizes;
    std::string sent;
    for (const std::string& m : port.messages()) {
      sent_sizes.push_back(m.size());
      sent += m;
    }
    EXPECT_EQ(sent_sizes, c.messages);
    EXPECT_TRUE(sent == recording.substr(0, sent.size())) << "what was sent is not the recording";

    // The outputs are compared at a length that the wanted text fits in: a
    // sender that runs on writes far more.
    std::string out;
    for (std::size_t n : c.messages) {
      if (n != c.messages.front())
        out += "fd = [0-9]+, status = " + std::to_string(n) + ", and errno = 0\n";
      out += "Recorded audio size is " + std::to_string(n) + "\n";
    }
    out += "audsend: " + std::to_string(c.messages.size()) + " messages sent, 0 ms dropped\n";
    EXPECT_THAT(sender.out().substr(0, 4096), testing::MatchesRegex(out));
    // Before the reason: the set-up requests that a plain file refuses, and a
    // line for the short read.
    const std::string err = sender.err(), end = "read wrong number of bytes: Success\n" + c.reason;
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), end.size())), end);
    EXPECT_EQ(count_of(err, "audsend: reading"), 1u);
  }
}

// Network namespaces made by the net area's lab script; skipped where they
// cannot be made.
class NetnsLab {
 public:
  explicit NetnsLab(std::string prefix) : prefix_(std::move(prefix)) {}
  ~NetnsLab() {
    if (up_)
      std::system((std::string(NETNS_LAB) + " down " + prefix_ + " >/dev/null 2>&1").c_str());
  }
  // 0: up; 77: namespaces cannot be made here; anything else: failure.
  int up(int hosts) {
    if (!fs::exists(NETNS_LAB)) return 77;
    int st = std::system((std::string(NETNS_LAB) + " up " + prefix_ + " " + std::to_string(hosts) +
                          " >/dev/null 2>&1")
                             .c_str());
    int rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    up_ = rc == 0;
    return rc;
  }

 private:
  std::string prefix_;
  bool up_ = false;
};

// Two hosts on a bridge; on the sending host "localhost" is made to name the
// receiving one (ip netns exec puts /etc/netns/NAME/hosts, which the lab
// writes and removes, in place of /etc/hosts), so the built-in destination
// list reaches the other host.
TEST(AudioLink, BetweenTwoHostsPlaysEveryRecordedBuffer) {
  const std::string prefix = "lnaud";
  NetnsLab lab(prefix);
  int rc = lab.up(2);
  if (rc == 77) GTEST_SKIP() << "network namespaces cannot be made here; two-host test skipped";
  ASSERT_EQ(rc, 0) << "netns-lab up failed";
  const fs::path hosts_dir = fs::path("/etc/netns") / (prefix + "1");
  write_file(hosts_dir / "hosts", "10.1.2.38 localhost\n" + read_file(hosts_dir / "hosts"));
  run_link(Hosts{{"ip", "netns", "exec", prefix + "1"}, {"ip", "netns", "exec", prefix + "2"}}, 3);
}

// --to with a host name reaches that host alone; with an "S" entry (by
// address or by name) every host on its local network, and together with a
// dotted address that host twice, which plays each buffer once all the same.
TEST(AudioLink, BetweenThreeHostsToNamesAddressesAndLocalNetworks) {
  const std::string prefix = "lnato";
  NetnsLab lab(prefix);
  int rc = lab.up(3);
  if (rc == 77) GTEST_SKIP() << "network namespaces cannot be made here; three-host test skipped";
  ASSERT_EQ(rc, 0) << "netns-lab up failed";
  auto on = [&](int host) {
    return std::vector<std::string>{"ip", "netns", "exec", prefix + std::to_string(host)};
  };
  const std::string h2 = prefix + "2", h3 = prefix + "3";
  struct Case {
    std::string to;
    bool reaches_h3;
  };
  const Case cases[] = {{h2, false}, {"S10.1.2.38", true}, {"S" + h3 + ",10.1.2.38", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    run_link(Hosts{on(1), on(2), {{on(3), c.reaches_h3}}}, 2, Link{{}, {"--to", c.to}});
  }
}

TEST(AudioStart, AudsendWithoutSoundDeviceEndsWithStatusOne) {
  TempDir dir;
  write_file(dir / "none.conf", "# no devices\n");
  Child sender({AUDSEND}, {{"ALSA_CONFIG_PATH", dir / "none.conf"}}, dir / "out", dir / "err");
  EXPECT_EQ(sender.wait_exit(), 1);
  EXPECT_EQ(sender.out(), "");
  EXPECT_THAT(sender.err(), testing::MatchesRegex("open of /dev/dsp failed: .+\n"));
}

// Another program holds the audio port: audrecv opens its device, says so,
// then reports the bind failure and ends instead of receiving on nothing.
TEST(AudioStart, AudrecvWithPortTakenEndsWithStatusOne) {
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kAudioPort);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);

  TempDir dir;
  write_file(dir / "recv.conf", alsa_file_config("/dev/null", ""));
  Child receiver({AUDRECV, "-any", "args"}, {{"ALSA_CONFIG_PATH", dir / "recv.conf"}}, dir / "out",
                 dir / "err");
  EXPECT_EQ(receiver.wait_exit(), 1);
  close(holder);
  EXPECT_EQ(receiver.out(), "Initialized audio devices\n");
  EXPECT_EQ(receiver.err(), "bind: " + std::string(strerror(EADDRINUSE)) +
                                "\naudrecv: no receive session, so nothing could be received\n");
}

// Datagrams as a sender makes them, sent to audrecv's port on loopback.
class RawSender {
 public:
  RawSender() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~RawSender() { close(fd_); }
  RawSender(const RawSender&) = delete;
  RawSender& operator=(const RawSender&) = delete;

  // Packet `k` of message `frame`, which is `data` cut into payloads.
  void packet(std::uint32_t session, std::uint32_t frame, const std::string& data, unsigned k) {
    const unsigned n = static_cast<unsigned>((data.size() + kPayloadSize - 1) / kPayloadSize);
    const std::size_t at = k * kPayloadSize;
    const std::size_t len = std::min(kPayloadSize, data.size() - at);
    PacketType pkt{};
    encode_header(
        PacketHeader{session, frame, static_cast<std::uint32_t>(len), packet_flags(k, n), 0, 0, 0},
        pkt.header);
    std::memcpy(pkt.payload.data(), data.data() + at, len);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kAudioPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd_, &pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof pkt));
  }
  void message(std::uint32_t session, std::uint32_t frame, const std::string& data) {
    for (unsigned k = 0; k * kPayloadSize < data.size(); ++k) packet(session, frame, data, k);
  }

 private:
  int fd_;
};

// audrecv plays only what arrived: past a short message comes silence, not
// the rest of the longer message before it; a stale datagram plays nothing.
// What went missing is counted.
// audrecv on loopback, playing into a file.
class LoopbackReceiver : public testing::Test {
 protected:
  void start(std::vector<std::string> args) {
    write_file(dir_ / "recv.conf", alsa_file_config(dir_ / "played.raw", ""));
    args.insert(args.begin(), AUDRECV);
    receiver_ = std::make_unique<Child>(
        args, std::map<std::string, std::string>{{"ALSA_CONFIG_PATH", dir_ / "recv.conf"}},
        dir_ / "out", dir_ / "err");
    ASSERT_TRUE(eventually([&] { return audio_port_bound({}) || !receiver_->running(); }));
  }
  std::uintmax_t played_size() const { return size_of(dir_ / "played.raw"); }
  std::string played() const { return read_file(dir_ / "played.raw"); }

  TempDir dir_;
  std::unique_ptr<Child> receiver_;
};

TEST_F(LoopbackReceiver, PlaysSilencePastShortMessagesAndNothingAfterStale) {
  start({});
  Child& receiver = *receiver_;
  RawSender tx;
  const std::uint32_t session = 4242;
  const std::string full = signal_buffer(20), shorter = signal_buffer(21).substr(0, 1000);
  tx.message(session, 5, full);
  ASSERT_TRUE(eventually([&] { return played_size() >= kBuffer; })) << receiver.err();
  // Frame 7 starts, then a datagram of the older frame 6 ends the call as
  // stale, then the short frame 8 arrives whole.
  tx.packet(session, 7, full, 0);
  tx.packet(session, 6, full, 0);
  tx.message(session, 8, shorter);
  ASSERT_TRUE(eventually([&] { return played_size() >= 2 * kBuffer; })) << receiver.err();

  const std::string played = this->played();
  ASSERT_EQ(played.size(), 2 * kBuffer);
  EXPECT_TRUE(played.compare(0, kBuffer, full) == 0);
  EXPECT_EQ(played.substr(kBuffer, 1000), shorter);
  EXPECT_EQ(played.substr(kBuffer + 1000), std::string(kBuffer - 1000, '\x80'));
  // Frame 6 counts as lost when frame 7 begins, its datagram then as stale;
  // frame 7 as incomplete when frame 8 begins.
  EXPECT_EQ(receiver.stop_with(SIGINT), 0);
  EXPECT_THAT(receiver.out(),
              testing::MatchesRegex("Initialized audio devices\nPlay size is 80000\nPlay size is "
                                    "80000\naudrecv: 2 messages played, 1 lost, 1 incomplete, 1 "
                                    "stale, 0 malformed, [0-9]+ underruns, 0 ms dropped\n"));
}

// The live mode: each message is one datagram, here each of them twice (as
// from two destination entries), and plays at its own length, once.
TEST_F(LoopbackReceiver, LiveModePlaysEachMessageOnceAtItsOwnLength) {
  start({"--buffer", "20"});
  Child& receiver = *receiver_;
  RawSender tx;
  std::string sent;
  for (std::uint32_t frame = 0; frame < 30; ++frame) {
    const std::string sound = signal_buffer(frame).substr(0, frame == 29 ? 100 : 320);
    tx.message(77, frame, sound);
    tx.message(77, frame, sound);
    sent += sound;
    ASSERT_TRUE(eventually([&] { return played_size() >= sent.size(); })) << receiver.err();
  }
  EXPECT_EQ(receiver.stop_with(SIGINT), 0);
  EXPECT_EQ(played(), sent);
  std::string plays;
  for (int i = 0; i < 29; ++i) plays += "Play size is 320\n";
  EXPECT_THAT(receiver.out(),
              testing::MatchesRegex("Initialized audio devices\n" + plays +
                                    "Play size is 100\naudrecv: 30 messages played, 0 lost, 0 "
                                    "incomplete, 0 stale, 0 malformed, [0-9]+ underruns, 0 ms "
                                    "dropped\n"));
  EXPECT_EQ(receiver.err(), "");
}

// The self-test plays back each three seconds it records, prompts and sizes
// on one line each.
TEST(OdoSelfTest, PlaysBackWhatItRecords) {
  TempDir dir;
  const std::string input = signal_buffer(9) + signal_buffer(10);
  write_file(dir / "in.raw", input);
  write_file(dir / "test.conf", alsa_file_config(dir / "played.raw", dir / "in.raw"));
  Child test({ODO_SELFTEST}, {{"ALSA_CONFIG_PATH", dir / "test.conf"}}, dir / "out", dir / "err");
  ASSERT_TRUE(eventually([&] { return count_of(test.out(), "Play size is") >= 3; }));
  test.stop();
  const std::string out = test.out();
  const std::string pass =
      "Speak to the Microphone:Record size is 48000\nYou said:Play size is 48000\n";
  EXPECT_EQ(out.substr(0, 3 * pass.size()), pass + pass + pass);
  EXPECT_EQ(test.err(), "");
  const std::string played = read_file(dir / "played.raw");
  ASSERT_GE(played.size(), 3 * 48000u);
  EXPECT_EQ(played.substr(0, 3 * 48000), input.substr(0, 3 * 48000));
}

}  // namespace
