// libFuzzer target: RTP and RTCP parsing and the jitter buffer's insert.
//
// The input is a sequence of records: a kind byte, a 2-byte little-endian
// length, then that many bytes. Kind bit 0 picks RTCP or RTP; for RTP, bit 1
// marks a retransmission packet (unwrapped onto the stream) and the upper
// bits advance the fake clock. Every parsed RTP packet must build back into
// bytes that parse to the same packet; the buffer must hand packets out in
// order and never more than a slot holds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "jitter.h"
#include "wire.h"

namespace {

using namespace lanav::rtp;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_rebuild(const RtpPacket& p) {
  static std::vector<std::uint8_t> out(70000);
  const std::size_t n = build_rtp(p, out);
  check(n > 0);
  RtpPacket again;
  check(parse_rtp(Bytes(out).first(n), again));
  check(again.sequence == p.sequence && again.timestamp == p.timestamp && again.ssrc == p.ssrc &&
        again.marker == p.marker && again.payload_type == p.payload_type &&
        again.csrc_count == p.csrc_count && again.payload.size() == p.payload.size() &&
        again.extension.size() == p.extension.size() && again.padding == p.padding);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  JitterConfig config;
  config.capacity = 64;
  config.max_payload = 256;
  config.frames_end_with_marker = true;
  JitterBuffer buffer(config);
  Time now{};
  std::optional<std::uint16_t> last;
  auto drain = [&] {
    Delivery d;
    while (buffer.next(now, d)) {
      check(d.payload.size() <= config.max_payload);
      if (d.gap) {
        last = static_cast<std::uint16_t>(d.sequence + d.lost - 1);
        if (d.lost == 0) last.reset();
      } else {
        check(!last || d.sequence == static_cast<std::uint16_t>(*last + 1));
        last = d.sequence;
      }
    }
    std::array<std::uint16_t, 16> requests;
    buffer.take_requests(now, requests);
    if (const auto wake = buffer.next_wakeup()) check(*wake != Time::max());
  };
  while (size >= 3) {
    const std::uint8_t kind = data[0];
    const std::size_t length = std::min<std::size_t>(data[1] | std::size_t{data[2]} << 8, size - 3);
    const Bytes bytes(data + 3, length);
    data += 3 + length;
    size -= 3 + length;
    now += std::chrono::milliseconds(kind >> 2);
    if (kind & 1) {
      RtcpInfo info;
      if (parse_rtcp(bytes, info)) {
        check(info.block_count <= kMaxReportBlocks && info.nack_count <= kMaxNackItems &&
              info.cname_length <= kMaxCname);
        for (std::size_t i = 0; i < info.nack_count; ++i)
          for_each_nacked(info.nacks[i], [](auto) {});
      }
      continue;
    }
    RtpPacket p;
    if (!parse_rtp(bytes, p)) continue;
    check_rebuild(p);
    if (kind & 2) {
      RtpPacket original;
      if (!buffer.started() || !rtx_unwrap(p, 96, buffer.ssrc(), original)) continue;
      buffer.insert(original, now, true);
    } else {
      buffer.insert(p, now);
    }
    drain();
  }
  now += std::chrono::seconds(1);
  drain();
  return 0;
}
