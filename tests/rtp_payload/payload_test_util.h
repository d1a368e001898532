// Fixtures for the RTP payload tests: pictures with detail enough to span
// several packets, encoded by the project's encoders, and the fields of an
// RTP packet's header.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <span>
#include <vector>

#include "codecs.h"
#include "convert.h"
#include "depacketizer.h"
#include "packetizer.h"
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

// Keeps a copy of each packet that a packetizer gives out.
struct Captured {
  std::vector<std::vector<std::uint8_t>> packets;
  PacketSink sink() {
    return [this](std::span<const std::uint8_t> p) { packets.emplace_back(p.begin(), p.end()); };
  }
};

// The packets of `frames` (one frame every 3600 ticks, i.e. 25 a second),
// and for each frame the index of its first packet.
struct Sent {
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::size_t> first;
};
inline Sent packetize(Encoding encoding, const std::vector<EncodedFrame>& frames,
                      std::size_t mtu = 1200, std::uint16_t first_sequence = 1) {
  Stream stream;
  stream.encoding = encoding;
  stream.width = frames.at(0).width;
  stream.height = frames.at(0).height;
  stream.mtu = mtu;
  stream.first_sequence = first_sequence;
  Captured out;
  auto packetizer = Packetizer::open(stream, out.sink(), nullptr);
  Sent sent;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    sent.first.push_back(out.packets.size());
    if (!packetizer ||
        !packetizer->send(frames[f].bytes, 3600 * static_cast<std::int64_t>(f), frames[f].key)) {
      return {};
    }
  }
  sent.packets = std::move(out.packets);
  return sent;
}

// The payload part of an RTP packet as the depacketizer takes it (the
// bytes stay in `p`).
inline PayloadPacket payload_of(std::span<const std::uint8_t> p) {
  const RtpHeader h = parse_rtp(p);
  std::size_t end = p.size();
  if ((p[0] & 0x20) != 0) end -= p.back();  // padding
  return {h.sequence, h.timestamp, h.marker, p.subspan(h.header_size, end - h.header_size)};
}

// The pixels of a JPEG as TurboJPEG decodes them to BGR, or empty.
inline std::vector<std::uint8_t> jpeg_pixels(std::span<const std::uint8_t> jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  std::vector<std::uint8_t> pixels;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &space) == 0) {
    pixels.resize(static_cast<std::size_t>(w) * h * 3);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), pixels.data(), w, 0, h, TJPF_BGR, 0) != 0) {
      pixels.clear();
    }
  }
  tjDestroy(tj);
  return pixels;
}

// A JPEG of busy pixels from TurboJPEG.
inline std::vector<std::uint8_t> turbo_jpeg(int w, int h, int subsampling, int quality = 75,
                                            int flags = 0) {
  const std::vector<std::uint8_t> pixels = busy_picture(w, h, 0);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc =
      tjCompress2(tj, pixels.data(), w, 0, h, TJPF_BGR, &out, &size, subsampling, quality, flags);
  std::vector<std::uint8_t> bytes;
  if (rc == 0) bytes.assign(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

}  // namespace lanav::rtp::payload::testing
