/*
 * Turns each delivery of the jitter buffer into sound for a SoundOut. take picks or reuses a
 * decoder for the packet's payload type, plays any gap still pending, then decodes the packet and
 * places it after silence when its timestamp runs ahead. expected_ and continues_ tie these steps
 * together: expected_ is the RTP timestamp just past what was played, and gaps are measured
 * against it. A gap delivery only records how many packets are missing; their sound is made when
 * the next packet comes or when play_due says the deadline came.
 */
#include "rtp_sound_path.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace lanav::odo {

using rtp::payload::Encoding;

RtpSoundPath::RtpSoundPath(std::optional<rtp::payload::SdpStream> described, bool verbose)
    : described_(std::move(described)), verbose_(verbose) {}

bool RtpSoundPath::take_decoder(const rtp::Delivery& d) {
  // A change of payload type opens a new decoder and resets continues_.
  if (decoder_ && d.payload_type == payload_type_) return true;
  Encoding encoding = Encoding::l16;
  int rate = kOdoRate, channels = 1;
  if (described_) {
    // With a description, only its payload type plays; take counts any other as an unknown type.
    if (d.payload_type != described_->payload_type) return false;
    encoding = described_->encoding;
    rate = described_->clock_rate;
    channels = described_->channels;
  } else if (d.payload_type == kOpusPayloadType) {
    encoding = Encoding::opus;
  } else if (d.payload_type != kL16PayloadType) {
    return false;
  }
  std::string why;
  decoder_ = SoundDecoder::open(encoding, rate, channels, &why);
  if (!decoder_) {
    std::fprintf(stderr, "audrecv: cannot play the RTP stream: %s\n", why.c_str());
    return false;
  }
  payload_type_ = d.payload_type;
  clock_rate_ = rtp::payload::clock_rate(encoding, rate);
  // The first packet of a new decoder never counts as continuing, so nothing is measured against
  // the old stream's expected_.
  continues_ = false;
  return true;
}

void RtpSoundPath::play_gap(SoundOut& out, std::optional<std::uint32_t> next_timestamp,
                            std::span<const std::uint8_t> next) {
  if (gap_lost_ == 0) return;
  // The pending gap is cleared before the early return, so a gap is played at most once; without a
  // continuing stream it is dropped.
  const std::uint16_t lost = std::exchange(gap_lost_, 0);
  if (!continues_ || !decoder_) return;
  // The timestamps tell how long the gap lasts; without the next packet, the
  // missing ones are taken to be as long as the last one.
  std::int64_t samples = static_cast<std::int64_t>(lost) * last_samples_;
  if (next_timestamp) {
    // The signed difference survives timestamp wraparound, and a negative one gives no samples. If
    // clock_rate_ were 48000, expected_ 1000 and the next timestamp 2920 give 1920 ticks, which is
    // 640 samples (40 ms); with two packets lost, per_packet is 320.
    const auto ticks = static_cast<std::int32_t>(*next_timestamp - expected_);
    samples = ticks > 0 ? static_cast<std::int64_t>(ticks) * kOdoRate / clock_rate_ : 0;
  }
  samples = std::min<std::int64_t>(samples, kOdoRate);  // a second at most
  const int per_packet = std::max(static_cast<int>(samples / lost), 1);
  // The last missing packet may travel inside the next one (Opus).
  const auto rebuilt = decoder_->recover(next, per_packet);
  // Each byte is one 8-bit sample. The concealment comes first and the rebuilt last packet after
  // it, keeping their order; a rebuild as long as the gap leaves nothing to conceal.
  const std::int64_t hidden = samples - static_cast<std::int64_t>(rebuilt.size());
  const std::uint64_t hidden_packets = lost - (rebuilt.empty() ? 0 : 1);
  if (hidden > 0) out.fill(decoder_->conceal(static_cast<int>(hidden)));
  if (!rebuilt.empty()) out.fill(rebuilt);
  concealed_ += hidden_packets;
  repaired_ += rebuilt.empty() ? 0 : 1;
  if (verbose_) {
    if (hidden_packets > 0) {
      std::fprintf(stderr, "audrecv: %llu packets from %u concealed (%lld ms)\n",
                   static_cast<unsigned long long>(hidden_packets), gap_sequence_,
                   static_cast<long long>(hidden * 1000 / kOdoRate));
    }
    if (!rebuilt.empty()) {
      std::fprintf(stderr, "audrecv: packet %u repaired from the next one's redundancy\n",
                   static_cast<unsigned>(static_cast<std::uint16_t>(gap_sequence_ + lost - 1)));
    }
  }
  // Moves expected_ past the gap so that take's ahead check does not fill it a second time: 640
  // samples at a clock of 48000 is 1920 ticks.
  expected_ += static_cast<std::uint32_t>(samples * clock_rate_ / kOdoRate);
}

void RtpSoundPath::take(const rtp::Delivery& d, SoundOut& out) {
  if (d.gap) {
    if (d.lost == 0) {
      continues_ = false;  // the stream started afresh
      gap_lost_ = 0;
    } else {
      // The earlier gap has no next packet, so its length comes from last_samples_ per missing
      // packet.
      play_gap(out, std::nullopt, {});  // an earlier gap, still waiting
      gap_lost_ = d.lost;
      gap_sequence_ = d.sequence;
    }
    return;
  }
  // Set even for packets whose type cannot be played.
  received_ = true;
  if (!take_decoder(d)) {
    ++unknown_type_;
    return;
  }
  // Playing the gap first puts its concealment before this packet's sound, and the payload lets
  // Opus rebuild the last lost packet.
  play_gap(out, d.timestamp, d.payload);
  const auto sound = decoder_->decode(d.payload);
  // expected_ stays put, so the next packet's ahead check fills this one's length.
  if (sound.empty()) {
    if (verbose_) {
      std::fprintf(stderr, "audrecv: packet %u not played: %s\n", d.sequence,
                   decoder_->error().c_str());
    }
    return;
  }
  // Sound that the timestamps place later than where the last packet ended
  // (the sender skipped some) waits behind silence of that length.
  if (continues_) {
    const auto ahead_ticks = static_cast<std::int32_t>(d.timestamp - expected_);
    // clock_rate_ / 200 ticks is 5 ms, for example 80 ticks at a clock of 16000.
    if (ahead_ticks > clock_rate_ / 200) {  // beyond 5 ms: not a resampler's rounding
      const auto skipped = std::min<std::int64_t>(
          static_cast<std::int64_t>(ahead_ticks) * kOdoRate / clock_rate_, kOdoRate);
      out.fill(decoder_->conceal(static_cast<int>(skipped)));
    }
  }
  out.add(sound, continues_);
  continues_ = true;
  // last_samples_ sizes the missing packets of a gap that plays without a next timestamp.
  last_samples_ = static_cast<int>(sound.size());
  expected_ = d.timestamp + static_cast<std::uint32_t>(static_cast<std::int64_t>(sound.size()) *
                                                       clock_rate_ / kOdoRate);
}

}  // namespace lanav::odo
