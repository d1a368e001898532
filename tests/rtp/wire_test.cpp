// RTP, RTCP and retransmission packets against hand-made bytes; receiver
// statistics and the round trip from a report block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stats.h"
#include "wire.h"

namespace lanav::rtp {
namespace {

using V = std::vector<std::uint8_t>;

// Copies a payload view into a string so the test can compare it with a text literal.
std::string text(Bytes b) {
  return std::string(b.begin(), b.end());
}

// V=2, padding, extension, two CSRCs; marker, PT 96; seq 0x1234; ts
// 0xDEADBEEF; SSRC 0x11223344; extension 0xBEDE of one word; "abc"; 3 padding bytes.
const V kRtp = {0xB2, 0xE0, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x11, 0x22, 0x33, 0x44,
                0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0xBE, 0xDE, 0x00, 0x01,
                0x01, 0x02, 0x03, 0x04, 'a',  'b',  'c',  0x00, 0x00, 0x03};

// Parses the hand-made packet, checks every header field, then rebuilds it and expects the very
// same bytes. The header is 28 bytes: 12 fixed, 8 for the two CSRCs and 8 for the extension. After
// it come three payload bytes and three padding bytes.
TEST(RtpWire, ParsesAndRebuildsEveryHeaderPart) {
  RtpPacket p;
  ASSERT_TRUE(parse_rtp(kRtp, p));
  EXPECT_TRUE(p.marker);
  EXPECT_EQ(p.payload_type, 96);
  EXPECT_EQ(p.sequence, 0x1234);
  EXPECT_EQ(p.timestamp, 0xDEADBEEFu);
  EXPECT_EQ(p.ssrc, 0x11223344u);
  ASSERT_EQ(p.csrc_count, 2);
  EXPECT_EQ(p.csrc[0], 1u);
  EXPECT_EQ(p.csrc[1], 2u);
  ASSERT_TRUE(p.has_extension);
  EXPECT_EQ(p.extension_profile, 0xBEDE);
  EXPECT_EQ(p.extension.size(), 4u);
  EXPECT_EQ(text(p.payload), "abc");
  EXPECT_EQ(p.padding, 3);

  // The buffer is exactly as large as the packet, so build_rtp's return value must equal the full
  // byte count.
  V out(kRtp.size());
  ASSERT_EQ(build_rtp(p, out), kRtp.size());
  EXPECT_EQ(out, kRtp);
  // A buffer one byte too small gets 0 back rather than a partial packet.
  V small(kRtp.size() - 1);
  EXPECT_EQ(build_rtp(p, small), 0u);
}

TEST(RtpWire, RefusesMalformedPackets) {
  auto with = [](std::size_t at, std::uint8_t value) {
    V v = kRtp;
    v[at] = value;
    return v;
  };
  // Each case changes one byte of kRtp. 0x72 sets version 1. Second byte 200 is the RTCP
  // sender-report type. 0x8F claims 15 CSRCs (60 bytes) in a 34-byte packet. Extension length 9
  // claims 36 bytes. Padding 7 is more than the 6 bytes after the 28-byte header.
  const struct {
    const char* name;
    V bytes;
  } cases[] = {
      {"short", V(kRtp.begin(), kRtp.begin() + 11)},
      {"version 1", with(0, 0x72)},
      {"RTCP type", with(1, 200)},
      {"CSRCs past the end", with(0, 0x8F)},
      {"extension past the end", with(23, 0x09)},
      {"padding count 0", with(kRtp.size() - 1, 0)},
      {"padding past the header", with(kRtp.size() - 1, 7)},
  };
  for (const auto& c : cases) {
    RtpPacket p;
    std::string_view why;
    EXPECT_FALSE(parse_rtp(c.bytes, p, &why)) << c.name;
    // A refusal must also say why, so every failure path is expected to set a non-empty reason.
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

// Wraps the parsed packet as a retransmission with payload type 97, sequence 7 and a new SSRC.
TEST(RtpWire, RetransmissionWrapsAndRestoresTheOriginal) {
  RtpPacket original;
  ASSERT_TRUE(parse_rtp(kRtp, original));
  V rtx(64);
  const std::size_t n = rtx_wrap(original, 97, 7, 0x55667788, rtx);
  // Header of 28 bytes (CSRCs and extension kept), OSN, payload, no padding.
  ASSERT_EQ(n, 28u + 2 + 3);
  // 0xB2 without its padding bit (0x20) gives 0x92; version, extension bit and the CSRC count of 2
  // are kept.
  EXPECT_EQ(rtx[0], 0x92);  // padding bit gone
  EXPECT_EQ(rtx[1], 0x80 | 97);
  // The two bytes after the header hold the original sequence number 0x1234.
  EXPECT_EQ(V(rtx.begin() + 28, rtx.begin() + 30), (V{0x12, 0x34}));

  RtpPacket parsed, restored;
  ASSERT_TRUE(parse_rtp(Bytes(rtx).first(n), parsed));
  EXPECT_EQ(parsed.ssrc, 0x55667788u);
  EXPECT_EQ(parsed.sequence, 7);
  // The original payload type and SSRC come from the caller. The original sequence number is read
  // back from the payload's first two bytes.
  ASSERT_TRUE(rtx_unwrap(parsed, 96, 0x11223344, restored));
  EXPECT_EQ(restored.sequence, 0x1234);
  EXPECT_EQ(restored.payload_type, 96);
  EXPECT_EQ(restored.ssrc, 0x11223344u);
  EXPECT_EQ(restored.timestamp, 0xDEADBEEFu);
  EXPECT_TRUE(restored.marker);
  EXPECT_EQ(text(restored.payload), "abc");

  // A one-byte payload cannot hold the 2-byte original sequence, so unwrapping must fail.
  parsed.payload = parsed.payload.first(1);
  EXPECT_FALSE(rtx_unwrap(parsed, 96, 0x11223344, restored));
}

// SR (no blocks) + SDES CNAME "host" + RR with one block + NACK + PLI + BYE.
const V kCompound = {
    0x80, 0xC8, 0x00, 0x06, 0x01, 0x02, 0x03, 0x04, 0xE1, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD,
    0xEF, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x03, 0xE8,  // SR
    0x81, 0xCA, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04, 0x01, 0x04, 'h',  'o',  's',  't',  0x00,
    0x00,  // SDES
    0x81, 0xC9, 0x00, 0x07, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x02, 0x03, 0x04, 0x40, 0xFF, 0xFF,
    0xFE, 0x00, 0x01, 0x12, 0x34, 0x00, 0x00, 0x00, 0x20, 0x45, 0x67, 0x89, 0xAB, 0x00, 0x01,
    0x00, 0x00,  // RR
    0x81, 0xCD, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x02, 0x03, 0x04, 0x00, 0x10, 0x00,
    0x05,                                                                    // NACK
    0x81, 0xCE, 0x00, 0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x02, 0x03, 0x04,  // PLI
    0x81, 0xCB, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04};                         // BYE

// Each RTCP length field counts 32-bit words minus one. SR 6 gives 28 bytes, SDES 3 gives 16, RR 7
// gives 32, NACK 3 gives 16, PLI 2 gives 12 and BYE 1 gives 8. Together they make 112 bytes.
TEST(RtcpWire, ParsesAndBuildsACompound) {
  RtcpInfo info;
  std::string_view why;
  ASSERT_TRUE(parse_rtcp(kCompound, info, &why)) << why;
  ASSERT_TRUE(info.has_sender_info);
  EXPECT_EQ(info.reporter_ssrc, 0x01020304u);
  EXPECT_EQ(info.sender.ntp, 0xE123456789ABCDEFull);
  EXPECT_EQ(info.sender.rtp_timestamp, 0x1000u);
  EXPECT_EQ(info.sender.packet_count, 10u);
  EXPECT_EQ(info.sender.octet_count, 1000u);
  EXPECT_EQ(std::string(info.cname.data(), info.cname_length), "host");
  ASSERT_EQ(info.block_count, 1u);
  const ReportBlock& b = info.blocks[0];
  EXPECT_EQ(b.ssrc, 0x01020304u);
  EXPECT_EQ(b.fraction_lost, 0x40);
  // The 24-bit field 0xFFFFFE is read as signed, giving -2.
  EXPECT_EQ(b.cumulative_lost, -2);
  // 0x00011234 means one sequence wrap (the high 16 bits) and highest sequence 0x1234.
  EXPECT_EQ(b.highest_sequence, 0x11234u);
  EXPECT_EQ(b.jitter, 0x20u);
  EXPECT_EQ(b.last_sr, 0x456789ABu);
  EXPECT_EQ(b.delay_since_last_sr, 0x10000u);
  ASSERT_EQ(info.nack_count, 1u);
  EXPECT_EQ(info.nack_media_ssrc, 0x01020304u);
  std::vector<int> nacked;
  for_each_nacked(info.nacks[0], [&](std::uint16_t s) { nacked.push_back(s); });
  // The item has PID 0x0010 = 16 and mask 0x0005. Bits 0 and 2 add 16+1 and 16+3.
  EXPECT_EQ(nacked, (std::vector<int>{16, 17, 19}));
  EXPECT_TRUE(info.pli);
  EXPECT_EQ(info.pli_media_ssrc, 0x01020304u);
  ASSERT_EQ(info.bye_count, 1u);
  EXPECT_EQ(info.bye[0], 0x01020304u);

  V out(kCompound.size());
  RtcpWriter w(out);
  w.sender_report(0x01020304, info.sender);
  w.cname(0x01020304, "host");
  w.receiver_report(0xAABBCCDD, std::span<const ReportBlock>(info.blocks).first(1));
  w.nack(0xAABBCCDD, 0x01020304, std::span<const NackItem>(info.nacks).first(1));
  w.pli(0xAABBCCDD, 0x01020304);
  w.bye(0x01020304);
  ASSERT_EQ(w.size(), kCompound.size());
  EXPECT_EQ(out, kCompound);

  // 30 bytes hold the 28-byte SR but not the 16-byte SDES after it. The writer then reports size 0
  // rather than a truncated compound.
  RtcpWriter full(MutableBytes(out).first(30));
  full.sender_report(1, {});
  full.cname(1, "host");
  EXPECT_EQ(full.size(), 0u);
}

// Byte 28 starts the SDES, and 0x41 gives it version 1. Length 0x40 claims 260 bytes. 0x81 claims
// one report block the SR lacks room for. Byte 37 is the CNAME item length, and 0x20 runs it past
// its packet.
TEST(RtcpWire, RefusesMalformedCompounds) {
  auto with = [](std::size_t at, std::uint8_t value) {
    V v = kCompound;
    v[at] = value;
    return v;
  };
  V trailing = kCompound;
  trailing.push_back(0x80);
  const struct {
    const char* name;
    V bytes;
  } cases[] = {
      {"empty", {}},
      {"version 1", with(28, 0x41)},
      {"length past the datagram", with(3, 0x40)},
      {"trailing bytes", trailing},
      {"SR shorter than its blocks", with(0, 0x81)},
      {"SDES item past its packet", with(37, 0x20)},
      {"padding count 0", with(0, 0xA0)},
  };
  for (const auto& c : cases) {
    RtcpInfo info;
    std::string_view why;
    EXPECT_FALSE(parse_rtcp(c.bytes, info, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

// Case 1: from PID 1, sequences 2, 3 and 17 set bits 0, 1 and 15, giving 0x8003. 18 is 17 past 1,
// so it opens a new item. Case 2 wraps: 0 and 1 are 1 and 2 past 65535. Case 3: the duplicate 5
// adds nothing.
TEST(RtcpWire, PacksMissingPacketsIntoNackItems) {
  const struct {
    std::vector<std::uint16_t> missing;
    std::vector<std::pair<int, int>> items;
  } cases[] = {
      {{1, 2, 3, 17, 18, 40}, {{1, 0x8003}, {18, 0}, {40, 0}}},
      {{65535, 0, 1}, {{65535, 0x0003}}},
      {{5, 5, 6}, {{5, 0x0001}}},
  };
  for (const auto& c : cases) {
    std::array<NackItem, 8> items{};
    const std::size_t n = pack_nacks(c.missing, items);
    std::vector<std::pair<int, int>> got;
    for (std::size_t i = 0; i < n; ++i) got.emplace_back(items[i].pid, items[i].blp);
    EXPECT_EQ(got, c.items);
  }
}

TEST(ReceiverStats, CountsLossAcrossTheWrapAndReportsFraction) {
  ReceiverStats s(90000);
  const Time t0{};
  // 65530 .. 65535, 0 .. 9 with 65534, 3 and 4 missing: 16 expected, 3 lost.
  for (int i = 0; i < 16; ++i) {
    const auto seq = static_cast<std::uint16_t>(65530 + i);
    if (seq == 65534 || seq == 3 || seq == 4) continue;
    s.on_packet(seq, 3000u * i, t0 + std::chrono::milliseconds(i * 33));
  }
  // Expected 16 and lost 3 give a fraction of 3*256/16 = 48. The highest sequence gains 65536 for
  // the one wrap.
  ReportBlock b = s.report(7, t0);
  EXPECT_EQ(b.ssrc, 7u);
  EXPECT_EQ(b.highest_sequence, 65536u + 9);
  EXPECT_EQ(b.cumulative_lost, 3);
  EXPECT_EQ(b.fraction_lost, 3 * 256 / 16);
  // No sender report has arrived, so last_sr stays 0.
  EXPECT_EQ(b.last_sr, 0u);
  // A late arrival of a missing packet lowers the loss; the next interval
  // (nothing new expected) reports no fraction.
  s.on_packet(3, 3000u * 9, t0 + std::chrono::milliseconds(400));
  b = s.report(7, t0);
  EXPECT_EQ(b.cumulative_lost, 2);
  // The late packet 3 brings the cumulative loss from 3 to 2. No new packets were expected since
  // the last report, so the fraction is 0.
  EXPECT_EQ(b.fraction_lost, 0);
}

TEST(ReceiverStats, JitterFollowsTransitChanges) {
  ReceiverStats s(1000);  // 1 tick per millisecond
  const Time t0{};
  for (int i = 0; i < 50; ++i)
    s.on_packet(static_cast<std::uint16_t>(i), 10u * i, t0 + std::chrono::milliseconds(10 * i));
  // Timestamps and arrivals both advance 10 ms per packet, so transit never changes and jitter
  // stays exactly 0.
  EXPECT_EQ(s.jitter(), 0.0);
  // Arrivals alternately 4 ms late: |D| = 4 every packet, so J tends to 4.
  for (int i = 50; i < 400; ++i)
    s.on_packet(static_cast<std::uint16_t>(i), 10u * i,
                t0 + std::chrono::milliseconds(10 * i + (i % 2) * 4));
  // 350 alternating packets are enough for the estimate to settle within 0.05 of 4.
  EXPECT_NEAR(s.jitter(), 4.0, 0.05);
}

TEST(ReceiverStats, RoundTripFromLastSenderReport) {
  // RFC 3550's example: sent at 46853.125 s, held for
  // 5.250 s, back at 46864.500 s: 6.125 s on the way.
  ReportBlock b;
  b.last_sr = 0xB7052000;
  b.delay_since_last_sr = 0x00054000;
  // Seconds sit in the high 32 bits and the fraction in the low 32, so 0x8000 << 16 is half a
  // second.
  const NtpTime back = NtpTime{0xB710} << 32 | NtpTime{0x8000} << 16;
  EXPECT_EQ(round_trip(b, back), std::chrono::milliseconds(6125));
  b.last_sr = 0;
  // last_sr 0 means no report to measure from, so there is no round trip.
  EXPECT_FALSE(round_trip(b, back));

  // What a receiver reports: the SR's middle bits and the time it held them.
  ReceiverStats s(90000);
  const Time t0{};
  s.on_packet(1, 0, t0);
  // The report keeps the SR's middle 32 bits: 0xB705 seconds and 0x2000 fraction.
  s.on_sender_report(NtpTime{0xB705} << 32 | NtpTime{0x2000} << 16, t0);
  const ReportBlock r = s.report(1, t0 + std::chrono::milliseconds(5250));
  EXPECT_EQ(r.last_sr, 0xB7052000u);
  // 5250 ms held is 5.25 × 65536 = 0x54000 in 1/65536 s units.
  EXPECT_EQ(r.delay_since_last_sr, 0x00054000u);
}

}  // namespace
}  // namespace lanav::rtp
