// The payload formats against the real peers over loopback UDP: the real
// ffmpeg plays what our packetizer sends as our description says, and our
// depacketizers rebuild what GStreamer's payloaders send. Skipped where the
// tools are missing (tools/setup installs them).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codecs.h"
#include "depacketizer.h"
#include "packetizer.h"
#include "payload_test_util.h"
#include "sdp.h"

extern char** environ;

namespace lanav::rtp::payload {
namespace {

using namespace std::chrono_literals;
using testing::busy_picture;
using testing::encode_frames;
using testing::payload_of;

bool have_program(const char* name) {
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// A temporary folder, removed with what it holds.
struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/lanav-rtp-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const char* name) const { return path + "/" + name; }
};

// A program run with its output and errors in files; killed when it outlives
// its time.
class Program {
 public:
  Program(std::vector<std::string> args, const std::string& output) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Whether it has ended (its exit status in status()).
  bool ended() {
    if (!done_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    return done_;
  }
  bool wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return ended();
  }
  int status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A UDP socket on loopback, bound to a free port.
struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  explicit Udp(int want_port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(want_port));
    const int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Udp() { close(fd); }
  void send_to(int to_port, std::span<const std::uint8_t> p) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(to_port));
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

// An even port whose pair is free, for a receiver that binds RTP and RTCP.
int free_port_pair() {
  for (int tries = 0; tries < 50; ++tries) {
    Udp probe;
    const int even = probe.port & ~1;
    if (even < 1024) continue;
    close(probe.fd);
    probe.fd = -1;
    Udp rtp(even);
    Udp rtcp(even + 1);
    if (rtp.port == even && rtcp.port == even + 1) return even;
  }
  return 0;
}

// Whether some process has a UDP socket bound to `port`.
bool udp_port_bound(int port) {
  char hex[16];
  std::snprintf(hex, sizeof hex, ":%04X ", port);
  return read_file("/proc/net/udp").find(hex) != std::string::npos;
}

// The Pearson correlation of two equally long runs of samples.
double correlation(std::span<const std::uint8_t> a, std::span<const double> b) {
  const double n = static_cast<double>(a.size());
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sa += a[i];
    sb += b[i];
    saa += static_cast<double>(a[i]) * a[i];
    sbb += b[i] * b[i];
    sab += a[i] * b[i];
  }
  const double cov = sab - sa * sb / n;
  return cov / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

// The luma of a busy picture as a grey picture shows it.
std::vector<double> luma(int w, int h, int n) {
  const auto bgr = busy_picture(w, h, n);
  std::vector<double> y(static_cast<std::size_t>(w) * h);
  for (std::size_t i = 0; i < y.size(); ++i) {
    y[i] = 0.114 * bgr[3 * i] + 0.587 * bgr[3 * i + 1] + 0.299 * bgr[3 * i + 2];
  }
  return y;
}

struct PlayerCase {
  const char* player;  // "ffmpeg" or "gst-launch-1.0"
  codec_t codec;
  int width, height;
};

// The command that plays `sdp` and writes `frames` grey pictures to `out`.
std::vector<std::string> player_command(const char* player, const std::string& sdp,
                                        const std::string& out, int frames) {
  if (std::string(player) == "ffmpeg") {
    return {"ffmpeg",
            "-hide_banner",
            "-nostdin",
            "-loglevel",
            "error",
            "-protocol_whitelist",
            "file,udp,rtp",
            "-i",
            sdp,
            "-frames:v",
            std::to_string(frames),
            "-f",
            "rawvideo",
            "-pix_fmt",
            "gray",
            "-y",
            out};
  }
  return {"gst-launch-1.0",
          "-q",
          "filesrc",
          "location=" + sdp,
          "!",
          "sdpdemux",
          "!",
          "decodebin",
          "!",
          "videoconvert",
          "!",
          "video/x-raw,format=GRAY8",
          "!",
          "identity",
          "eos-after=" + std::to_string(frames + 1),  // the buffer that ends it is not passed
          "!",
          "filesink",
          "location=" + out};
}

// ffmpeg and GStreamer read our description (RTP/AVPF with feedback and
// retransmission lines) and decode our packets into pictures like the ones
// sent.
TEST(Interop, PlayersPlayOurStreamFromOurDescription) {
  const std::vector<PlayerCase> cases{
      {"ffmpeg", JPEG, 320, 240},         {"ffmpeg", H263, 320, 240},
      {"ffmpeg", H263, 176, 144},         {"ffmpeg", MPEG, 320, 240},
      {"gst-launch-1.0", JPEG, 320, 240}, {"gst-launch-1.0", H263, 320, 240}};
  for (const PlayerCase& c : cases) {
    SCOPED_TRACE(std::string(c.player) + " " + media::codec_name(c.codec) + " " +
                 std::to_string(c.width));
    if (!have_program(c.player)) {
      std::printf("skipped: %s is missing (tools/setup installs it)\n", c.player);
      continue;
    }
    constexpr int kFrames = 40;
    constexpr int kWanted = 10;
    const auto frames = encode_frames(c.codec, c.width, c.height, kFrames);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    const int port = free_port_pair();
    ASSERT_NE(port, 0);

    Stream stream;
    stream.encoding = *video_encoding(c.codec, nullptr);
    stream.width = frames[0].width;
    stream.height = frames[0].height;
    stream.ssrc = 0x1234;
    Udp sender;
    auto packetizer = Packetizer::open(
        stream, [&](std::span<const std::uint8_t> p) { sender.send_to(port, p); }, nullptr);
    ASSERT_TRUE(packetizer);
    SdpOptions options;
    options.port = port;
    options.rtx_payload_type = 97;
    std::string why;
    const auto sdp = write_sdp(*packetizer, options, &why);
    ASSERT_TRUE(sdp) << why;
    TempDir dir;
    std::ofstream(dir.file("stream.sdp")) << *sdp;

    Program player(player_command(c.player, dir.file("stream.sdp"), dir.file("out.gray"), kWanted),
                   dir.file("player.log"));
    ASSERT_TRUE(player.started());
    for (int i = 0; i < 250 && !udp_port_bound(port); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(udp_port_bound(port)) << read_file(dir.file("player.log"));

    for (int f = 0; f < kFrames && !player.ended(); ++f) {
      ASSERT_TRUE(packetizer->send(frames[f].bytes, 3600 * f, frames[f].key));
      std::this_thread::sleep_for(40ms);
    }
    ASSERT_TRUE(player.wait(10s)) << "too few frames came out";
    const std::string log = read_file(dir.file("player.log"));
    EXPECT_EQ(player.status(), 0) << log;
    EXPECT_EQ(log, "") << "the player reported errors";
    const std::string out = read_file(dir.file("out.gray"));
    const std::size_t picture = static_cast<std::size_t>(stream.width) * stream.height;
    // GStreamer passes on one picture more than asked, or none more when
    // the first one came before its pipeline played.
    ASSERT_EQ(out.size() % picture, 0u);
    ASSERT_GE(out.size() / picture, static_cast<std::size_t>(kWanted));
    // Each picture shown has the structure of the ones sent (their fine
    // noise does not survive the coding: about 0.69 for a whole picture; a
    // damaged or grey one comes out far lower).
    for (int f = 0; f < kWanted; ++f) {
      const std::span shown(reinterpret_cast<const std::uint8_t*>(out.data()) + f * picture,
                            picture);
      EXPECT_GT(correlation(shown, luma(stream.width, stream.height, f)), 0.6) << "frame " << f;
    }
  }
}

struct GstCase {
  const char* what;
  std::string pipeline;  // between the test source and udpsink
  Encoding encoding;
  std::optional<codec_t> decoder;  // our decoder for the frames; JPEG through TurboJPEG
};

// GStreamer's payloaders' packets come back as whole frames that decode.
TEST(Interop, OurDepacketizersRebuildGStreamersFrames) {
  if (!have_program("gst-launch-1.0")) {
    GTEST_SKIP() << "gst-launch-1.0 is missing (tools/setup installs it)";
  }
  const std::vector<GstCase> cases{
      {"JPEG 4:2:0", "video/x-raw,format=I420,width=320,height=240 ! jpegenc ! rtpjpegpay mtu=1000",
       Encoding::jpeg, std::nullopt},
      {"JPEG 4:2:2", "video/x-raw,format=Y42B,width=320,height=240 ! jpegenc ! rtpjpegpay mtu=1000",
       Encoding::jpeg, std::nullopt},
      {"H.263+",
       "video/x-raw,format=I420,width=320,height=240 ! avenc_h263p ! rtph263ppay mtu=1000",
       Encoding::h263, H263},
  };
  for (const GstCase& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr int kFrames = 30;
    Udp receiver;
    ASSERT_NE(receiver.port, 0);
    TempDir dir;
    std::vector<std::string> args{"gst-launch-1.0",
                                  "-q",
                                  "videotestsrc",
                                  "is-live=true",
                                  "pattern=ball",
                                  "num-buffers=" + std::to_string(kFrames),
                                  "!"};
    std::istringstream words(c.pipeline +
                             " ! udpsink host=127.0.0.1 port=" + std::to_string(receiver.port));
    for (std::string w; words >> w;) args.push_back(w);
    Program gst(args, dir.file("gst.log"));
    ASSERT_TRUE(gst.started());

    auto depacketizer = Depacketizer::create(c.encoding);
    media::Decoder decoder(c.decoder);
    int frames = 0, pictures = 0;
    std::vector<std::uint8_t> packet(65536);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{receiver.fd, POLLIN, 0};
      if (poll(&p, 1, 300) <= 0) {
        if (gst.ended()) break;
        continue;
      }
      const ssize_t n = recv(receiver.fd, packet.data(), packet.size(), 0);
      if (n < 12) continue;
      const auto out =
          depacketizer->push(payload_of(std::span(packet).first(static_cast<std::size_t>(n))));
      EXPECT_FALSE(out.dropped) << depacketizer->error();
      if (!out.frame) continue;
      ++frames;
      if (c.encoding == Encoding::jpeg) {
        pictures += testing::jpeg_pixels(depacketizer->frame()).size() == 320u * 240 * 3;
      } else {
        pictures +=
            decoder.decode(depacketizer->frame(), 320, 240) == media::Decoder::Outcome::picture;
      }
    }
    ASSERT_TRUE(gst.ended()) << read_file(dir.file("gst.log"));
    EXPECT_EQ(gst.status(), 0) << read_file(dir.file("gst.log"));
    EXPECT_EQ(frames, kFrames);
    EXPECT_EQ(pictures, kFrames);
  }
}

}  // namespace
}  // namespace lanav::rtp::payload
