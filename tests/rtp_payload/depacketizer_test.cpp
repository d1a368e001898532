// The depacketizers on the packetizer's packets: whole frames back, a lost
// packet costing its frame only, and packets that break their format.
#include <gtest/gtest.h>
#include <opus.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>  // after stdio.h
// clang-format on

#include "depacketizer.h"
#include "jpeg.h"
#include "payload_test_util.h"

namespace lanav::rtp::payload {
namespace {

using testing::encode_frames;
using testing::EncodedFrame;
using testing::jpeg_pixels;
using testing::packetize;
using testing::payload_of;
using testing::Sent;
using testing::turbo_jpeg;

// A 4:2:0 JPEG from libjpeg with a restart marker every `interval` MCUs
// (TurboJPEG's own interface cannot ask for them).
std::vector<std::uint8_t> libjpeg_with_restarts(int w, int h, int interval) {
  std::vector<std::uint8_t> pixels = testing::busy_picture(w, h, 0);
  jpeg_compress_struct c{};
  jpeg_error_mgr error{};
  c.err = jpeg_std_error(&error);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 75, TRUE);
  c.restart_interval = static_cast<unsigned>(interval);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = pixels.data() + static_cast<std::size_t>(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<std::uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

struct Received {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::uint32_t> timestamps;
  int dropped = 0;
  int missing = 0;  // of the dropped: for packets that never came
  void take(const Depacketizer& d, Depacketizer::Outcome out) {
    if (out.dropped) ++dropped;
    if (out.dropped && out.missing) ++missing;
    if (out.frame) {
      frames.emplace_back(d.frame().begin(), d.frame().end());
      timestamps.push_back(d.timestamp());
    }
  }
};

// Feeds the packets from `from` on except those in `lost` (each announced
// by gap() when `notice`) and returns what came out.
Received receive(Encoding encoding, const Sent& sent, const std::set<std::size_t>& lost = {},
                 bool notice = false, std::size_t from = 0) {
  auto d = Depacketizer::create(encoding);
  Received r;
  for (std::size_t i = from; i < sent.packets.size(); ++i) {
    if (lost.contains(i)) {
      if (notice) r.take(*d, d->gap());
      continue;
    }
    r.take(*d, d->push(payload_of(sent.packets[i])));
  }
  return r;
}

// The JPEG frames as TurboJPEG writes them at 4:2:0 and 4:2:2.
std::vector<EncodedFrame> turbo_frames(int subsampling) {
  std::vector<EncodedFrame> frames;
  for (int n = 0; n < 4; ++n) frames.push_back({turbo_jpeg(320, 240, subsampling), true, 320, 240});
  return frames;
}

bool same_frame(Encoding encoding, const std::vector<std::uint8_t>& got,
                const std::vector<std::uint8_t>& sent) {
  if (encoding != Encoding::jpeg) return got == sent;
  const auto pixels = jpeg_pixels(got);
  return !pixels.empty() && pixels == jpeg_pixels(sent);
}

struct VideoCase {
  const char* name;
  Encoding encoding;
  std::vector<EncodedFrame> frames;
};

std::vector<VideoCase> video_cases() {
  return {
      {"H.263", Encoding::h263, encode_frames(H263, 176, 144, 6)},
      {"H.263+", Encoding::h263, encode_frames(H263, 320, 240, 6)},
      {"JPEG", Encoding::jpeg, encode_frames(JPEG, 320, 240, 4)},
      {"JPEG 4:2:2", Encoding::jpeg, turbo_frames(TJSAMP_422)},
      {"MPEG-1", Encoding::mpeg1, encode_frames(MPEG, 320, 240, 6)},
  };
}

// Every frame comes back: the very bytes, or for JPEG a JPEG of the same
// pixels, with the packets' timestamps 3600 apart.
TEST(Depacketizer, GivesBackEachCodecsFrames) {
  for (const VideoCase& c : video_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.frames.empty());
    const Sent sent = packetize(c.encoding, c.frames, 1200, 65000);
    ASSERT_GT(sent.packets.size(), 2 * c.frames.size());
    const Received r = receive(c.encoding, sent);
    EXPECT_EQ(r.dropped, 0);
    ASSERT_EQ(r.frames.size(), c.frames.size());
    for (std::size_t f = 0; f < c.frames.size(); ++f) {
      EXPECT_TRUE(same_frame(c.encoding, r.frames[f], c.frames[f].bytes)) << "frame " << f;
      EXPECT_EQ(r.timestamps[f] - r.timestamps[0], 3600 * f);
    }
  }
}

// A lost packet (first, middle or last of a frame; noticed by a gap in the
// sequence numbers or by the transport's gap()) costs its frame and no other,
// and so does a stream first heard in the middle of a frame (a receiver that
// joins late); both are drops for missing packets. Copies of packets that
// arrive again after the gap change nothing.
TEST(Depacketizer, ALostPacketDropsItsFrameOnly) {
  for (const VideoCase& c : video_cases()) {
    const Sent sent = packetize(c.encoding, c.frames);
    const std::size_t f = 2;  // the frame that loses a packet
    const std::size_t first = sent.first[f];
    const std::size_t last = sent.first[f + 1] - 1;
    for (const std::size_t lost : {first, (first + last) / 2, last}) {
      for (const bool notice : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " losing packet " + std::to_string(lost - first) +
                     (notice ? " with notice" : ""));
        Received r = receive(c.encoding, sent, {lost}, notice);
        EXPECT_EQ(r.dropped, 1);
        EXPECT_EQ(r.missing, 1);
        ASSERT_EQ(r.frames.size(), c.frames.size() - 1);
        for (std::size_t i = 0, got = 0; i < c.frames.size(); ++i) {
          if (i == f) continue;
          EXPECT_TRUE(same_frame(c.encoding, r.frames[got++], c.frames[i].bytes)) << i;
        }
      }
    }
    // The stream first heard at frame 0's second packet.
    const Sent small = packetize(c.encoding, c.frames, kMinMtu);
    ASSERT_GT(small.first[1], 1u) << c.name;
    const Received joined = receive(c.encoding, small, {}, false, 1);
    EXPECT_EQ(joined.dropped, 1) << c.name;
    EXPECT_EQ(joined.missing, 1) << c.name;
    EXPECT_EQ(joined.frames.size(), c.frames.size() - 1) << c.name;
    // Duplicates: every packet twice, and an old one again after later ones.
    auto d = Depacketizer::create(c.encoding);
    Received r;
    for (std::size_t i = 0; i < sent.packets.size(); ++i) {
      r.take(*d, d->push(payload_of(sent.packets[i])));
      r.take(*d, d->push(payload_of(sent.packets[i])));
      if (i > 3) r.take(*d, d->push(payload_of(sent.packets[i - 3])));
    }
    EXPECT_EQ(r.dropped, 0) << c.name << ": " << d->error();
    EXPECT_EQ(r.frames.size(), c.frames.size()) << c.name;
  }
}

// Packets that break their format drop the frame and say why; no input
// reads past the packet (the sanitizer build checks that too).
TEST(Depacketizer, RefusesBrokenPacketsAndSaysWhy) {
  const auto frames = turbo_frames(TJSAMP_420);
  const Sent sent = packetize(Encoding::jpeg, frames, kMinMtu);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> change;  // of the second packet
    const char* why;
  };
  const std::vector<Case> cases{
      {"offset", [](auto& p) { p[12 + 3] ^= 0x10; }, "offset"},
      {"type", [](auto& p) { p[12 + 4] = 2; }, "type 2"},
      {"field", [](auto& p) { p[12] = 1; }, "interlaced"},
      {"size", [](auto& p) { p[12 + 6] = 20; }, "differs"},
      {"short", [](auto& p) { p.resize(12 + 5); }, "shorter"},
      {"first packet again",
       [&](auto& p) {
         const auto sequence = std::pair{p[2], p[3]};
         p = sent.packets[0];
         std::tie(p[2], p[3]) = sequence;
       },
       "second first packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = Depacketizer::create(Encoding::jpeg);
    Received r;
    for (std::size_t i = 0; i < sent.packets.size(); ++i) {
      std::vector<std::uint8_t> p = sent.packets[i];
      if (i == 1) c.change(p);
      const auto out = d->push(payload_of(p));
      if (i == 1) {
        EXPECT_TRUE(out.dropped);
        EXPECT_FALSE(out.missing);
        EXPECT_NE(std::string(d->error()).find(c.why), std::string::npos) << d->error();
      }
      r.take(*d, out);
    }
    EXPECT_EQ(r.frames.size(), frames.size() - 1);
  }

  // A frame larger than the limit is dropped, and the next one still fits.
  auto small = Depacketizer::create(Encoding::jpeg, 1, frames[0].bytes.size() + 2000);
  auto big = frames;
  big[1].bytes = turbo_jpeg(320, 240, TJSAMP_420, 100);
  Received r;
  for (const auto& p : packetize(Encoding::jpeg, big).packets)
    r.take(*small, small->push(payload_of(p)));
  EXPECT_EQ(r.frames.size(), big.size() - 1);
  EXPECT_NE(std::string(small->error()).find("larger than"), std::string::npos) << small->error();

  // H.263: a packet cut inside its extra picture header.
  auto h263 = Depacketizer::create(Encoding::h263);
  const std::vector<std::uint8_t> cut{0x04, 0x08, 0x80};  // P set, PLEN 1, no room for it
  EXPECT_FALSE(h263->push({1, 0, true, cut}).frame);
}

// JPEG with Q below 128: the receiver computes the tables, the same as
// libjpeg's at that quality, so the frame decodes to TurboJPEG's own pixels.
// The same frame with its tables sent once and then referred to (length 0).
TEST(Depacketizer, JpegTablesFromQualityOrSentBefore) {
  const auto jpeg = turbo_jpeg(160, 120, TJSAMP_420, 75);
  const Sent sent = packetize(Encoding::jpeg, {{jpeg, true, 160, 120}, {jpeg, true, 160, 120}});
  ASSERT_EQ(sent.first.size(), 2u);
  for (const bool from_q : {true, false}) {
    SCOPED_TRACE(from_q ? "Q 75" : "tables sent before");
    auto d = Depacketizer::create(Encoding::jpeg);
    Received r;
    for (std::size_t i = 0; i < sent.packets.size(); ++i) {
      std::vector<std::uint8_t> p = sent.packets[i];
      ASSERT_EQ(p[12 + 5], 255);
      if (from_q) p[12 + 5] = 75;
      const bool first_of_frame = i == sent.first[0] || i == sent.first[1];
      if (first_of_frame && (from_q || i == sent.first[1])) {
        // Take the table header (4 bytes and 128 bytes of tables) out.
        const auto tables = p.begin() + 12 + 8;
        if (from_q) {
          p.erase(tables, tables + 4 + 128);
        } else {
          p.erase(tables + 4, tables + 4 + 128);
          p[12 + 8 + 2] = p[12 + 8 + 3] = 0;
        }
      }
      r.take(*d, d->push(payload_of(p)));
    }
    ASSERT_EQ(r.frames.size(), 2u) << d->error();
    for (const auto& frame : r.frames) EXPECT_EQ(jpeg_pixels(frame), jpeg_pixels(jpeg));
  }
  // Tables never sent cannot be referred to.
  auto d = Depacketizer::create(Encoding::jpeg);
  std::vector<std::uint8_t> p = sent.packets[0];
  p.erase(p.begin() + 12 + 8 + 4, p.begin() + 12 + 8 + 4 + 128);
  p[12 + 8 + 2] = p[12 + 8 + 3] = 0;
  EXPECT_TRUE(d->push(payload_of(p)).dropped);
  EXPECT_NE(std::string(d->error()).find("never sent"), std::string::npos) << d->error();
}

// A JPEG with restart markers as the RTP JPEG format sends it (type 65: the
// restart interval in every packet, since libavformat's muxer does not send
// these) comes back as a JPEG with that interval, and decodes to the same
// pixels; without the interval it would not.
TEST(Depacketizer, JpegWithRestartMarkers) {
  constexpr int kWidth = 160, kHeight = 120, kInterval = 4;
  const std::vector<std::uint8_t> jpeg = libjpeg_with_restarts(kWidth, kHeight, kInterval);
  ASSERT_FALSE(jpeg_fits_rtp(jpeg).fits);
  // The tables (one DQT of two, or two of one) and the scan after the SOS.
  std::vector<std::uint8_t> tables;
  std::size_t at = 2;
  while (jpeg[at + 1] != 0xda) {
    const std::size_t length = static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
    if (jpeg[at + 1] == 0xdb) {
      for (std::size_t t = at + 4; t < at + 2 + length; t += 65) {
        tables.insert(tables.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(t) + 1,
                      jpeg.begin() + static_cast<std::ptrdiff_t>(t) + 65);
      }
    }
    at += 2 + length;
  }
  ASSERT_EQ(tables.size(), 128u);
  const std::span scan = std::span(jpeg).subspan(at + 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]));
  auto d = Depacketizer::create(Encoding::jpeg);
  constexpr std::size_t kChunk = 700;
  std::uint16_t sequence = 100;
  for (std::size_t offset = 0; offset < scan.size(); offset += kChunk) {
    std::vector<std::uint8_t> p{0,
                                static_cast<std::uint8_t>(offset >> 16),
                                static_cast<std::uint8_t>(offset >> 8),
                                static_cast<std::uint8_t>(offset),
                                65,
                                255,
                                kWidth / 8,
                                kHeight / 8,
                                0,
                                kInterval,
                                0xff,
                                0xff};
    if (offset == 0) {
      p.insert(p.end(), {0, 0, 0, 128});
      p.insert(p.end(), tables.begin(), tables.end());
    }
    const auto part = scan.subspan(offset, std::min(kChunk, scan.size() - offset));
    p.insert(p.end(), part.begin(), part.end());
    const bool last = offset + kChunk >= scan.size();
    const auto out = d->push({sequence++, 9000, last, p});
    ASSERT_FALSE(out.dropped) << d->error();
    if (last) {
      ASSERT_TRUE(out.frame);
      EXPECT_EQ(jpeg_pixels(d->frame()), jpeg_pixels(jpeg));
    }
  }
}

