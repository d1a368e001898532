// Fixtures for the RTP payload tests: pictures with detail enough to span
// several packets, encoded by the project's encoders, and the fields of an
// RTP packet's header.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codecs.h"
#include "convert.h"
#include "network.h"

namespace lanav::rtp::payload::testing {

// A BGR3 picture of pseudo-random pixels that shift with `n`: costly to code
// in every frame, so that each frame takes several packets.
inline std::vector<std::uint8_t> busy_picture(int w, int h, int n) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3);
  std::uint32_t state = 12345u + static_cast<std::uint32_t>(n) * 7919u;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    // Blocks of 8 pixels share a base so that the coder has structure too.
    pixels[i] = static_cast<std::uint8_t>(((i / 24) * 37 + n * 11) % 200 + (state >> 28));
  }
  return pixels;
}

struct EncodedFrame {
  std::vector<std::uint8_t> bytes;
  bool key = false;
  int width = 0;
  int height = 0;
};

// `count` frames of busy pictures of w x h through the project's encoder.
inline std::vector<EncodedFrame> encode_frames(codec_t codec, int w, int h, int count) {
  media::Encoder encoder(codec, 25);
  std::vector<std::uint8_t> out(kMaxMessage);
  std::vector<EncodedFrame> frames;
  for (int n = 0; n < count; ++n) {
    const std::vector<std::uint8_t> pixels = busy_picture(w, h, n);
    const auto frame = media::Frame::in_buffer(media::fourcc("BGR3"), w, h, 0, pixels);
    const auto e = encoder.encode(*frame, out);
    if (!e) return {};
    frames.push_back({{out.begin(), out.begin() + static_cast<std::ptrdiff_t>(e->size)},
                      e->key,
                      e->width,
                      e->height});
  }
  return frames;
}

struct RtpHeader {
  int version = 0;
  bool marker = false;
  int payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::size_t header_size = 0;  // with CSRCs and extension
};

inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

inline RtpHeader parse_rtp(std::span<const std::uint8_t> p) {
  RtpHeader h;
  h.version = p[0] >> 6;
  h.marker = (p[1] & 0x80) != 0;
  h.payload_type = p[1] & 0x7f;
  h.sequence = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
  h.timestamp = be32(p, 4);
  h.ssrc = be32(p, 8);
  h.header_size = 12 + 4 * static_cast<std::size_t>(p[0] & 0x0f);
  if ((p[0] & 0x10) != 0) {
    h.header_size +=
        4 + 4 * static_cast<std::size_t>(p[h.header_size + 2] << 8 | p[h.header_size + 3]);
  }
  return h;
}

}  // namespace lanav::rtp::payload::testing
