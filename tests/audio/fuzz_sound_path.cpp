// libFuzzer target: audrecv's path for sound over RTP on arbitrary packets
// (sound_fuzz_input.h): the jitter buffer on a clock the input advances,
// then RtpSoundPath with the real decoders, gaps given up at the player's
// deadline. Each payload is a copy of its own size and each span of sound
// is read through, so a read past either is caught. The sound must stay
// within what the timestamps allow: concealment of a gap no longer than
// the timestamps say (a second at most), a packet's sound no longer than
// its payload holds.
#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "jitter.h"
#include "rtp_sound_path.h"
#include "sound_fuzz_input.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace lanav;
using namespace lanav::odo;

namespace {

constexpr int kOpusLongest = 120 * kOdoRate / 1000;  // samples one Opus packet may hold
constexpr int kSlack = kOdoRate / 100;  // the resampler's rounding and delay, generously

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

// Reads every byte handed out and counts the sound.
class CheckedOut final : public SoundOut {
 public:
  void add(std::span<const uchar> sound, bool continues) override {
    added = sound.size() + touch(sound);
    this->continues = continues;
  }
  void fill(std::span<const uchar> sound) override {
    if (sound.size() > kOdoRate + kSlack) broken("concealment longer than a second");
    filled += sound.size() + touch(sound);
  }
  std::size_t added = 0, filled = 0;
  bool continues = false;

 private:
  static std::size_t touch(std::span<const uchar> sound) {
    return std::accumulate(sound.begin(), sound.end(), std::size_t{0}) & 0;
  }
};

}  // namespace

// libavcodec's complaints about broken payloads would only slow the runs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzzing::Input in = fuzzing::parse_input({data, size});
  std::optional<rtp::payload::SdpStream> described;
  if (in.described) {
    rtp::payload::SdpStream s;
    s.media = rtp::payload::Media::audio;
    s.encoding = in.opus ? rtp::payload::Encoding::opus : rtp::payload::Encoding::l16;
    s.payload_type = in.opus ? 111 : 10;
    s.clock_rate = in.opus ? 48000 : in.sample_rate;
    s.channels = in.opus ? std::min(in.channels, 2) : in.channels;
    described = s;
  }
  // What a delivery of payload type `pt` decodes as: its clock, its bytes per sample.
  auto stream_of = [&](int pt) -> std::optional<std::pair<int, int>> {
    if (described) {
      if (pt != described->payload_type) return std::nullopt;
      return std::pair{described->clock_rate, described->encoding == rtp::payload::Encoding::opus
                                                  ? 0
                                                  : 2 * described->channels};
    }
    if (pt == kOpusPayloadType) return std::pair{48000, 0};
    if (pt == kL16PayloadType) return std::pair{kOdoRate, 2};
    return std::nullopt;
  };

  rtp::JitterConfig config;
  config.latency_cap = std::chrono::milliseconds(in.latency_cap_ms);
  rtp::JitterBuffer jitter(config);
  RtpSoundPath path(described, false);
  CheckedOut out;

  rtp::Time now{};
  std::uint32_t ssrc = 1;
  // The stream as last played: where its sound ends in its timestamps.
  bool playing = false;
  std::int64_t end_ticks = 0;
  std::uint32_t last_timestamp = 0;
  bool estimated = false;  // a gap was played before its next packet came

  auto deliver = [&](const rtp::Delivery& d) {
    out.added = out.filled = 0;
    path.take(d, out);
    if (d.gap) {
      if (out.filled > 0) estimated = true;
      return;
    }
    const auto stream = stream_of(d.payload_type);
    if (out.added == 0) {
      if (out.filled > 0) estimated = true;
      return;
    }
    if (!stream) broken("sound from a payload type not played");
    const auto [clock, bytes_per_sample] = *stream;
    // A packet's sound is what its payload holds, at the sound module's rate.
    const std::size_t longest =
        bytes_per_sample == 0
            ? kOpusLongest
            : (d.payload.size() / bytes_per_sample + 64) * kOdoRate / clock + kSlack;
    if (out.added > longest) broken("a packet's sound is longer than its payload holds");
    // Concealment before it: no longer than the timestamps leave open.
    if (out.continues && playing && !estimated) {
      const auto ticks = static_cast<std::int32_t>(d.timestamp - last_timestamp);
      const std::int64_t open =
          std::max<std::int64_t>(ticks - end_ticks, 0) * kOdoRate / clock + kSlack;
      if (static_cast<std::int64_t>(out.filled) > std::min<std::int64_t>(open, 2 * kOdoRate)) {
        broken("concealment longer than the timestamps allow");
      }
    }
    playing = true;
    estimated = false;
    last_timestamp = d.timestamp;
    end_ticks = static_cast<std::int64_t>(out.added) * clock / kOdoRate;
  };

  std::vector<std::uint8_t> payload;
  for (const fuzzing::Record& r : in.records) {
    now += std::chrono::milliseconds(r.after_ms);
    if (r.new_ssrc) ++ssrc;
    payload.assign(r.payload.begin(), r.payload.end());
    rtp::RtpPacket packet;
    packet.marker = r.marker;
    packet.payload_type = r.payload_type;
    packet.sequence = r.sequence;
    packet.timestamp = r.timestamp;
    packet.ssrc = ssrc;
    packet.payload = payload;
    jitter.insert(packet, now, r.retransmission);
    rtp::Delivery d;
    while (jitter.next(now, d, r.due)) deliver(d);
    if (r.due) {
      out.added = out.filled = 0;
      path.play_due(out);
      if (out.filled > 0) estimated = true;
    }
  }
  // The end: whatever is still held comes out at its deadline.
  now += std::chrono::seconds(1);
  rtp::Delivery d;
  while (jitter.next(now, d, true)) deliver(d);
  path.play_due(out);
  return 0;
}
