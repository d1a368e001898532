// The path of a shown picture onto the LAN (see send_path.h).
#include "send_path.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jpeg.h"
#include "media/codecs.h"
#include "packetizer.h"
#include "sdp.h"
#include "session.h"

namespace media = lanav::media;
namespace rtp = lanav::rtp;
namespace payload = lanav::rtp::payload;

namespace {

// The frames' way over RTP: one session towards the destinations, and the
// packetizer, made at the first frame (it needs the picture's size).
//
// The receivers' requests are answered by a thread of their own, at once:
// the display loop may sit in a capture device's read() for a whole frame
// interval, longer than a repair may take. `lock` keeps the session to one
// thread at a time.
struct RtpOut {
  WireOptions wire;
  payload::Encoding encoding = payload::Encoding::h263;
  std::mutex lock;
  std::unique_ptr<rtp::Sender> sender;
  std::atomic<bool> key_frame_asked{false};
  std::atomic<bool> stop{false};
  std::thread server;  // stopped and joined before the session goes
  ~RtpOut() {
    stop = true;
    if (server.joinable()) server.join();
  }
  std::unique_ptr<payload::Packetizer> packetizer;
  std::string sdp_address;                      // the first destination, for the description
  std::chrono::steady_clock::time_point start;  // of the RTP clock
  std::uint64_t failed_packets = 0;
  bool said_send_failure = false;
};

struct SendPath {
  TransceiveState* tstate = nullptr;
  Parameters* param = nullptr;
  std::optional<RtpOut> rtp;              // without it, the transport's datagrams
  std::optional<media::Encoder> encoder;  // made at the first frame of a frame rate
  int fps = 0;                            // the encoder's
  std::vector<std::uint8_t> message = std::vector<std::uint8_t>(kMaxMessage);
  std::uint32_t number = 0;  // of the next frame, as the packetizer counts
  int sent = 0;
  int too_large = 0;
  int failed = 0;
  int unsent = 0;                  // encoded, but refused by the RTP packetizer
  int broken = 0;                  // camera frames that were not whole
  bool said = false;               // a frame that could not be sent was reported
  bool said_recompressed = false;  // why the camera's JPEG frames do not go as they are
};

SendPath& path() {
  static SendPath p;
  return p;
}

// The frame rate of a capture interval, for the encoders' key frames.
int frames_per_second(const CameraFrame& f) {
  if (f.interval_num == 0) return 1;
  return std::max(
      1, static_cast<int>(std::lround(static_cast<double>(f.interval_den) / f.interval_num)));
}

double seconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Once until a frame is sent again: why this one was not.
void say_once(const char* why) {
  SendPath& p = path();
  if (p.said) return;
  p.said = true;
  std::printf("Frame %u is not sent: %s\n", p.number, why);
}

// The RTP destinations: the session's, at the RTP port, each once.
std::vector<sockaddr_in> rtp_destinations(const TransceiveState& t, int port) {
  std::vector<sockaddr_in> out;
  for (int i = 0; i < t.nameknt; ++i) {
    sockaddr_in a = t.name[i];
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool seen = std::any_of(out.begin(), out.end(), [&](const sockaddr_in& b) {
      return b.sin_addr.s_addr == a.sin_addr.s_addr;
    });
    if (!seen) out.push_back(a);
  }
  return out;
}

// The server thread: waits for the receivers' reports and requests (or the
// session's next report due) and answers them.
void serve_rtp(RtpOut* r) {
  constexpr auto kLongestWait = std::chrono::milliseconds(50);  // to see `stop`
  while (!r->stop) {
    rtp::Duration wait{};
    std::array<pollfd, 2> fds{};
    {
      const std::lock_guard hold(r->lock);
      fds = {pollfd{r->sender->rtp_fd(), POLLIN, 0}, pollfd{r->sender->rtcp_fd(), POLLIN, 0}};
      wait = std::clamp<rtp::Duration>(r->sender->next_wakeup() - rtp::Clock::now(),
                                       rtp::Duration::zero(), kLongestWait);
    }
    poll(fds.data(), fds.size(),
         static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    const std::lock_guard hold(r->lock);
    r->sender->service(rtp::Clock::now());
    if (r->sender->take_key_frame_request()) {
      r->key_frame_asked = true;
      if (verbose) std::printf("capsend: a receiver asked for a key frame\n");
    }
  }
}

bool write_description(RtpOut& r) {
  payload::SdpOptions o;
  o.address = r.sdp_address;
  o.port = r.wire.port;
  o.ttl = r.wire.ttl;
  o.rtx_payload_type = rtp::SenderConfig{}.rtx_payload_type;
  std::string why;
  const auto text = payload::write_sdp(*r.packetizer, o, &why);
  if (!text) {
    std::printf("No session description for %s: %s\n", r.wire.sdp, why.c_str());
    return false;
  }
  FILE* f = std::fopen(r.wire.sdp, "w");
  const bool ok = f && std::fwrite(text->data(), 1, text->size(), f) == text->size();
  const int err = errno;
  if (f && std::fclose(f) != 0 && ok) {
    std::printf("Cannot write the session description %s: %s\n", r.wire.sdp, std::strerror(errno));
    return false;
  }
  if (!ok) {
    std::printf("Cannot write the session description %s: %s\n", r.wire.sdp, std::strerror(err));
  }
  return ok;
}

// Sends one encoded frame over RTP; false (said once) when it could not go.
bool send_rtp(RtpOut& r, std::span<const std::uint8_t> bytes, int width, int height, bool key,
              std::chrono::steady_clock::time_point ready) {
  if (!r.packetizer) {
    payload::Stream st;
    st.encoding = r.encoding;
    st.width = width;
    st.height = height;
    // A retransmission is 2 bytes longer than its original.
    st.mtu = r.wire.mtu - 2;
    std::string why;
    r.packetizer = payload::Packetizer::open(
        st,
        [&r](std::span<const std::uint8_t> packet) {
          if (!r.sender->send(packet, rtp::Clock::now())) {
            ++r.failed_packets;
            if (!r.said_send_failure) {
              std::printf("capsend: a packet was not sent: %s\n", r.sender->error().c_str());
              r.said_send_failure = true;
            }
          }
        },
        &why);
    if (!r.packetizer) {
      say_once(why.c_str());
      return false;
    }
    r.start = ready;
    if (r.wire.sdp && !write_description(r)) r.wire.sdp = nullptr;
  }
  const auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(ready - r.start).count();
  const std::lock_guard hold(r.lock);
  if (!r.packetizer->send(bytes, ticks * 9 / 100, key)) {
    say_once(r.packetizer->error());
    return false;
  }
  return true;
}

}  // namespace

bool send_path_setup(TransceiveState* tstate, Parameters* param, const WireOptions& wire) {
  SendPath& p = path();
  p.tstate = tstate;
  p.param = param;
  if (!wire.rtp) return true;
  RtpOut& r = p.rtp.emplace();
  r.wire = wire;
  std::string why;
  const auto encoding = payload::video_encoding(param->codec, &why);
  if (!encoding) {
    std::printf("%s\n", why.c_str());
    return false;
  }
  r.encoding = *encoding;
  if (!tstate) return true;  // each frame says that nothing is sent
  rtp::SenderConfig config;
  config.destinations = rtp_destinations(*tstate, wire.port);
  config.ttl = wire.ttl;
  config.max_packet = wire.mtu;
  if (!config.destinations.empty()) {
    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    inet_ntop(AF_INET, &config.destinations[0].sin_addr, text, sizeof text);
    r.sdp_address = text;
  }
  r.sender = rtp::Sender::open(config, why);
  if (!r.sender) {
    std::printf("Cannot send RTP: %s\n", why.c_str());
    return false;
  }
  if (verbose)
    r.sender->set_log([](const std::string& line) { std::printf("capsend: %s\n", line.c_str()); });
  // The file is written at the first frame; it is made now so that a name
  // that cannot be written is refused before the window opens.
  if (wire.sdp) {
    FILE* f = std::fopen(wire.sdp, "w");
    if (!f) {
      std::printf("Cannot write the session description %s: %s\n", wire.sdp, std::strerror(errno));
      return false;
    }
    std::fclose(f);
  }
  r.server = std::thread(serve_rtp, &r);
  return true;
}

namespace {

bool send_encoded(SendPath& p, const media::Encoder::Encoded& e,
                  std::chrono::steady_clock::time_point ready) {
  if (!p.rtp) {
    QX_packetize_vdoframe(p.message.data(), static_cast<int>(e.size), e.width, e.height, p.tstate,
                          p.param);
    return true;
  }
  return send_rtp(*p.rtp, {p.message.data(), e.size}, e.width, e.height, e.key, ready);
}

}  // namespace

void send_frame(const CameraFrame& f) {
  SendPath& p = path();
  if (!p.tstate) {
    say_once("there is no transmit session");
    return;
  }
  // A new frame rate (a Zoom choice that the camera runs at another
  // interval) starts a new encoder, whose first frame is a key frame.
  if (const int fps = frames_per_second(f); !p.encoder || fps != p.fps) {
    p.encoder.emplace(p.param->codec, fps);
    // Over RTP a camera's JPEG goes on as it is only where RTP's JPEG
    // format carries it (no restart markers, for one); otherwise it is
    // compressed again.
    if (p.rtp) {
      p.encoder->set_carry_test([](std::span<const std::uint8_t> jpeg) {
        payload::JpegFit fit = payload::jpeg_fits_rtp(jpeg);
        return fit.fits ? std::string() : "RTP cannot carry it as it is: " + fit.why;
      });
    }
    p.fps = fps;
  }
  const auto frame =
      media::Frame::in_buffer(f.format, f.width, f.height, f.bytesperline, {f.data, f.bytes});
  if (!frame) {
    ++p.failed;
    say_once("the device's frame is shorter than its format and size need");
    return;
  }
  if (p.rtp && p.rtp->key_frame_asked.exchange(false)) p.encoder->request_key_frame();
  const auto encoded = p.encoder->encode(
      *frame, media::Encoder::Shown{f.shown_layout, f.shown_width, f.shown_height}, p.message);
  if (verbose && !p.said_recompressed && *p.encoder->recompressed() != '\0') {
    std::printf("capsend: the camera's JPEG frames are compressed again: %s\n",
                p.encoder->recompressed());
    p.said_recompressed = true;
  }
  if (!encoded && p.encoder->broken()) {
    // Skipped and counted, as the window does with a frame it cannot show.
    if (p.broken++ == 0)
      std::printf("Skipping camera frames that are not whole (the first: %s)\n",
                  p.encoder->error());
    return;
  }
  if (!encoded) {
    const media::Encoder::Encoded big = p.encoder->too_large();
    say_once(p.encoder->error());
    if (big.size == 0) {
      ++p.failed;
      return;
    }
    // The packetizer refuses a message over kMaxMessage bytes before it
    // reads any of it; the frame takes its number all the same.
    ++p.too_large;
    if (!p.rtp)
      QX_packetize_vdoframe(p.message.data(), static_cast<int>(big.size), big.width, big.height,
                            p.tstate, p.param);
    ++p.number;
    return;
  }
  if (!send_encoded(p, *encoded, f.ready)) {
    ++p.unsent;
    ++p.number;
    return;
  }
  if (verbose) {
    std::printf("capsend: frame %u, %dx%d, %zu bytes%s, ready at %.6f s\n", p.number,
                encoded->width, encoded->height, encoded->size, encoded->key ? ", key" : "",
                seconds(f.ready));
  }
  ++p.number;
  ++p.sent;
  p.said = false;
}

void send_path_summary() {
  const SendPath& p = path();
  std::printf("Sent %d frames", p.sent);
  if (p.too_large > 0) std::printf(", %d too large for a message", p.too_large);
  if (p.failed > 0) std::printf(", %d not encoded", p.failed);
  if (p.unsent > 0) std::printf(", %d not packetized", p.unsent);
  if (p.broken > 0) std::printf(", %d camera frames skipped as not whole", p.broken);
  std::printf("\n");
}
