// What caprecv's tests share: pictures with known colours, a sender of
// whole or crafted messages on real UDP sockets, and screen comparisons.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "harness.h"
#include "network.h"

namespace rxtest {

using cvtest::Rgb;

// A w x h picture of four vertical bars, as RGB565 ("RGBP") or BGRX
// ("BGR4") pixels.
inline std::vector<std::uint8_t> bars_rgbp(int w, int h, const std::array<Rgb, 4>& bars) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(w) * h * 2);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = bars[static_cast<std::size_t>(x * 4 / w)];
      const int v = (c.r >> 3) << 11 | (c.g >> 2) << 5 | c.b >> 3;
      out.push_back(static_cast<std::uint8_t>(v));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  return out;
}

inline std::vector<std::uint8_t> bars_bgrx(int w, int h, const std::array<Rgb, 4>& bars) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = bars[static_cast<std::size_t>(x * 4 / w)];
      for (int v : {c.b, c.g, c.r, 0}) out.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return out;
}

// Sends messages to a receiver as the video packetizer cuts them, with the
// session and frame numbers the test chooses, or datagrams as they are given.
class Sender {
 public:
  explicit Sender(std::uint32_t session, const char* to = "127.0.0.1", int port = 3752)
      : session_(session), fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, to, &to_.sin_addr);
  }
  ~Sender() { close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // The message of frame `frame`, w x h in the header; `packets` limits how
  // many of its datagrams leave (an incomplete message).
  void message(std::uint32_t frame, int w, int h, std::span<const std::uint8_t> data,
               std::size_t packets = kMaxPackets) {
    const std::size_t n = std::max<std::size_t>(1, (data.size() + kPayloadSize - 1) / kPayloadSize);
    for (std::size_t k = 0; k < n && k < packets; ++k) {
      const std::size_t at = k * kPayloadSize;
      const std::size_t size = std::min(kPayloadSize, data.size() - at);
      const bool last = k + 1 == n;
      PacketHeader h_{session_,
                      frame,
                      static_cast<std::uint32_t>(size),
                      packet_flags(static_cast<unsigned>(k), static_cast<unsigned>(n)),
                      static_cast<std::uint16_t>(last && n > 1 ? 0 : w),
                      static_cast<std::uint16_t>(last && n > 1 ? 0 : h),
                      0};
      std::vector<std::uint8_t> d(kPacketSize, 0);
      encode_header(h_, WireHeader(d.data(), kHeaderSize));
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), size, d.begin() + kHeaderSize);
      datagram(d);
    }
  }
  void datagram(std::span<const std::uint8_t> bytes) {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }

 private:
  std::uint32_t session_;
  int fd_;
  sockaddr_in to_{};
};

// Peak signal-to-noise ratio in dB of two w x h screen areas, over the three
// colour channels (99 when they are equal).
inline double psnr(const cvtest::Shot& a, const cvtest::Shot& b, int w, int h) {
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb p = a.at(x, y), q = b.at(x, y);
      for (int d : {p.r - q.r, p.g - q.g, p.b - q.b}) sum += static_cast<double>(d) * d;
    }
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * 3 * w * h / sum);
}

// The same for their luma (BT.601 weights), the usual measure of a video
// codec's fidelity: the chroma of 4:2:0 codecs is subsampled, which at sharp
// colour edges costs the RGB measure several dB that no codec setting wins
// back.
inline double luma_psnr(const cvtest::Shot& a, const cvtest::Shot& b, int w, int h) {
  auto luma = [](const Rgb& c) { return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b; };
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double d = luma(a.at(x, y)) - luma(b.at(x, y));
      sum += d * d;
    }
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * w * h / sum);
}

// Whether the raw pixels of two w x h screen areas are equal.
inline bool same_pixels(const cvtest::Shot& a, const cvtest::Shot& b, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (a.raw(x, y) != b.raw(x, y)) return false;
  return true;
}

}  // namespace rxtest
