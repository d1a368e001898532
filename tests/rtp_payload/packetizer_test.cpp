// The packetizer on the project's encoders' frames: packet sizes and headers,
// the formats it refuses and why.
#include <gtest/gtest.h>
#include <opus.h>
#include <turbojpeg.h>

#include <string>
#include <vector>

#include "jpeg.h"
#include "packetizer.h"
#include "payload_test_util.h"

namespace lanav::rtp::payload {
namespace {

using testing::Captured;
using testing::encode_frames;
using testing::parse_rtp;
using testing::turbo_jpeg;

struct VideoCase {
  codec_t codec;
  int width, height;
  std::size_t mtu;
};

// Each encoder's frames come out as packets within the MTU, with the
// stream's payload type and SSRC, sequence numbers running on from the first
// one, a frame's packets sharing its timestamp, and the marker on the last
// packet of each frame only.
TEST(Packetizer, FramesOfEachCodecBecomePacketsWithinTheMtu) {
  // The smallest packets too: there libavformat's JPEG and MPEG-1
  // packetizers are near their limits.
  const std::vector<VideoCase> cases{{H263, 176, 144, 1000},    {H263, 320, 240, 1000},
                                     {JPEG, 320, 240, 1000},    {MPEG, 320, 240, 1000},
                                     {H263, 320, 240, kMinMtu}, {JPEG, 320, 240, kMinMtu},
                                     {MPEG, 320, 240, kMinMtu}};
  for (const VideoCase& c : cases) {
    SCOPED_TRACE(std::string(media::codec_name(c.codec)) + " " + std::to_string(c.width) +
                 " in packets of " + std::to_string(c.mtu));
    const auto frames = encode_frames(c.codec, c.width, c.height, 4);
    ASSERT_EQ(frames.size(), 4u);
    Stream stream;
    stream.encoding = *video_encoding(c.codec, nullptr);
    stream.width = frames[0].width;
    stream.height = frames[0].height;
    stream.ssrc = 0x89abcdef;
    stream.first_sequence = 65530;  // wraps within the test
    stream.mtu = c.mtu;
    Captured out;
    std::string why;
    auto packetizer = Packetizer::open(stream, out.sink(), &why);
    ASSERT_TRUE(packetizer) << why;
    std::uint16_t sequence = stream.first_sequence;
    std::uint32_t base = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      out.packets.clear();
      ASSERT_TRUE(packetizer->send(frames[f].bytes, 3600 * static_cast<int>(f), frames[f].key))
          << packetizer->error();
      ASSERT_GT(out.packets.size(), 1u) << "a busy frame takes several packets";
      for (std::size_t i = 0; i < out.packets.size(); ++i) {
        const auto& p = out.packets[i];
        ASSERT_LE(p.size(), stream.mtu);
        const auto h = parse_rtp(p);
        EXPECT_EQ(h.version, 2);
        EXPECT_EQ(h.payload_type, packetizer->payload_type());
        EXPECT_EQ(h.ssrc, stream.ssrc);
        EXPECT_EQ(h.sequence, sequence++);
        if (f == 0 && i == 0) base = h.timestamp;
        EXPECT_EQ(h.timestamp, base + 3600 * f);
        EXPECT_EQ(h.marker, i + 1 == out.packets.size());
      }
    }
  }
}

TEST(Packetizer, RefusesWhatItCannotCarryAndSaysWhy) {
  std::string why;
  EXPECT_FALSE(video_encoding(H261, &why));
  EXPECT_NE(why.find("H261"), std::string::npos) << why;
  EXPECT_NE(why.find("H263, JPEG or MPEG"), std::string::npos) << why;
  EXPECT_FALSE(video_encoding(RAW, &why));
  EXPECT_NE(why.find("RAW"), std::string::npos) << why;

  // JPEG: TurboJPEG's 4:2:0 and 4:2:2 go; what the format cannot describe is
  // refused by the check and by the packetizer alike.
  Stream stream;
  stream.encoding = Encoding::jpeg;
  stream.width = 160;
  stream.height = 120;
  Captured out;
  auto packetizer = Packetizer::open(stream, out.sink(), &why);
  ASSERT_TRUE(packetizer) << why;
  struct JpegCase {
    int subsampling;
    int flags;
    bool fits;
    const char* why;
  };
  for (const JpegCase& c :
       {JpegCase{TJSAMP_420, 0, true, ""}, JpegCase{TJSAMP_422, 0, true, ""},
        JpegCase{TJSAMP_444, 0, false, "sampling"}, JpegCase{TJSAMP_GRAY, 0, false, "grey"},
        JpegCase{TJSAMP_420, TJFLAG_PROGRESSIVE, false, "baseline"}}) {
    SCOPED_TRACE(std::to_string(c.subsampling) + " flags " + std::to_string(c.flags));
    const auto jpeg = turbo_jpeg(160, 120, c.subsampling, 75, c.flags);
    const JpegFit fit = jpeg_fits_rtp(jpeg);
    EXPECT_EQ(fit.fits, c.fits) << fit.why;
    EXPECT_NE(fit.why.find(c.why), std::string::npos) << fit.why;
    EXPECT_EQ(packetizer->send(jpeg, 0, true), c.fits) << packetizer->error();
  }
  // Not a JPEG at all, cut short, or with bytes after its end.
  auto jpeg = turbo_jpeg(160, 120, TJSAMP_420);
  EXPECT_FALSE(jpeg_fits_rtp(std::span(jpeg).first(jpeg.size() - 2)).fits);
  EXPECT_FALSE(jpeg_fits_rtp(std::span(jpeg).first(300)).fits);
  EXPECT_FALSE(jpeg_fits_rtp(std::span(jpeg).subspan(2)).fits);
  jpeg.push_back(0);
  EXPECT_NE(jpeg_fits_rtp(jpeg).why.find("EOI"), std::string::npos);

  stream.width = 4096;
  EXPECT_FALSE(Packetizer::open(stream, out.sink(), &why));
  EXPECT_NE(why.find("2040"), std::string::npos) << why;
  stream.width = 160;
  stream.mtu = kMinMtu - 1;
  EXPECT_FALSE(Packetizer::open(stream, out.sink(), &why));
  EXPECT_NE(why.find("576"), std::string::npos) << why;
}

// L16 is cut into packets of at most 20 ms of whole samples; an Opus packet
// of 20 ms goes, one of 40 ms is refused.
TEST(Packetizer, AudioPacketsCarryAtMostTwentyMilliseconds) {
  Stream l16;
  l16.encoding = Encoding::l16;
  l16.sample_rate = 16000;
  Captured out;
  std::string why;
  auto packetizer = Packetizer::open(l16, out.sink(), &why);
  ASSERT_TRUE(packetizer) << why;
  EXPECT_EQ(packetizer->payload_type(), 96);
  const std::vector<std::uint8_t> samples(2 * 800);  // 50 ms
  ASSERT_TRUE(packetizer->send(samples, 1000, false)) << packetizer->error();
  ASSERT_EQ(out.packets.size(), 3u);
  const std::uint32_t base = parse_rtp(out.packets[0]).timestamp - 1000;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out.packets[i].size(), 12u + (i < 2 ? 640u : 320u));
    EXPECT_EQ(parse_rtp(out.packets[i]).timestamp, base + 1000 + 320 * i);
  }
  EXPECT_FALSE(packetizer->send(std::vector<std::uint8_t>(3), 0, false));

  Stream opus;
  opus.encoding = Encoding::opus;
  out.packets.clear();
  packetizer = Packetizer::open(opus, out.sink(), &why);
  ASSERT_TRUE(packetizer) << why;
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<opus_int16> pcm(1920, 1000);
  std::vector<std::uint8_t> coded(1500);
  for (const int samples : {960, 1920}) {
    const int bytes =
        opus_encode(encoder, pcm.data(), samples, coded.data(), static_cast<int>(coded.size()));
    ASSERT_GT(bytes, 0);
    EXPECT_EQ(packetizer->send(std::span(coded).first(static_cast<std::size_t>(bytes)), 0, true),
              samples == 960)
        << packetizer->error();
  }
  opus_encoder_destroy(encoder);
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_EQ(parse_rtp(out.packets[0]).payload_type, 96);
}

}  // namespace
}  // namespace lanav::rtp::payload
