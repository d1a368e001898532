#include "depacketizer.h"

#include <opus.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "jpeg.h"

namespace lanav::rtp::payload {
namespace {

// Packets this far behind the last one are duplicates or late copies; further
// back, the sender has started over.
constexpr int kLateWindow = 1024;

std::uint32_t be24(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at + 2];
}

// H.263 and H.263+ (the 1998 format): a 2-byte header, then an optional
// video redundancy byte and extra picture header, which the bitstream does
// not need. P set: the packet starts at a picture, GOB or slice start code,
// whose two zero bytes the sender left out.
class H263 final : public Depacketizer {
 public:
  explicit H263(std::size_t max_frame) : Depacketizer(max_frame) {}

 private:
  struct Header {
    bool p;
    std::size_t skip;
  };
  static std::optional<Header> header(std::span<const std::uint8_t> payload) {
    if (payload.size() < 2) return std::nullopt;
    const bool v = (payload[0] & 0x02) != 0;
    const std::size_t plen = static_cast<std::size_t>((payload[0] & 0x01) << 5 | payload[1] >> 3);
    const std::size_t skip = 2 + (v ? 1 : 0) + plen;
    if (skip > payload.size()) return std::nullopt;
    return Header{(payload[0] & 0x04) != 0, skip};
  }
  bool starts_frame(std::span<const std::uint8_t> payload) const override {
    const auto h = header(payload);
    // A picture start code: 0000 0000 0000 0000 1000 00.
    return h && h->p && payload.size() > h->skip && (payload[h->skip] & 0xfc) == 0x80;
  }
  bool add(const PayloadPacket& packet) override {
    const auto h = header(packet.payload);
    if (!h) return fail("an H.263 packet shorter than its header");
    if (h->p) {
      constexpr std::array<std::uint8_t, 2> kZeros{};
      if (!append(kZeros)) return false;
    }
    return append(packet.payload.subspan(h->skip));
  }
};

// JPEG: each packet has an 8-byte header (fragment offset, type, Q, size in
// blocks), a restart header for types 64 and 65, and in the first packet of
// a frame with Q >= 128 the quantization tables. The frame is rebuilt as a
// whole baseline JPEG with the standard Huffman tables.
class Jpeg final : public Depacketizer {
 public:
  explicit Jpeg(std::size_t max_frame) : Depacketizer(max_frame) {}

 private:
  struct Params {
    int type, q, width, height, restart;
    bool operator==(const Params&) const = default;
  };

  bool starts_frame(std::span<const std::uint8_t> payload) const override {
    return payload.size() >= 8 && be24(payload, 1) == 0;
  }

  bool add(const PayloadPacket& packet) override {
    const auto p = packet.payload;
    if (p.size() < 8) return fail("a JPEG packet shorter than its header");
    const std::uint32_t offset = be24(p, 1);
    Params now{p[4], p[5], p[6] * 8, p[7] * 8, 0};
    std::size_t at = 8;
    if (now.type >= 128 || (now.type & 63) > 1) {
      return fail("JPEG type " + std::to_string(now.type) + " (only 0, 1, 64 and 65 are known)");
    }
    if (p[0] != 0) return fail("a JPEG field of an interlaced picture (type-specific byte set)");
    if (now.q == 0 || now.width == 0 || now.height == 0) {
      return fail("a JPEG packet with Q or size 0");
    }
    if (now.type >= 64) {
      if (p.size() < at + 4) return fail("a JPEG packet shorter than its restart header");
      now.restart = p[at] << 8 | p[at + 1];
      at += 4;
    }
    if (offset == 0) {
      if (!built().empty()) return fail("a second first packet in one JPEG frame");
      std::span<const std::uint8_t> tables;
      int precision = 0;
      std::array<std::array<std::uint8_t, 64>, 2> computed;
      if (now.q >= 128) {
        if (p.size() < at + 4) return fail("a JPEG packet shorter than its table header");
        precision = p[at + 1];
        const std::size_t length = static_cast<std::size_t>(p[at + 2] << 8 | p[at + 3]);
        at += 4;
        if (length == 0) {
          // Tables sent before for this Q.
          if (cached_q_ != now.q) return fail("JPEG tables that were never sent");
          precision = cached_precision_;
          tables = std::span(cached_).first(cached_length_);
        } else {
          const std::size_t first = (precision & 1) != 0 ? 128 : 64;
          const std::size_t second = (precision & 2) != 0 ? 128 : 64;
          if (length != first && length != first + second) {
            return fail("JPEG quantization tables of " + std::to_string(length) + " bytes");
          }
          if (p.size() < at + length) return fail("a JPEG packet shorter than its tables");
          std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(at), length, cached_.begin());
          cached_q_ = now.q;
          cached_precision_ = precision;
          cached_length_ = length;
          tables = std::span(cached_).first(length);
          at += length;
        }
      } else {
        computed = jpeg_quant_tables(now.q);
        tables = std::span(computed.front().data(), 128);
      }
      const std::span<std::uint8_t> room = extend(kJpegHeaderMax);
      if (room.empty()) return false;
      const std::size_t written = write_jpeg_header(room, now.type & 1, now.width, now.height,
                                                    tables, precision, now.restart);
      header_size_ = built().size() - kJpegHeaderMax + written;
      shrink(header_size_);
      params_ = now;
    } else if (!(now == params_)) {
      return fail("a JPEG packet whose type, Q or size differs from its frame's");
    }
    const std::size_t received = built().size() - header_size_;
    if (offset != received) {
      return fail("a JPEG fragment at offset " + std::to_string(offset) + " where " +
                  std::to_string(received) + " was expected");
    }
    return append(p.subspan(at));
  }

