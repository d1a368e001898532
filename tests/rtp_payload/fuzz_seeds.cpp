// Writes the seed corpus of an RTP payload fuzz target: real packets of each
// format from the packetizer (the project's encoders' frames, L16, Opus) for
// fuzz_depacketize, and written and hand-made descriptions for fuzz_sdp.
//
//   rtp_payload_fuzz_seeds TARGET CORPUS_DIR
#include <opus.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "packetizer.h"
#include "payload_test_util.h"
#include "sdp.h"

using namespace lanav::rtp::payload;

namespace {

// Writes the bytes in binary mode, so no newline translation alters them, as the whole file,
// replacing any file already at that path.
void write(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Builds one fuzz_depacketize input: two leading bytes, then one record per packet holding only
// the packet's payload part, because payload_of strips the RTP header first.
std::vector<std::uint8_t> seed(Encoding e, const std::vector<std::vector<std::uint8_t>>& packets) {
  // The first byte is the encoding's numeric value and the second is zero.
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(e), 0};
  for (const auto& p : packets) fuzzing::append_record(out, testing::payload_of(p), false);
  return out;
}

}  // namespace

// Exits with 2 on a wrong argument count or an unknown target, and with 0 once that target's seeds
// are written.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rtp_payload_fuzz_seeds TARGET CORPUS_DIR\n");
    return 2;
  }
  const std::string target = argv[1];
  const std::string dir = argv[2];
  // Each video seed holds two 64x48 frames in packets of kMinMtu, so the inputs stay short but
  // every frame still spans several packets.
  if (target == "fuzz_depacketize") {
    // Small pictures in the smallest packets: short inputs, still several
    // packets a frame.
    const std::vector<std::pair<codec_t, Encoding>> video{
        {H263, Encoding::h263}, {JPEG, Encoding::jpeg}, {MPEG, Encoding::mpeg1}};
    for (const auto& [codec, encoding] : video) {
      const auto frames = testing::encode_frames(codec, 64, 48, 2);
      const auto sent = testing::packetize(encoding, frames, kMinMtu);
      write(dir + "/seed-" + encoding_name(encoding), seed(encoding, sent.packets));
    }
    // The L16 packetizer sends 400 bytes of the value 7 through a default L16 stream into `audio`.
    testing::Captured audio;
    Stream l16;
    l16.encoding = Encoding::l16;
    auto p = Packetizer::open(l16, audio.sink(), nullptr);
    p->send(std::vector<std::uint8_t>(400, 7), 0, false);
    write(dir + "/seed-L16", seed(Encoding::l16, audio.packets));
    // The same Captured collects the Opus packets, so it is emptied first; otherwise the Opus seed
    // would repeat the L16 packets.
    audio.packets.clear();
    Stream opus;
    opus.encoding = Encoding::opus;
    p = Packetizer::open(opus, audio.sink(), nullptr);
    int error = 0;
    // 960 mono samples at 48000 Hz make one 20 ms Opus frame.
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
    std::vector<opus_int16> pcm(960, 300);
    std::vector<std::uint8_t> coded(400);
    const int n = opus_encode(encoder, pcm.data(), 960, coded.data(), 400);
    opus_encoder_destroy(encoder);
    // When encoding fails, n is 0 or less and nothing is sent, so the seed holds only its two
    // leading bytes.
    if (n > 0) p->send(std::span(coded).first(static_cast<std::size_t>(n)), 0, true);
    write(dir + "/seed-opus", seed(Encoding::opus, audio.packets));
    return 0;
  }
  if (target == "fuzz_sdp") {
    // i counts only the descriptions actually written, so the files are numbered seed-0, seed-1
    // and so on without gaps. i % 2 alternates the address between IPv6 loopback and an IPv4
    // multicast group.
    int i = 0;
    for (const Encoding e :
         {Encoding::h263, Encoding::jpeg, Encoding::mpeg1, Encoding::l16, Encoding::opus}) {
      Stream stream;
      stream.encoding = e;
      stream.width = 176;
      stream.height = 144;
      // The sink drops every packet; the packetizer is needed only for what write_sdp reads from
      // it.
      auto p = Packetizer::open(
          stream, [](std::span<const std::uint8_t>) {}, nullptr);
      SdpOptions options;
      options.address = i % 2 ? "239.1.1.1" : "::1";
      options.rtx_payload_type = 97;
      const auto sdp = write_sdp(*p, options, nullptr);
      if (sdp) {
        write(dir + "/seed-" + std::to_string(i++),
              {reinterpret_cast<const std::uint8_t*>(sdp->data()), sdp->size()});
      }
    }
    // This hand-made description puts a dynamic H264 type before static type 26 and adds an audio
    // section on type 10, so the corpus also holds formats the parser must skip or refuse.
    const std::string other =
        "v=0\r\nc=IN IP4 127.0.0.1\r\nm=video 5000 RTP/AVP 96 26\r\na=rtpmap:96 "
        "H264/90000\r\na=fmtp:96 packetization-mode=1\r\nm=audio 5002 RTP/AVP 10\r\n";
    write(dir + "/seed-other", {reinterpret_cast<const std::uint8_t*>(other.data()), other.size()});
    return 0;
  }
  // An unknown target writes nothing and exits with 2, as for a usage error.
  std::fprintf(stderr, "rtp_payload_fuzz_seeds: no seeds for %s\n", target.c_str());
  return 2;
}
