/*
 * Reads and writes RTP and RTCP packets in network byte order, using only the caller's spans and
 * buffers. parse_rtp, build_rtp and the retransmission pair rtx_wrap/rtx_unwrap work on RtpPacket,
 * whose spans point into the bytes that were parsed. parse_rtcp walks a compound datagram packet
 * by packet and hands each body to parse_one, which adds what it finds to one RtcpInfo. RtcpWriter
 * appends packets one after another through begin, which reserves room and writes each 4-byte
 * header, and pack_nacks turns a list of missing sequence numbers into NACK items for
 * RtcpWriter::nack.
 */
#include "wire.h"

#include <algorithm>
#include <cstring>

namespace lanav::rtp {
namespace {

std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// Stores the reason only when the caller passed somewhere to put it, and always returns false so
// callers can write `return fail(...)`.
bool fail(std::string_view* why, std::string_view reason) {
  if (why) *why = reason;
  return false;
}

}  // namespace

bool parse_rtp(Bytes bytes, RtpPacket& out, std::string_view* why) {
  // The size check comes first because the version byte and the fixed-header reads below index up
  // to byte 11.
  if (bytes.size() < kRtpHeaderSize) return fail(why, "shorter than an RTP header");
  const std::uint8_t* p = bytes.data();
  if (p[0] >> 6 != 2) return fail(why, "RTP version is not 2");
  // A second byte of 200 to 206 is one of the RTCP packet types (see looks_like_rtcp), so such a
  // datagram is refused here rather than decoded as RTP.
  if (p[1] >= 200 && p[1] <= 206) return fail(why, "an RTCP packet, not RTP");
  // Resetting clears fields such as the extension and padding that a packet reused for an earlier
  // parse might still hold.
  out = RtpPacket{};
  const bool padded = p[0] & 0x20;
  out.has_extension = p[0] & 0x10;
  out.csrc_count = p[0] & 0x0F;
  out.marker = p[1] & 0x80;
  out.payload_type = p[1] & 0x7F;
  out.sequence = get16(p + 2);
  out.timestamp = get32(p + 4);
  out.ssrc = get32(p + 8);
  // The payload begins after the fixed header and the CSRC list. For example, csrc_count 2 gives
  // 12 + 8 = 20.
  std::size_t at = kRtpHeaderSize + 4 * std::size_t{out.csrc_count};
  if (at > bytes.size()) return fail(why, "CSRC list runs past the packet");
  for (std::size_t i = 0; i < out.csrc_count; ++i) out.csrc[i] = get32(p + 12 + 4 * i);
  if (out.has_extension) {
    if (at + 4 > bytes.size()) return fail(why, "header extension runs past the packet");
    out.extension_profile = get16(p + at);
    // The extension length field counts 32-bit words, not bytes. For example, a field of 3 means
    // 12 bytes of data after the 4-byte extension header.
    const std::size_t length = 4 * std::size_t{get16(p + at + 2)};
    at += 4;
    if (at + length > bytes.size()) return fail(why, "header extension runs past the packet");
    out.extension = bytes.subspan(at, length);
    at += length;
  }
  std::size_t end = bytes.size();
  if (padded) {
    const std::uint8_t count = p[end - 1];
    // The last byte counts the padding bytes, including itself. A count of 0 or one reaching back
    // into the header or extension is refused. For example, 100 bytes with at = 12 and a last byte
    // of 4 leave a payload of bytes 12 to 95.
    if (count == 0 || count > end - at) return fail(why, "padding count is 0 or too large");
    out.padding = count;
    end -= count;
  }
  out.payload = bytes.subspan(at, end - at);
  return true;
}

std::size_t build_rtp(const RtpPacket& packet, MutableBytes out) {
  // The CSRC count goes into a 4-bit field and the array holds kMaxCsrc entries, so anything past
  // 15 is dropped rather than overflowing either of them.
  const std::size_t csrc = std::min<std::size_t>(packet.csrc_count, kMaxCsrc);
  // The extension is rounded up to whole words. For example, 5 bytes become 2 words, and memset
  // below zeroes the 3 filler bytes. The result must fit the 16-bit length field, or the call
  // returns 0.
  const std::size_t ext_words = (packet.extension.size() + 3) / 4;
  if (packet.has_extension && ext_words > 0xFFFF) return 0;
  const std::size_t header =
      kRtpHeaderSize + 4 * csrc + (packet.has_extension ? 4 + 4 * ext_words : 0);
  const std::size_t total = header + packet.payload.size() + packet.padding;
  // Returns 0 without writing anything when the whole packet would not fit, so a nonzero result is
  // always the complete length.
  if (total > out.size()) return 0;
  std::uint8_t* p = out.data();
  p[0] = static_cast<std::uint8_t>(0x80 | (packet.padding ? 0x20 : 0) |
                                   (packet.has_extension ? 0x10 : 0) | csrc);
  p[1] = static_cast<std::uint8_t>((packet.marker ? 0x80 : 0) | (packet.payload_type & 0x7F));
  put16(p + 2, packet.sequence);
  put32(p + 4, packet.timestamp);
  put32(p + 8, packet.ssrc);
  std::size_t at = kRtpHeaderSize;
  for (std::size_t i = 0; i < csrc; ++i, at += 4) put32(p + at, packet.csrc[i]);
  if (packet.has_extension) {
    put16(p + at, packet.extension_profile);
    put16(p + at + 2, static_cast<std::uint16_t>(ext_words));
    at += 4;
    std::memset(p + at, 0, 4 * ext_words);
    if (!packet.extension.empty())
      std::memcpy(p + at, packet.extension.data(), packet.extension.size());
    at += 4 * ext_words;
  }
  if (!packet.payload.empty()) std::memcpy(p + at, packet.payload.data(), packet.payload.size());
  at += packet.payload.size();
  if (packet.padding) {
    std::memset(p + at, 0, packet.padding);
    at += packet.padding;
    // The count goes in the last padding byte, after the zero fill, so a padding of 1 is just the
    // count byte.
    p[at - 1] = packet.padding;
  }
  return at;
}

std::size_t rtx_wrap(const RtpPacket& original, std::uint8_t rtx_payload_type,
                     std::uint16_t rtx_sequence, std::uint32_t rtx_ssrc, MutableBytes out) {
  RtpPacket rtx = original;
  rtx.payload_type = rtx_payload_type;
  rtx.sequence = rtx_sequence;
  rtx.ssrc = rtx_ssrc;
  // The header is built with no payload and no padding, so build_rtp returns only the header
  // length. The original sequence number and payload are then written right after it.
  rtx.padding = 0;
  rtx.payload = {};
  const std::size_t header = build_rtp(rtx, out);
  // Once a header is written build_rtp returns at least 12, so 0 means failure. The second test
  // checks room for the 2-byte original sequence number and the payload.
  if (header == 0 || header + 2 + original.payload.size() > out.size()) return 0;
  put16(out.data() + header, original.sequence);
  if (!original.payload.empty())
    std::memcpy(out.data() + header + 2, original.payload.data(), original.payload.size());
  return header + 2 + original.payload.size();
}

bool rtx_unwrap(const RtpPacket& rtx, std::uint8_t original_payload_type,
                std::uint32_t original_ssrc, RtpPacket& original) {
  // A retransmission payload must start with the 2-byte original sequence number. An empty
  // remainder after it is accepted.
  if (rtx.payload.size() < 2) return false;
  original = rtx;
  original.payload_type = original_payload_type;
  original.ssrc = original_ssrc;
  original.sequence = get16(rtx.payload.data());
  // The original payload is a subspan of the retransmission's payload, so it stays valid only
  // while those bytes do. Padding belonged to the retransmission packet and was already cut by
  // parse_rtp, so it is set to 0.
  original.payload = rtx.payload.subspan(2);
  original.padding = 0;
  return true;
}

// --- RTCP ---

namespace {

constexpr std::size_t kReportBlockSize = 24;

// Reads one 24-byte report block: SSRC, fraction lost, 24-bit cumulative loss, then four 32-bit
// words.
ReportBlock read_block(const std::uint8_t* p) {
  ReportBlock b;
  b.ssrc = get32(p);
  b.fraction_lost = p[4];
  std::uint32_t lost = std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 | p[7];
  // For example, wire bytes FF FF FF become 0xFFFFFFFF, which is -1.
  if (lost & 0x800000) lost |= 0xFF000000;  // sign-extend the 24 bits
  b.cumulative_lost = static_cast<std::int32_t>(lost);
  b.highest_sequence = get32(p + 8);
  b.jitter = get32(p + 12);
  b.last_sr = get32(p + 16);
  b.delay_since_last_sr = get32(p + 20);
  return b;
}

void write_block(std::uint8_t* p, const ReportBlock& b) {
  put32(p, b.ssrc);
  // Clamping to the 24-bit signed range keeps the masked value from wrapping. For example, -1 is
  // written as 0xFFFFFF, and -9000000 is written as the lowest value, -0x800000.
  const std::int32_t lost = std::clamp<std::int32_t>(b.cumulative_lost, -0x800000, 0x7FFFFF);
  put32(p + 4,
        std::uint32_t{b.fraction_lost} << 24 | (static_cast<std::uint32_t>(lost) & 0xFFFFFF));
  put32(p + 8, b.highest_sequence);
  put32(p + 12, b.jitter);
  put32(p + 16, b.last_sr);
  put32(p + 20, b.delay_since_last_sr);
}

// Callers have already checked that the body holds `count` blocks. Blocks past kMaxReportBlocks in
// the whole compound are dropped.
void add_blocks(RtcpInfo& out, const std::uint8_t* p, std::size_t count) {
  for (std::size_t i = 0; i < count && out.block_count < kMaxReportBlocks; ++i)
    out.blocks[out.block_count++] = read_block(p + i * kReportBlockSize);
}

// One RTCP packet's body after its 4-byte header; false when malformed.
bool parse_one(std::uint8_t count, std::uint8_t type, Bytes body, RtcpInfo& out,
               std::string_view* why) {
  const std::uint8_t* p = body.data();
  const std::size_t n = body.size();
  switch (type) {
    case kSenderReport: {
      // The sender report body is 24 bytes (reporter SSRC, 64-bit NTP time, RTP timestamp, packet
      // and octet counts), followed by `count` blocks.
      if (n < 24 + count * kReportBlockSize) return fail(why, "sender report too short");
      out.has_report = out.has_sender_info = true;
      out.reporter_ssrc = get32(p);
      out.sender.ntp = std::uint64_t{get32(p + 4)} << 32 | get32(p + 8);
      out.sender.rtp_timestamp = get32(p + 12);
      out.sender.packet_count = get32(p + 16);
      out.sender.octet_count = get32(p + 20);
      add_blocks(out, p + 24, count);
      return true;
    }
    case kReceiverReport: {
      if (n < 4 + count * kReportBlockSize) return fail(why, "receiver report too short");
      // If an SR came earlier in the same compound, its SSRC stays as reporter_ssrc. A later RR
      // then only adds its blocks.
      if (!out.has_report) out.reporter_ssrc = get32(p);
      out.has_report = true;
      add_blocks(out, p + 4, count);
      return true;
    }
    case kSourceDescription: {
      std::size_t at = 0;
      for (int chunk = 0; chunk < count; ++chunk) {
        if (at + 4 > n) return fail(why, "SDES chunk runs past the packet");
        const std::uint32_t ssrc = get32(p + at);
        at += 4;
        while (true) {  // items up to a 0 type, then padding to a word
          if (at >= n) return fail(why, "SDES item runs past the packet");
          const std::uint8_t item = p[at];
          if (item == 0) {
            // A zero type byte ends the chunk's items, and the next chunk starts at the following
            // word boundary. For example, a zero at 13 moves `at` to 16, and a zero at 16 moves it
            // to 20. A result past `n` is caught by the chunk check at the top of the loop.
            at = (at + 4) & ~std::size_t{3};
            break;
          }
          if (at + 2 > n || at + 2 + p[at + 1] > n)
            return fail(why, "SDES item runs past the packet");
          const std::size_t length = p[at + 1];
          // Only the first non-empty CNAME (item type 1) in the compound is kept. Its length is at
          // most 255, so it fits `cname`.
          if (item == 1 && out.cname_length == 0 && length > 0) {
            out.cname_ssrc = ssrc;
            std::memcpy(out.cname.data(), p + at + 2, length);
            out.cname_length = length;
          }
          at += 2 + length;
        }
      }
      return true;
    }
    case kBye: {
      if (n < 4 * std::size_t{count}) return fail(why, "BYE too short");
      // BYE carries `count` SSRCs. Those past the 31 slots of `bye` are dropped.
      for (std::size_t i = 0; i < count && out.bye_count < out.bye.size(); ++i)
        out.bye[out.bye_count++] = get32(p + 4 * i);
      return true;
    }
    case kTransportFeedback:
    case kPayloadFeedback: {
      // Both feedback kinds begin with the sender SSRC and the media SSRC. `count` is the format
      // field, and only format 1 of each type is decoded. Other formats are accepted and skipped.
      if (n < 8) return fail(why, "feedback packet too short");
      const std::uint32_t media = get32(p + 4);
      if (type == kTransportFeedback && count == 1) {
        out.nack_media_ssrc = media;
        // Each 4-byte FCI entry is one pid/blp item. Items past kMaxNackItems are dropped, and a
        // trailing fragment shorter than 4 bytes is skipped.
        for (std::size_t at = 8; at + 4 <= n && out.nack_count < kMaxNackItems; at += 4)
          out.nacks[out.nack_count++] = {get16(p + at), get16(p + at + 2)};
      } else if (type == kPayloadFeedback && count == 1) {
        out.pli = true;
        out.pli_media_ssrc = media;
      }
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

bool parse_rtcp(Bytes bytes, RtcpInfo& out, std::string_view* why) {
  // `out` is reset first, so it holds only this compound. After a failure it may still hold what
  // the packets before the bad one added.
  out = RtcpInfo{};
  if (bytes.size() < 4) return fail(why, "shorter than an RTCP header");
  for (std::size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < 4) return fail(why, "trailing bytes after the last RTCP packet");
    const std::uint8_t* p = bytes.data() + at;
    if (p[0] >> 6 != 2) return fail(why, "RTCP version is not 2");
    // The length field counts words minus one. For example, a field of 6 means a 28-byte packet,
    // header included.
    const std::size_t length = 4 * (std::size_t{get16(p + 2)} + 1);
    if (length > bytes.size() - at) return fail(why, "RTCP length runs past the datagram");
    std::size_t body = length - 4;
    if (p[0] & 0x20) {  // padding, counted in the last byte
      const std::uint8_t pad = p[length - 1];
      if (pad == 0 || pad > body) return fail(why, "RTCP padding count is 0 or too large");
      body -= pad;
    }
    // The low 5 bits of the first byte are the report count, or the format for feedback packets.
    // The body excludes the header and any padding.
    if (!parse_one(p[0] & 0x1F, p[1], bytes.subspan(at + 4, body), out, why)) return false;
    at += length;
  }
  return true;
}

std::uint8_t* RtcpWriter::begin(std::uint8_t count, RtcpType type, std::size_t words) {
  // Reserves the header word plus `words` words, which must fit both the buffer and the 16-bit
  // length field. Once any packet fails, every later call also fails, so size() never reports a
  // compound with a part missing.
  if (failed_ || (words + 1) * 4 > out_.size() - used_ || words > 0xFFFF) {
    failed_ = true;
    return nullptr;
  }
  std::uint8_t* p = out_.data() + used_;
  p[0] = static_cast<std::uint8_t>(0x80 | count);
  p[1] = type;
  put16(p + 2, static_cast<std::uint16_t>(words));
  used_ += (words + 1) * 4;
  return p + 4;
}

void RtcpWriter::sender_report(std::uint32_t ssrc, const SenderInfo& info,
                               std::span<const ReportBlock> blocks) {
  const std::size_t count = std::min(blocks.size(), kMaxReportBlocks);
  // Sender info takes 6 words (SSRC plus five), and each block takes 6. For example, 2 blocks give
  // a length field of 18 and 76 bytes.
  std::uint8_t* p = begin(static_cast<std::uint8_t>(count), kSenderReport, 6 + 6 * count);
  if (!p) return;
  put32(p, ssrc);
  put32(p + 4, static_cast<std::uint32_t>(info.ntp >> 32));
  put32(p + 8, static_cast<std::uint32_t>(info.ntp));
  put32(p + 12, info.rtp_timestamp);
  put32(p + 16, info.packet_count);
  put32(p + 20, info.octet_count);
  for (std::size_t i = 0; i < count; ++i) write_block(p + 24 + i * kReportBlockSize, blocks[i]);
}

void RtcpWriter::receiver_report(std::uint32_t ssrc, std::span<const ReportBlock> blocks) {
  const std::size_t count = std::min(blocks.size(), kMaxReportBlocks);
  std::uint8_t* p = begin(static_cast<std::uint8_t>(count), kReceiverReport, 1 + 6 * count);
  if (!p) return;
  put32(p, ssrc);
  for (std::size_t i = 0; i < count; ++i) write_block(p + 4 + i * kReportBlockSize, blocks[i]);
}

void RtcpWriter::cname(std::uint32_t ssrc, std::string_view name) {
  name = name.substr(0, kMaxCname);
  // SSRC, type, length, text, then at least one 0 byte up to a word boundary.
  const std::size_t words = 1 + (2 + name.size() + 4) / 4;
  std::uint8_t* p = begin(1, kSourceDescription, words);
  if (!p) return;
  // Zeroing the whole body supplies the end-of-items byte and the word padding after the text.
  std::memset(p, 0, 4 * words);
  put32(p, ssrc);
  p[4] = 1;
  p[5] = static_cast<std::uint8_t>(name.size());
  std::memcpy(p + 6, name.data(), name.size());
}

void RtcpWriter::bye(std::uint32_t ssrc) {
  if (std::uint8_t* p = begin(1, kBye, 1)) put32(p, ssrc);
}

void RtcpWriter::nack(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                      std::span<const NackItem> items) {
  // Two SSRC words, then one word per item. The count argument 1 is the generic NACK format.
  std::uint8_t* p = begin(1, kTransportFeedback, 2 + items.size());
  if (!p) return;
  put32(p, sender_ssrc);
  put32(p + 4, media_ssrc);
  for (std::size_t i = 0; i < items.size(); ++i) {
    put16(p + 8 + 4 * i, items[i].pid);
    put16(p + 10 + 4 * i, items[i].blp);
  }
}

void RtcpWriter::pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
  // Picture loss indication is payload feedback format 1, with no data after the two SSRCs.
  std::uint8_t* p = begin(1, kPayloadFeedback, 2);
  if (!p) return;
  put32(p, sender_ssrc);
  put32(p + 4, media_ssrc);
}

std::size_t pack_nacks(std::span<const std::uint16_t> missing, std::span<NackItem> out) {
  std::size_t used = 0;
  for (const std::uint16_t seq : missing) {
    if (used > 0) {
      // The offset is taken modulo 2^16, so wrapped sequences still pack. For example, pid 65530
      // and seq 2 give offset 8, which sets bit 7. A sequence equal to the current pid is skipped.
      const auto offset = static_cast<std::uint16_t>(seq - out[used - 1].pid);
      if (offset == 0) continue;
      // An offset within 16 sets a bit in the current item, and anything farther starts a new
      // item. For example, {10, 11, 13, 30} gives {10, 0x0005} and {30, 0}.
      if (offset <= 16) {
        out[used - 1].blp |= static_cast<std::uint16_t>(1u << (offset - 1));
        continue;
      }
    }
    // When `out` is full, the remaining sequences are dropped.
    if (used == out.size()) break;
    out[used++] = {seq, 0};
  }
  return used;
}

}  // namespace lanav::rtp
