// The input of caprecv's fuzz target: three bytes that choose the stream's
// codec (or none, to tell it from each message), the window's layout and its
// Zoom size, then the datagrams as they arrive, each after its 2-byte length
// and a byte that says which of two senders sent it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec.h"
#include "media/convert.h"
#include "network.h"

namespace rxfuzz {

using lanav::media::Fourcc;
using lanav::media::fourcc;

inline constexpr std::array kWindowLayouts{fourcc("RGBP"), fourcc("RGBO"), fourcc("BGR3"),
                                           fourcc("BGR4")};
struct Zoom {
  int width, height;  // 0 x 0: the picture's own size
};
inline constexpr std::array kZooms{Zoom{0, 0}, Zoom{48, 36}, Zoom{160, 120}, Zoom{7, 300}};
inline constexpr std::size_t kHeader = 3;

struct Input {
  std::optional<codec_t> codec;
  Fourcc window = 0;
  Zoom zoom{};
  std::span<const std::uint8_t> datagrams;
};

inline std::optional<Input> parse(std::span<const std::uint8_t> data) {
  if (data.size() < kHeader) return {};
  Input in;
  if (data[0] % 6 != 0) in.codec = static_cast<codec_t>(data[0] % 6 - 1);
  in.window = kWindowLayouts[data[1] % kWindowLayouts.size()];
  in.zoom = kZooms[data[2] % kZooms.size()];
  in.datagrams = data.subspan(kHeader);
  return in;
}

// The next datagram of `rest` and who sent it; false when none is left.
inline bool next_datagram(std::span<const std::uint8_t>& rest, std::span<const std::uint8_t>& d,
                          int& sender) {
  if (rest.size() < 3) return false;
  const std::size_t n = std::min<std::size_t>(rest[0] | rest[1] << 8, rest.size() - 3);
  sender = rest[2] & 1;
  d = rest.subspan(3, n);
  rest = rest.subspan(3 + n);
  return true;
}

// Appends a message as the video packetizer cuts it, sent by `sender`. The
// datagrams carry only their header and payload (a receiver takes the
// length received as the datagram's).
inline void append_message(std::vector<std::uint8_t>& out, int sender, std::uint32_t session,
                           std::uint32_t frame, int w, int h,
                           std::span<const std::uint8_t> message) {
  const std::size_t n =
      std::max<std::size_t>(1, (message.size() + kPayloadSize - 1) / kPayloadSize);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t at = k * kPayloadSize;
    const std::size_t size = std::min(kPayloadSize, message.size() - at);
    const bool tail = k + 1 == n && n > 1;
    const PacketHeader header{session,
                              frame,
                              static_cast<std::uint32_t>(size),
                              packet_flags(static_cast<unsigned>(k), static_cast<unsigned>(n)),
                              static_cast<std::uint16_t>(tail ? 0 : w),
                              static_cast<std::uint16_t>(tail ? 0 : h),
                              0};
    const std::size_t len = kHeaderSize + size;
    out.push_back(static_cast<std::uint8_t>(len));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(sender));
    std::array<std::uint8_t, kHeaderSize> wire{};
    encode_header(header, wire);
    out.insert(out.end(), wire.begin(), wire.end());
    out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
               message.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
}

}  // namespace rxfuzz
