// The path of a shown picture onto the LAN (see send_path.h).
#include "send_path.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "media/codecs.h"

namespace media = lanav::media;

namespace {

constexpr int kDefaultFramesPerSecond = 10;  // the interval every capture asks for
constexpr double kTicksPerSecond = 1e7;      // the capture interval's unit: 100 ns

struct SendPath {
  TransceiveState* tstate = nullptr;
  Parameters* param = nullptr;
  std::optional<media::Encoder> encoder;  // made at the first picture
  std::vector<std::uint8_t> message = std::vector<std::uint8_t>(kMaxMessage);
  std::uint32_t number = 0;  // of the next frame, as the packetizer counts
  int sent = 0;
  int too_large = 0;
  int failed = 0;
  bool said = false;  // a frame that could not be sent was reported
};

SendPath& path() {
  static SendPath p;
  return p;
}

// The frame rate of the device's interval, for the encoders' key frames.
int frames_per_second(int vid) {
  capdrv::v4l2_streamparm parm{};
  parm.type = capdrv::kBufTypeCapture;
  if (capdrv::g_parm(vid, &parm) != 0 || parm.parm.capture.timeperframe == 0)
    return kDefaultFramesPerSecond;
  const double fps = kTicksPerSecond / static_cast<double>(parm.parm.capture.timeperframe);
  return std::max(1, static_cast<int>(std::lround(fps)));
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

}  // namespace

void send_path_setup(TransceiveState* tstate, Parameters* param) {
  path().tstate = tstate;
  path().param = param;
}

void send_shown(const VIMAGE* vimage, uint32_t layout,
                std::chrono::steady_clock::time_point ready) {
  SendPath& p = path();
  if (!p.tstate) {
    say_once("there is no transmit session");
    return;
  }
  if (!p.encoder) p.encoder.emplace(p.param->codec, frames_per_second(vimage->vid));
  const XImage* im = vimage->ximage;
  const media::Picture picture{
      layout, im->width, im->height, im->bytes_per_line, {vimage->data, vimage->size}};
  const auto encoded = p.encoder->encode(picture, p.message);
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
    QX_packetize_vdoframe(p.message.data(), static_cast<int>(big.size), big.width, big.height,
                          p.tstate, p.param);
    ++p.number;
    return;
  }
  QX_packetize_vdoframe(p.message.data(), static_cast<int>(encoded->size), encoded->width,
                        encoded->height, p.tstate, p.param);
  if (verbose) {
    std::printf("capsend: frame %u, %dx%d, %zu bytes%s, ready at %.6f s\n", p.number,
                encoded->width, encoded->height, encoded->size, encoded->key ? ", key" : "",
                seconds(ready));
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
  std::printf("\n");
}
