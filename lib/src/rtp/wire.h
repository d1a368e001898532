// RTP and RTCP on the wire: the fixed RTP header with its CSRC list, header
// extension and padding; RTCP compound packets (sender and receiver reports,
// SDES CNAME, BYE, generic NACK, picture loss indication); retransmission
// packets (the original sequence number in front of the original payload, on
// a stream of their own).
//
// Parsing never copies: a parsed packet's spans point into the caller's bytes.
// Building writes into a caller's buffer and returns the length, or 0 when the
// buffer is too small. Nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lanav::rtp {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

inline constexpr std::size_t kRtpHeaderSize = 12;
inline constexpr std::size_t kMaxCsrc = 15;

// One RTP packet. `payload` excludes padding; `extension` is the extension's
// data after its 4-byte header (empty when `has_extension` is false).
struct RtpPacket {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint8_t csrc_count = 0;
  std::array<std::uint32_t, kMaxCsrc> csrc{};
  bool has_extension = false;
  std::uint16_t extension_profile = 0;
  Bytes extension;
  Bytes payload;
  std::uint8_t padding = 0;  // padding bytes at the end, the count byte included
};

// Parses `bytes` as an RTP packet. On failure returns false and, when `why`
// is given, a reason ("version is 1, not 2", ...).
bool parse_rtp(Bytes bytes, RtpPacket& out, std::string_view* why = nullptr);

// Writes `packet` (header fields, CSRCs, extension, payload; `padding` bytes
// of padding when nonzero) into `out`.
std::size_t build_rtp(const RtpPacket& packet, MutableBytes out);

// The sequence number of an RTP packet's bytes, without a full parse (the
// bytes must hold at least a fixed header).
inline std::uint16_t peek_sequence(Bytes rtp) {
  return static_cast<std::uint16_t>(rtp[2] << 8 | rtp[3]);
}

// --- Retransmission packets ---

// Wraps the original packet `original` into a retransmission packet: the same
// header (marker, timestamp, CSRCs, extension) with the retransmission
// stream's payload type, sequence number and SSRC, then the original sequence
// number, then the original payload (padding dropped).
std::size_t rtx_wrap(const RtpPacket& original, std::uint8_t rtx_payload_type,
                     std::uint16_t rtx_sequence, std::uint32_t rtx_ssrc, MutableBytes out);

// The original packet inside a parsed retransmission packet, given the
// original stream's payload type and SSRC; false when it has no room for the
// original sequence number.
bool rtx_unwrap(const RtpPacket& rtx, std::uint8_t original_payload_type,
                std::uint32_t original_ssrc, RtpPacket& original);

// --- RTCP ---

enum RtcpType : std::uint8_t {
  kSenderReport = 200,
  kReceiverReport = 201,
  kSourceDescription = 202,
  kBye = 203,
  kTransportFeedback = 205,  // format 1: generic NACK
  kPayloadFeedback = 206,    // format 1: picture loss indication
};

// A 64-bit NTP timestamp: seconds since 1900 in the high half, fraction in the low.
using NtpTime = std::uint64_t;
inline constexpr std::uint32_t ntp_middle(NtpTime t) {
  return static_cast<std::uint32_t>(t >> 16);
}

struct SenderInfo {
  NtpTime ntp = 0;
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
};

struct ReportBlock {
  std::uint32_t ssrc = 0;                 // the source reported on
  std::uint8_t fraction_lost = 0;         // since the previous report, in 1/256
  std::int32_t cumulative_lost = 0;       // 24 bits signed on the wire
  std::uint32_t highest_sequence = 0;     // extended: cycles in the high half
  std::uint32_t jitter = 0;               // in timestamp units
  std::uint32_t last_sr = 0;              // middle 32 bits of the last SR's NTP time
  std::uint32_t delay_since_last_sr = 0;  // in 1/65536 s
};

// One generic NACK item: packet `pid` and, in bit i of `blp`, packet pid+i+1.
struct NackItem {
  std::uint16_t pid = 0;
  std::uint16_t blp = 0;
};

inline constexpr std::size_t kMaxReportBlocks = 31;
inline constexpr std::size_t kMaxNackItems = 64;
inline constexpr std::size_t kMaxCname = 255;

// What one compound RTCP packet says. Several reports add their blocks; items
// past a capacity are dropped; packet types and formats not listed are skipped.
struct RtcpInfo {
  bool has_report = false;          // an SR or RR was present
  std::uint32_t reporter_ssrc = 0;  // the SSRC of that SR or RR
  bool has_sender_info = false;     // it was an SR
  SenderInfo sender;
  std::array<ReportBlock, kMaxReportBlocks> blocks{};
  std::size_t block_count = 0;
  std::uint32_t cname_ssrc = 0;
  std::array<char, kMaxCname> cname{};
  std::size_t cname_length = 0;  // 0: no CNAME
  std::array<std::uint32_t, 31> bye{};
  std::size_t bye_count = 0;
  std::uint32_t nack_media_ssrc = 0;
  std::array<NackItem, kMaxNackItems> nacks{};
  std::size_t nack_count = 0;
  bool pli = false;
  std::uint32_t pli_media_ssrc = 0;
};

// Parses a compound RTCP packet. Every packet in it must be version 2 with a
// length inside the datagram, else the whole compound is refused.
bool parse_rtcp(Bytes bytes, RtcpInfo& out, std::string_view* why = nullptr);

// Tells RTCP from RTP on one port (packet types 200-206 in the second byte).
inline bool looks_like_rtcp(Bytes bytes) {
  return bytes.size() >= 2 && bytes[1] >= 200 && bytes[1] <= 206;
}

// Builds a compound RTCP packet one part after another. Once a part does not
// fit, the writer stays failed and `size()` is 0.
class RtcpWriter {
 public:
  explicit RtcpWriter(MutableBytes out) : out_(out) {}

  void sender_report(std::uint32_t ssrc, const SenderInfo& info,
                     std::span<const ReportBlock> blocks = {});
  void receiver_report(std::uint32_t ssrc, std::span<const ReportBlock> blocks = {});
  void cname(std::uint32_t ssrc, std::string_view name);
  void bye(std::uint32_t ssrc);
  void nack(std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::span<const NackItem> items);
  void pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc);

  std::size_t size() const { return failed_ ? 0 : used_; }

 private:
  std::uint8_t* begin(std::uint8_t count, RtcpType type, std::size_t words);
  MutableBytes out_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

// Packs missing sequence numbers (in ascending order, wrap allowed) into NACK
// items; returns how many of `out` it used (stops when `out` is full).
std::size_t pack_nacks(std::span<const std::uint16_t> missing, std::span<NackItem> out);

// Calls `f(sequence)` for each packet a NACK item names.
template <typename F>
void for_each_nacked(const NackItem& item, F&& f) {
  f(item.pid);
  for (int i = 0; i < 16; ++i)
    if (item.blp >> i & 1) f(static_cast<std::uint16_t>(item.pid + i + 1));
}

}  // namespace lanav::rtp
