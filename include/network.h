// The datagram layout shared by every sender and receiver.
//
// A datagram is always 32768 bytes: a 20-byte header followed by 32748
// payload bytes. The header's integers travel little-endian whatever the
// host's byte order; `PacketType` holds the header in that wire form and
// encode_header()/decode_header() convert it field by field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "params.h"

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kPacketSize = 32768;
inline constexpr std::size_t kPayloadSize = kPacketSize - kHeaderSize;  // 32748
inline constexpr std::size_t kMaxPackets = 16;
inline constexpr std::size_t kMaxMessage = kMaxPackets * kPayloadSize;  // 523968
inline constexpr std::size_t kMsgDataSize = 21 * kPayloadSize;          // 687708

// The header as a host-order value.
struct PacketHeader {
  std::uint32_t session;  // sender's process id; bit 28 set for video
  std::uint32_t frame;    // message number per medium
  std::uint32_t size;     // payload bytes in this datagram (message bytes in a MsgType)
  std::uint16_t flags;    // position and completion mask
  std::uint16_t x;        // video frame width, 0 in the last of several packets
  std::uint16_t y;        // video frame height, likewise
  std::uint16_t filler;
};

// One datagram exactly as it travels.
struct PacketType {
  std::array<uchar, kHeaderSize> header;  // PacketHeader, little-endian
  std::array<uchar, kPayloadSize> payload;
};

// A reassembled message; lives only in the receiving program.
struct MsgType {
  PacketHeader header;  // packet 0's header with `size` = total data bytes
  uchar data[kMsgDataSize];
};

static_assert(sizeof(PacketHeader) == kHeaderSize);
static_assert(sizeof(PacketType) == kPacketSize);
static_assert(sizeof(MsgType) == kHeaderSize + kMsgDataSize);

using WireHeader = std::span<uchar, kHeaderSize>;
using ConstWireHeader = std::span<const uchar, kHeaderSize>;

constexpr void encode_header(const PacketHeader& h, WireHeader out) {
  auto put = [&out](std::size_t at, std::uint32_t v, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<uchar>(v >> (8 * i));
  };
  put(0, h.session, 4);
  put(4, h.frame, 4);
  put(8, h.size, 4);
  put(12, h.flags, 2);
  put(14, h.x, 2);
  put(16, h.y, 2);
  put(18, h.filler, 2);
}

constexpr PacketHeader decode_header(ConstWireHeader in) {
  auto get = [&in](std::size_t at, std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v |= std::uint32_t{in[at + i]} << (8 * i);
    return v;
  };
  return PacketHeader{get(0, 4),
                      get(4, 4),
                      get(8, 4),
                      static_cast<std::uint16_t>(get(12, 2)),
                      static_cast<std::uint16_t>(get(14, 2)),
                      static_cast<std::uint16_t>(get(16, 2)),
                      static_cast<std::uint16_t>(get(18, 2))};
}

// Flags of packet `k` of an `n`-packet message.
constexpr std::uint16_t packet_flags(unsigned k, unsigned n) {
  return k + 1 < n ? static_cast<std::uint16_t>(0xFFFFu & ~(1u << k))
                   : static_cast<std::uint16_t>((1u << k) - 1u);
}