// Audio: each packet is a frame; L16 must hold whole samples, Opus must
// parse.
TEST(Depacketizer, AudioPacketsAreFrames) {
  auto l16 = Depacketizer::create(Encoding::l16, 2);
  const std::vector<std::uint8_t> samples{1, 2, 3, 4, 5, 6, 7, 8};
  auto out = l16->push({7, 160, false, samples});
  ASSERT_TRUE(out.frame);
  EXPECT_TRUE(std::ranges::equal(l16->frame(), samples));
  EXPECT_EQ(l16->timestamp(), 160u);
  out = l16->push({9, 480, false, std::span(samples).first(6)});  // after a lost packet
  EXPECT_FALSE(out.frame);
  EXPECT_TRUE(out.dropped);
  EXPECT_NE(std::string(l16->error()).find("whole samples"), std::string::npos) << l16->error();

  auto opus = Depacketizer::create(Encoding::opus);
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  std::vector<opus_int16> pcm(2 * 960, 500);
  std::vector<std::uint8_t> coded(1000);
  const int bytes = opus_encode(encoder, pcm.data(), 960, coded.data(), 1000);
  opus_encoder_destroy(encoder);
  ASSERT_GT(bytes, 0);
  coded.resize(static_cast<std::size_t>(bytes));
  ASSERT_TRUE(opus->push({1, 0, true, coded}).frame);
  EXPECT_TRUE(std::ranges::equal(opus->frame(), coded));
  const std::vector<std::uint8_t> bad{0x03};  // code 3 without its frame count
  EXPECT_FALSE(opus->push({2, 960, true, bad}).frame);
  EXPECT_FALSE(opus->push({3, 1920, true, {}}).frame);
}

}  // namespace
}  // namespace lanav::rtp::payload
