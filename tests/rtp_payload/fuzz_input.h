// How the depacketizer fuzz target reads its input: one byte that chooses
// the format (and L16's channels), one that sets the frame limit, then
// records of a packet each: 2-byte payload length (little-endian), 2-byte
// sequence number, 4-byte timestamp, a flags byte (bit 0 the marker, bit 1 a
// gap() notice before the packet), then the payload.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "depacketizer.h"

namespace lanav::rtp::payload::fuzzing {

inline constexpr std::size_t kRecordHeader = 9;

struct Record {
  PayloadPacket packet;
  bool gap = false;
};

struct Input {
  Encoding encoding = Encoding::h263;
  int channels = 1;
  std::size_t max_frame = 0;
  std::vector<Record> records;
};

inline Input parse_input(std::span<const std::uint8_t> data) {
  Input in;
  if (data.size() < 2) return in;
  in.encoding = static_cast<Encoding>(data[0] % 5);
  in.channels = 1 + (data[0] >> 4) % 3;
  // Small limits reach the frame-too-large path; 0 means the default.
  in.max_frame = data[1] == 0 ? kMsgDataSize : std::size_t{data[1]} * 64;
  data = data.subspan(2);
  while (data.size() >= kRecordHeader) {
    const std::size_t length =
        std::min<std::size_t>(data[0] | data[1] << 8, data.size() - kRecordHeader);
    Record r;
    r.packet.sequence = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    r.packet.timestamp = std::uint32_t{data[4]} << 24 | std::uint32_t{data[5]} << 16 |
                         std::uint32_t{data[6]} << 8 | data[7];
    r.packet.marker = (data[8] & 1) != 0;
    r.gap = (data[8] & 2) != 0;
    r.packet.payload = data.subspan(kRecordHeader, length);
    in.records.push_back(r);
    data = data.subspan(kRecordHeader + length);
  }
  return in;
}

// The record for `packet`, as parse_input() reads it back.
inline void append_record(std::vector<std::uint8_t>& out, const PayloadPacket& packet, bool gap) {
  const std::size_t n = packet.payload.size();
  const std::uint32_t ts = packet.timestamp;
  for (const unsigned b :
       {unsigned(n & 0xff), unsigned(n >> 8 & 0xff), unsigned(packet.sequence >> 8),
        unsigned(packet.sequence & 0xff), unsigned(ts >> 24), unsigned(ts >> 16 & 0xff),
        unsigned(ts >> 8 & 0xff), unsigned(ts & 0xff),
        unsigned((packet.marker ? 1 : 0) | (gap ? 2 : 0))}) {
    out.push_back(static_cast<std::uint8_t>(b));
  }
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
}

}  // namespace lanav::rtp::payload::fuzzing
