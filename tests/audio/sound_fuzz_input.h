// How the sound path's fuzz target reads its input. A 6-byte head: flags
// (bit 0 Opus, else L16; bit 1 the stream comes described, as with --sdp),
// L16's sample rate (3 bytes, big-endian, modulo 192000, plus 1),
// its channels (1 + byte % 8), the jitter buffer's latency cap (20 + byte
// ms). Then records of a packet each: milliseconds since the one before, the
// payload type (bit 7: the player's deadline has come), 2-byte sequence
// number, 4-byte timestamp (both big-endian), a flags byte (bit 0 the marker,
// bit 1 a new SSRC, bit 2 a retransmission), 2-byte payload length
// (little-endian), then the payload.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace lanav::odo::fuzzing {

inline constexpr std::size_t kHead = 6;
inline constexpr std::size_t kRecordHeader = 11;

struct Record {
  int after_ms = 0;
  std::uint8_t payload_type = 0;
  bool due = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  bool marker = false, new_ssrc = false, retransmission = false;
  std::span<const std::uint8_t> payload;
};

struct Input {
  bool opus = false;
  bool described = false;
  int sample_rate = 16000;
  int channels = 1;
  int latency_cap_ms = 20;
  std::vector<Record> records;
};

inline Input parse_input(std::span<const std::uint8_t> data) {
  Input in;
  if (data.size() < kHead) return in;
  in.opus = (data[0] & 1) != 0;
  in.described = (data[0] & 2) != 0;
  in.sample_rate = 1 + (data[1] << 16 | data[2] << 8 | data[3]) % 192000;
  in.channels = 1 + data[4] % 8;
  in.latency_cap_ms = 20 + data[5];
  data = data.subspan(kHead);
  while (data.size() >= kRecordHeader) {
    Record r;
    r.after_ms = data[0];
    r.payload_type = data[1] & 0x7f;
    r.due = (data[1] & 0x80) != 0;
    r.sequence = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    r.timestamp = std::uint32_t{data[4]} << 24 | std::uint32_t{data[5]} << 16 |
                  std::uint32_t{data[6]} << 8 | data[7];
    r.marker = (data[8] & 1) != 0;
    r.new_ssrc = (data[8] & 2) != 0;
    r.retransmission = (data[8] & 4) != 0;
    const std::size_t length =
        std::min<std::size_t>(data[9] | data[10] << 8, data.size() - kRecordHeader);
    r.payload = data.subspan(kRecordHeader, length);
    in.records.push_back(r);
    data = data.subspan(kRecordHeader + length);
  }
  return in;
}

// The head for a stream, as parse_input() reads it back.
inline void append_head(std::vector<std::uint8_t>& out, bool opus, bool described, int sample_rate,
                        int channels, int latency_cap_ms) {
  const int rate = sample_rate - 1;
  for (const int b : {(opus ? 1 : 0) | (described ? 2 : 0), rate >> 16, rate >> 8 & 0xff,
                      rate & 0xff, channels - 1, latency_cap_ms - 20}) {
    out.push_back(static_cast<std::uint8_t>(b));
  }
}

// The record of `r`, as parse_input() reads it back.
inline void append_record(std::vector<std::uint8_t>& out, const Record& r) {
  const std::size_t n = r.payload.size();
  const std::uint32_t ts = r.timestamp;
  for (const unsigned b :
       {unsigned(r.after_ms), unsigned(r.payload_type | (r.due ? 0x80 : 0)),
        unsigned(r.sequence >> 8), unsigned(r.sequence & 0xff), unsigned(ts >> 24),
        unsigned(ts >> 16 & 0xff), unsigned(ts >> 8 & 0xff), unsigned(ts & 0xff),
        unsigned((r.marker ? 1 : 0) | (r.new_ssrc ? 2 : 0) | (r.retransmission ? 4 : 0)),
        unsigned(n & 0xff), unsigned(n >> 8 & 0xff)}) {
    out.push_back(static_cast<std::uint8_t>(b));
  }
  out.insert(out.end(), r.payload.begin(), r.payload.end());
}

}  // namespace lanav::odo::fuzzing
