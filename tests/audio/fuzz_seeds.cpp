// Writes the seeds of the sound path's fuzz target into a directory: L16 and
// Opus streams of a tone made by the real encoders, in order, with a packet
// lost for good, and arriving out of order.
//
//   audio_fuzz_seeds CORPUS_DIR
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "rtp_sound.h"
#include "rtp_sound_path.h"
#include "sound_fuzz_input.h"

using namespace lanav;
using namespace lanav::odo;

namespace {

// One encoded frame and the sample index it starts at, which main scales into an RTP timestamp.
struct Frame {
  std::vector<std::uint8_t> bytes;
  std::int64_t first = 0;
};

// 200 ms of a tone in 20 ms buffers, encoded.
std::vector<Frame> encode(rtp::payload::Encoding encoding) {
  std::string why;
  const auto encoder = SoundEncoder::open(encoding, 20, &why);
  if (!encoder) {
    std::fprintf(stderr, "audio_fuzz_seeds: no encoder: %s\n", why.c_str());
    std::exit(1);
  }
  std::vector<Frame> frames;
  // One buffer holds a fiftieth of a second of samples. `t` runs across the buffers so the tone
  // continues without a break.
  std::vector<uchar> buffer(kOdoRate / 50);
  for (int b = 0, t = 0; b < 10; ++b) {
    for (uchar& s : buffer) {
      s = static_cast<uchar>(128 + 60 * std::sin(2 * std::numbers::pi * 440 * t++ / kOdoRate));
    }
    const bool ok =
        encoder->encode(buffer, [&](std::span<const std::uint8_t> f, std::int64_t first) {
          frames.push_back({{f.begin(), f.end()}, first});
          return true;
        });
    if (!ok) {
      std::fprintf(stderr, "audio_fuzz_seeds: encoding failed: %s\n", encoder->error().c_str());
      std::exit(1);
    }
  }
  return frames;
}

void write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked after the write, so a failed open shows up here as well.
  if (!file) {
    std::fprintf(stderr, "audio_fuzz_seeds: writing %s failed\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: audio_fuzz_seeds CORPUS_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const bool opus : {false, true}) {
    const auto frames = encode(opus ? rtp::payload::Encoding::opus : rtp::payload::Encoding::l16);
    // Opus timestamps count on a 48 kHz clock, so each sample index is scaled by 48000 / kOdoRate.
    // L16 timestamps count samples.
    const int ticks_per_sample = opus ? 48000 / kOdoRate : 1;
    const std::uint8_t pt = opus ? kOpusPayloadType : kL16PayloadType;
    // In order; packet 4 lost for good (the deadline comes before 5); 3 and
    // 4 swapped; described as with --sdp.
    const struct {
      const char* name;
      int lost, swapped;
      bool described;
    } kinds[] = {{"order", -1, -1, false},
                 {"lost", 4, -1, false},
                 {"swapped", -1, 3, false},
                 {"described", 4, -1, true}};
    for (const auto& kind : kinds) {
      std::vector<std::uint8_t> out;
      fuzzing::append_head(out, opus, kind.described, kOdoRate, 1, 40);
      std::vector<std::size_t> order(frames.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // Exchanging adjacent indices sends frame `swapped + 1` before frame `swapped`. Sequence
      // numbers still follow the frame index, so the receiver sees them out of order.
      if (kind.swapped >= 0) std::swap(order[kind.swapped], order[kind.swapped + 1]);
      for (const std::size_t i : order) {
        if (static_cast<int>(i) == kind.lost) continue;
        fuzzing::Record r;
        r.after_ms = 20;
        // The described kind uses payload types 111 and 10 instead of kOpusPayloadType and
        // kL16PayloadType.
        r.payload_type = kind.described ? (opus ? 111 : 10) : pt;
        // `due` is set on the record whose index is one past `lost`.
        r.due = static_cast<int>(i) == kind.lost + 1;
        // Sequence numbers come from the frame index, so a skipped frame leaves a gap in them.
        r.sequence = static_cast<std::uint16_t>(1000 + i);
        r.timestamp = static_cast<std::uint32_t>(frames[i].first * ticks_per_sample);
        r.marker = i == 0;
        r.payload = frames[i].bytes;
        fuzzing::append_record(out, r);
      }
      // Each seed file is named after its encoding and kind, for example seed-opus-swapped.
      write(dir + "/seed-" + (opus ? "opus-" : "l16-") + kind.name, out);
    }
  }
  return 0;
}