  bool finish() override {
    const auto bytes = built();
    if (bytes.size() >= header_size_ + 2 && bytes[bytes.size() - 2] == 0xff &&
        bytes.back() == 0xd9) {
      return true;
    }
    constexpr std::array<std::uint8_t, 2> kEoi{0xff, 0xd9};
    return append(kEoi);
  }

  Params params_{};
  std::size_t header_size_ = 0;
  std::array<std::uint8_t, 256> cached_{};
  std::size_t cached_length_ = 0;
  int cached_q_ = -1;
  int cached_precision_ = 0;
};

// MPEG-1 video: a 4-byte header (and a 4-byte MPEG-2 extension after it when
// T is set), then the elementary stream. A frame starts at a start code.
class Mpeg1 final : public Depacketizer {
 public:
  explicit Mpeg1(std::size_t max_frame) : Depacketizer(max_frame) {}

 private:
  static std::size_t skip(std::span<const std::uint8_t> payload) {
    return (payload[0] & 0x04) != 0 ? 8 : 4;
  }
  bool starts_frame(std::span<const std::uint8_t> payload) const override {
    if (payload.size() < 4) return false;
    const std::size_t at = skip(payload);
    return payload.size() >= at + 3 && payload[at] == 0 && payload[at + 1] == 0 &&
           payload[at + 2] == 1;
  }
  bool add(const PayloadPacket& packet) override {
    if (packet.payload.size() < 4 || packet.payload.size() < skip(packet.payload)) {
      return fail("an MPEG video packet shorter than its header");
    }
    return append(packet.payload.subspan(skip(packet.payload)));
  }
};

// L16: whole samples of every channel, big-endian as they came.
class L16 final : public Depacketizer {
 public:
  L16(std::size_t max_frame, int channels)
      : Depacketizer(max_frame), frame_bytes_(2 * static_cast<std::size_t>(channels)) {}

 private:
  bool starts_frame(std::span<const std::uint8_t>) const override { return true; }
  bool add(const PayloadPacket& packet) override {
    if (packet.payload.empty() || packet.payload.size() % frame_bytes_ != 0) {
      return fail("an L16 packet of " + std::to_string(packet.payload.size()) +
                  " bytes, not whole samples");
    }
    return append(packet.payload);
  }
  bool packet_is_frame() const override { return true; }
  std::size_t frame_bytes_;
};

// Opus: one Opus packet in each RTP packet.
class Opus final : public Depacketizer {
 public:
  explicit Opus(std::size_t max_frame) : Depacketizer(max_frame) {}

 private:
  bool starts_frame(std::span<const std::uint8_t>) const override { return true; }
  bool add(const PayloadPacket& packet) override {
    const auto& p = packet.payload;
    const int samples =
        p.empty() ? OPUS_INVALID_PACKET
                  : opus_packet_get_nb_samples(p.data(), static_cast<opus_int32>(p.size()), 48000);
    if (samples < 0) return fail(std::string("not an Opus packet: ") + opus_strerror(samples));
    return append(p);
  }
  bool packet_is_frame() const override { return true; }
};

}  // namespace

