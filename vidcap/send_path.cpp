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

struct SendPath {
  TransceiveState* tstate = nullptr;
  Parameters* param = nullptr;
  std::optional<media::Encoder> encoder;  // made at the first frame of a frame rate
  int fps = 0;                            // the encoder's
  std::vector<std::uint8_t> message = std::vector<std::uint8_t>(kMaxMessage);
  std::uint32_t number = 0;  // of the next frame, as the packetizer counts
  int sent = 0;
  int too_large = 0;
  int failed = 0;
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

}  // namespace

void send_path_setup(TransceiveState* tstate, Parameters* param) {
  path().tstate = tstate;
  path().param = param;
}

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
    p.fps = fps;
  }
  const auto frame =
      media::Frame::in_buffer(f.format, f.width, f.height, f.bytesperline, {f.data, f.bytes});
  if (!frame) {
    ++p.failed;
    say_once("the device's frame is shorter than its format and size need");
    return;
  }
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
  if (p.broken > 0) std::printf(", %d camera frames skipped as not whole", p.broken);
  std::printf("\n");
}