std::unique_ptr<Depacketizer> Depacketizer::create(Encoding encoding, int channels,
                                                   std::size_t max_frame) {
  switch (encoding) {
    case Encoding::h263:
      return std::make_unique<H263>(max_frame);
    case Encoding::jpeg:
      return std::make_unique<Jpeg>(max_frame);
    case Encoding::mpeg1:
      return std::make_unique<Mpeg1>(max_frame);
    case Encoding::l16:
      return std::make_unique<L16>(max_frame, std::clamp(channels, 1, 255));
    case Encoding::opus:
      return std::make_unique<Opus>(max_frame);
  }
  return nullptr;
}

Depacketizer::Depacketizer(std::size_t max_frame) : max_frame_(max_frame) {}
Depacketizer::~Depacketizer() = default;

Depacketizer::Outcome Depacketizer::drop(Outcome out, bool missing) {
  if (in_frame_) {
    in_frame_ = false;
    skipping_ = true;
    size_ = 0;
    ++drops_;
    // Missing only when every frame this call dropped was.
    out.missing = missing && (!out.dropped || out.missing);
    out.dropped = true;
  }
  return out;
}

Depacketizer::Outcome Depacketizer::push(const PayloadPacket& packet) {
  Outcome out;
  frame_size_ = 0;
  // Whether packets may have been lost just before this one: a gap in the
  // numbers, or the stream's first packet (the receiver cannot know what came
  // before it). Then a packet that does not begin a frame is the rest of a
  // frame whose beginning never came.
  const bool first = !have_sequence_;
  bool lost_before = first;
  if (have_sequence_) {
    const auto ahead = static_cast<std::int16_t>(packet.sequence - last_sequence_);
    if (ahead <= 0 && ahead > -kLateWindow) return out;  // a duplicate or a late copy
    if (ahead != 1) {
      lost_before = true;
      fail("packets lost before sequence number " + std::to_string(packet.sequence));
      out = drop(out, true);
    }
  }
  have_sequence_ = true;
  last_sequence_ = packet.sequence;

  if (in_frame_ && packet.timestamp != timestamp_) {
    fail("a frame ended without its last packet");
    out = drop(out);
  }
  if (!in_frame_) {
    if (skipping_ && packet.timestamp == timestamp_) return out;
    skipping_ = false;
    timestamp_ = packet.timestamp;
    in_frame_ = true;
    size_ = 0;
    if (!starts_frame(packet.payload)) {
      fail("a frame without its first packet");
      return drop(out, lost_before);
    }
  }
  if (!add(packet)) return drop(out);
  if (packet.marker || packet_is_frame()) {
    if (!finish()) return drop(out);
    in_frame_ = false;
    frame_size_ = size_;
    frame_timestamp_ = timestamp_;
    size_ = 0;
    ++frames_;
    out.frame = true;
  }
  return out;
}

Depacketizer::Outcome Depacketizer::gap() {
  frame_size_ = 0;
  fail("the transport gave up on a packet");
  return drop({}, true);
}

std::span<const std::uint8_t> Depacketizer::frame() const {
  return {buffer_.get(), frame_size_};
}
std::uint32_t Depacketizer::timestamp() const {
  return frame_timestamp_;
}
const char* Depacketizer::error() const {
  return error_.c_str();
}
std::uint64_t Depacketizer::frames() const {
  return frames_;
}
std::uint64_t Depacketizer::drops() const {
  return drops_;
}

std::span<std::uint8_t> Depacketizer::extend(std::size_t n) {
  if (n > max_frame_ - size_) {
    fail("a frame larger than " + std::to_string(max_frame_) + " bytes");
    return {};
  }
  if (size_ + n > capacity_) {
    const std::size_t grown = std::min(max_frame_, std::max(size_ + n, 2 * capacity_ + 4096));
    auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    if (size_ != 0) std::memcpy(larger.get(), buffer_.get(), size_);
    buffer_ = std::move(larger);
    capacity_ = grown;
  }
  const std::span<std::uint8_t> room{buffer_.get() + size_, n};
  size_ += n;
  return room;
}

bool Depacketizer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  const std::span<std::uint8_t> room = extend(bytes.size());
  if (room.empty()) return false;
  std::memcpy(room.data(), bytes.data(), bytes.size());
  return true;
}

std::span<std::uint8_t> Depacketizer::built() {
  return {buffer_.get(), size_};
}

void Depacketizer::shrink(std::size_t n) {
  size_ = std::min(size_, n);
}

bool Depacketizer::fail(std::string why) {
  error_ = std::move(why);
  return false;
}

}  // namespace lanav::rtp::payload
