// The codecs against the real libraries: round trips per codec and size
// (RAW byte for byte, the others within a PSNR floor), the sizes each codec
// takes, recovery after a lost frame, the codec probe, and malformed
// messages.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "codecs.h"
#include "log.h"
#include "media_test_util.h"
#include "network.h"

namespace lanav::media {
namespace {

using namespace testing;

constexpr double kFloorDb = 30;
using Outcome = Decoder::Outcome;

std::vector<std::uint8_t> converted(const Frame& in, Fourcc layout, int w, int h) {
  std::vector<std::uint8_t> out(picture_size(layout, w, h));
  Converter conv;
  EXPECT_TRUE(conv.convert(in, Picture{layout, w, h, 0, out})) << conv.error();
  return out;
}

// One stream from a sender to a receiver: scene pictures in a display
// layout, encoded into a message, decoded, compared in BGRX at the coded
// size with the picture that was sent.
class Link {
 public:
  Link(codec_t codec, Fourcc layout, int w, int h,
       std::optional<codec_t> receiver_codec = std::nullopt)
      : encoder(codec), decoder(receiver_codec), layout_(layout), w_(w), h_(h) {}

  // The message for scene(t); empty when encoding failed.
  std::vector<std::uint8_t> send(int t) {
    const std::vector<std::uint8_t> bgrx = scene(w_, h_, t);
    source = converted(*Frame::in_buffer(fourcc("BGR4"), w_, h_, 0, bgrx), layout_, w_, h_);
    std::vector<std::uint8_t> message(kMaxMessage);
    const std::optional<Encoder::Encoded> e =
        encoder.encode(Picture{layout_, w_, h_, 0, source}, message);
    if (!e) {
      ADD_FAILURE() << encoder.error();
      return {};
    }
    sent = *e;
    message.resize(e->size);
    return message;
  }

  Outcome receive(std::span<const std::uint8_t> message) {
    return decoder.decode(message, sent.width, sent.height);
  }

  // PSNR of the decoded picture against the sent one at the coded size.
  double quality() const {
    const Frame& f = decoder.frame();
    EXPECT_EQ(f.width, sent.width);
    EXPECT_EQ(f.height, sent.height);
    const Frame src = *Frame::in_buffer(layout_, w_, h_, 0, source);
    return psnr(converted(f, fourcc("BGR4"), sent.width, sent.height),
                converted(src, fourcc("BGR4"), sent.width, sent.height));
  }

  Encoder encoder;
  Decoder decoder;
  Encoder::Encoded sent;
  std::vector<std::uint8_t> source;

 private:
  Fourcc layout_;
  int w_, h_;
};

struct RoundTrip {
  codec_t codec;
  Fourcc layout;
  int w, h;
  Size coded;
};

class EveryCodec : public ::testing::TestWithParam<RoundTrip> {};

// Two seconds at 10 frames a second: every frame arrives whole, key frames
// come as often as they should, lossy codecs keep the floor.
TEST_P(EveryCodec, RoundTrip) {
  const RoundTrip& c = GetParam();
  Link link(c.codec, c.layout, c.w, c.h);
  double lowest = 99;
  std::size_t bytes = 0;
  for (int t = 0; t < 20; ++t) {
    SCOPED_TRACE("frame " + std::to_string(t));
    const std::vector<std::uint8_t> message = link.send(t);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ((Size{link.sent.width, link.sent.height}), c.coded);
    if (t % key_frame_interval(10) == 0) {
      EXPECT_TRUE(link.sent.key);
    }
    ASSERT_EQ(link.receive(message), Outcome::picture) << link.decoder.error();
    EXPECT_EQ(link.decoder.codec(), c.codec);  // told from the bytes
    EXPECT_EQ(link.decoder.key(), link.sent.key);
    if (c.codec == RAW) {
      // Byte for byte: back in the sender's layout, the very picture.
      EXPECT_EQ(converted(link.decoder.frame(), c.layout, c.w, c.h), link.source);
    } else {
      const double db = link.quality();
      EXPECT_GE(db, kFloorDb);
      lowest = std::min(lowest, db);
    }
    bytes += message.size();
  }
  std::printf("%s %dx%d: lowest PSNR %.1f dB, %zu bytes a frame\n", codec_name(c.codec),
              link.sent.width, link.sent.height, lowest, bytes / 20);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, EveryCodec,
    ::testing::Values(RoundTrip{RAW, fourcc("RGBP"), 176, 144, {176, 144}},
                      RoundTrip{RAW, fourcc("RGBO"), 176, 144, {176, 144}},
                      RoundTrip{RAW, fourcc("BGR3"), 176, 144, {176, 144}},
                      RoundTrip{RAW, fourcc("BGR4"), 176, 144, {176, 144}},
                      RoundTrip{JPEG, fourcc("RGBP"), 176, 144, {176, 144}},
                      RoundTrip{JPEG, fourcc("BGR4"), 640, 480, {640, 480}},
                      RoundTrip{H261, fourcc("RGBP"), 176, 144, {176, 144}},
                      RoundTrip{H261, fourcc("BGR3"), 320, 240, {352, 288}},
                      RoundTrip{H263, fourcc("RGBP"), 176, 144, {176, 144}},
                      RoundTrip{H263, fourcc("BGR4"), 640, 480, {640, 480}},  // H.263+
                      RoundTrip{MPEG, fourcc("RGBP"), 176, 144, {176, 144}},
                      RoundTrip{MPEG, fourcc("BGR4"), 640, 480, {640, 480}}),
    [](const auto& info) {
      const RoundTrip& c = info.param;
      return std::string(codec_name(c.codec)) + "_" + name_of(c.layout) + "_" +
             std::to_string(c.w) + "x" + std::to_string(c.h);
    });

TEST(Codecs, ScaleToASizeTheCodecTakes) {
  struct Case {
    codec_t codec;
    int w, h;
    Size coded;
  };
  for (const Case& c : {
           Case{H261, 160, 120, {176, 144}},  // the library refuses anything but QCIF and CIF
           Case{H261, 1024, 768, {352, 288}},
           Case{H263, 128, 96, {128, 96}},
           Case{H263, 162, 122, {164, 124}},  // H.263+: multiples of 4
           Case{H263, 3000, 2000, {1728, 1152}},
           Case{MPEG, 161, 121, {161, 121}},
           Case{MPEG, 8000, 4000, {4095, 2047}},
           Case{JPEG, 33, 7, {33, 7}},
           Case{RAW, 33, 7, {33, 7}},
           Case{RAW, 0, 7, {0, 0}},
       }) {
    SCOPED_TRACE(std::string(codec_name(c.codec)) + " " + std::to_string(c.w));
    EXPECT_EQ(coded_size(c.codec, c.w, c.h), c.coded);
    if (c.coded.width == 0 || c.w > 1024) continue;
    Link link(c.codec, fourcc("RGBP"), c.w, c.h);
    const std::vector<std::uint8_t> message = link.send(0);
    ASSERT_FALSE(message.empty());
    ASSERT_EQ(link.receive(message), Outcome::picture) << link.decoder.error();
    EXPECT_EQ(link.decoder.frame().width, c.coded.width);
    EXPECT_EQ(link.decoder.frame().height, c.coded.height);
  }
}

TEST(Codecs, RawLargerThanAMessageIsRefusedSayingWhatFits) {
  std::vector<std::uint8_t> pixels(640 * 480 * 4);
  std::vector<std::uint8_t> message(kMaxMessage);
  Encoder raw(RAW);
  EXPECT_FALSE(raw.encode(Picture{fourcc("BGR4"), 640, 480, 0, pixels}, message));
  EXPECT_NE(std::strstr(raw.error(), "1228800 bytes"), nullptr) << raw.error();
  EXPECT_NE(std::strstr(raw.error(), "JPEG"), nullptr) << raw.error();
  const Encoder::Encoded refused = raw.too_large();
  EXPECT_EQ(refused.size, 1228800u);
  EXPECT_EQ(refused.width, 640);
  EXPECT_EQ(refused.height, 480);
  // A frame that fits leaves nothing behind.
  ASSERT_TRUE(raw.encode(Picture{fourcc("BGR4"), 320, 240, 0, pixels}, message));
  EXPECT_EQ(raw.too_large().size, 0u);
}

// Encoders read the shown picture and write the message without going past
// either: both end at an inaccessible page (odd sizes, every codec).
TEST(Codecs, EncodersStayInsideTheirBuffers) {
  for (codec_t codec : {RAW, JPEG, H261, H263, MPEG})
    for (Fourcc layout : {fourcc("BGR3"), fourcc("BGR4"), fourcc("RGBP")}) {
      SCOPED_TRACE(std::string(codec_name(codec)) + " from " + name_of(layout));
      constexpr int w = 37, h = 19;
      const std::vector<std::uint8_t> bgrx = scene(w, h, 0);
      GuardedBuffer picture(
          converted(*Frame::in_buffer(fourcc("BGR4"), w, h, 0, bgrx), layout, w, h));
      GuardedBuffer message(kMaxMessage);
      Encoder encoder(codec);
      const auto e = encoder.encode(Picture{layout, w, h, 0, picture.bytes()}, message.bytes());
      ASSERT_TRUE(e) << encoder.error();
      Decoder decoder;
      EXPECT_EQ(decoder.decode(message.bytes().first(e->size), e->width, e->height),
                Outcome::picture)
          << decoder.error();
    }
}

// After a lost frame no picture comes until a key frame, and every picture
// that comes is whole; a receiver that joins late waits for a key frame too.
TEST(Codecs, HoldAfterALossUntilTheNextKeyFrame) {
  for (codec_t codec : {H261, H263, MPEG, JPEG}) {
    SCOPED_TRACE(codec_name(codec));
    Link link(codec, fourcc("RGBP"), 176, 144);
    Decoder late;
    for (int t = 0; t < 25; ++t) {
      const std::vector<std::uint8_t> message = link.send(t);
      ASSERT_FALSE(message.empty());
      if (t == 3) {
        link.decoder.lost();
        continue;
      }
      const Outcome outcome = link.receive(message);
      const bool keyed = codec == JPEG || t < 3 || t >= key_frame_interval(10);
      EXPECT_EQ(outcome, keyed ? Outcome::picture : Outcome::waiting) << t << link.decoder.error();
      if (outcome == Outcome::picture) {
        EXPECT_GE(link.quality(), kFloorDb) << t;
      }
      if (t >= 5) {
        const Outcome joined = late.decode(message, link.sent.width, link.sent.height);
        EXPECT_EQ(joined, codec == JPEG || t >= key_frame_interval(10) ? Outcome::picture
                                                                       : Outcome::waiting)
            << t << late.error();
      }
    }
  }
}

// A sudden change inside a predicted frame: a black picture in which a white
// patch appears (straddling two blocks, as a light switched on or a digit of
// a counter does). At a fine quantizer, the difference does not fit the
// coefficients of a predicted block; the patch must still come out white,
// not grey. MPEG-1's coefficients reach twice as far as the others': a full
// step overshoots them by little there.
TEST(Codecs, ASuddenChangeInAPredictedFrameComesOutWhole) {
  constexpr int w = 176, h = 144;
  constexpr struct { int x, y, w, h; } kPatch{88, 0, 11, 18};
  std::vector<std::uint8_t> black(picture_size(fourcc("BGR4"), w, h), 0);
  std::vector<std::uint8_t> patched = black;
  for (int y = kPatch.y; y < kPatch.y + kPatch.h; ++y)
    for (int x = kPatch.x; x < kPatch.x + kPatch.w; ++x)
      std::memset(&patched[static_cast<std::size_t>((y * w + x) * 4)], 255, 3);
  const struct {
    codec_t codec;
    int lowest;  // green inside the patch
  } cases[] = {{H261, 240}, {H263, 240}, {MPEG, 215}};
  for (const auto& c : cases) {
    SCOPED_TRACE(codec_name(c.codec));
    Encoder encoder(c.codec);
    Decoder decoder(c.codec);
    std::vector<std::uint8_t> message(kMaxMessage);
    for (std::vector<std::uint8_t>* picture : {&black, &black, &patched}) {
      const auto e = encoder.encode(Picture{fourcc("BGR4"), w, h, 0, *picture}, message);
      ASSERT_TRUE(e) << encoder.error();
      ASSERT_EQ(decoder.decode(std::span(message).first(e->size), w, h), Outcome::picture)
          << decoder.error();
      if (picture == &patched) {
        ASSERT_FALSE(e->key) << "the patch must come in a predicted frame";
      }
    }
    const std::vector<std::uint8_t> shown = converted(decoder.frame(), fourcc("BGR4"), w, h);
    // Inside the patch, away from its edges (where the codec may blur).
    for (int y = kPatch.y + 2; y < kPatch.y + kPatch.h - 2; ++y)
      for (int x = kPatch.x + 2; x < kPatch.x + kPatch.w - 2; ++x)
        ASSERT_GE(static_cast<int>(shown[static_cast<std::size_t>((y * w + x) * 4 + 1)]), c.lowest)
            << "green at " << x << "," << y;
  }
}

// Any frame rate a device runs at: a key frame comes within a second even
// from a device that runs a tenth slower than it says, and not much more
// often than that needs. MPEG-1 too, which declares only some rates.
TEST(Codecs, KeyFramesWithinASecondAtAnyFrameRate) {
  const std::vector<std::uint8_t> bgrx = scene(176, 144, 0);
  for (codec_t codec : {H261, H263, MPEG})
    for (int fps : {6, 10, 20, 25}) {
      SCOPED_TRACE(std::string(codec_name(codec)) + " at " + std::to_string(fps));
      Encoder encoder(codec, fps);
      std::vector<std::uint8_t> message(kMaxMessage);
      std::vector<int> keys;
      for (int t = 0; t < 3 * fps; ++t) {
        const auto e =
            encoder.encode(*Frame::in_buffer(fourcc("BGR4"), 176, 144, 0, bgrx), message);
        ASSERT_TRUE(e) << encoder.error();
        if (e->key) keys.push_back(t);
      }
      ASSERT_GE(keys.size(), 3u);
      EXPECT_EQ(keys[0], 0);
      for (std::size_t i = 1; i < keys.size(); ++i) {
        const int frames = keys[i] - keys[i - 1];
        EXPECT_LE(frames, 0.9 * fps) << "at a tenth slower, more than a second";
        EXPECT_GT(frames, 0.8 * fps) << "more key frames than needed";
      }
    }
}

// A key frame on request, mid-way between two regular ones: the next frame
// is one, decodes alone in a receiver that has seen nothing before, and the
// stream goes on predicted after it. A requested key frame too large for its
// message is owed until one fits.
TEST(Codecs, KeyFrameOnRequest) {
  for (codec_t codec : {H261, H263, MPEG, JPEG, RAW}) {
    SCOPED_TRACE(codec_name(codec));
    const bool always_key = codec == JPEG || codec == RAW;
    Link link(codec, fourcc("RGBP"), 176, 144);
    for (int t = 0; t < 4; ++t) ASSERT_FALSE(link.send(t).empty());
    link.encoder.request_key_frame();
    const std::vector<std::uint8_t> keyed = link.send(4);
    EXPECT_TRUE(link.sent.key);
    Decoder fresh;
    ASSERT_EQ(fresh.decode(keyed, link.sent.width, link.sent.height), Outcome::picture)
        << fresh.error();
    EXPECT_TRUE(fresh.key());
    link.send(5);
    EXPECT_EQ(link.sent.key, always_key);

    link.encoder.request_key_frame();
    std::array<std::uint8_t, 8> tiny{};
    const std::vector<std::uint8_t> bgrx = scene(176, 144, 6);
    EXPECT_FALSE(link.encoder.encode(*Frame::in_buffer(fourcc("BGR4"), 176, 144, 0, bgrx), tiny));
    link.send(7);
    EXPECT_TRUE(link.sent.key);
    link.send(8);
    EXPECT_EQ(link.sent.key, always_key);
  }
}

TEST(Codecs, TellTheCodecFromTheBytes) {
  for (codec_t codec : {RAW, H261, H263, JPEG, MPEG}) {
    Link link(codec, fourcc("RGBP"), 176, 144);
    for (int t = 0; t < 2; ++t) {  // a key frame and one that is not (where the codec has them)
      const std::vector<std::uint8_t> message = link.send(t);
      EXPECT_EQ(probe_codec(message, 176, 144), codec) << codec_name(codec) << " " << t;
    }
  }
  // A stream that changes codec starts anew: H.263, then JPEG, then H.263
  // again from a predicted frame is held until its next key frame.
  Link h263(H263, fourcc("RGBP"), 176, 144);
  Link jpeg(JPEG, fourcc("RGBP"), 176, 144);
  Decoder both;
  EXPECT_EQ(both.decode(h263.send(0), 176, 144), Outcome::picture);
  EXPECT_EQ(both.decode(jpeg.send(0), 176, 144), Outcome::picture);
  EXPECT_EQ(both.decode(h263.send(1), 176, 144), Outcome::waiting);

  const std::vector<std::uint8_t> noise(1000, 0x5A);
  EXPECT_EQ(probe_codec(noise, 176, 144), std::nullopt);
  EXPECT_EQ(probe_codec(noise, 25, 20), RAW);  // 2 bytes a pixel
  EXPECT_EQ(probe_codec({}, 176, 144), std::nullopt);
  EXPECT_EQ(raw_layout(176 * 144 * 3, 176, 144), fourcc("BGR3"));
  EXPECT_EQ(raw_layout(176 * 144 * 3, 176, -144), 0u);
}

// Damaged, truncated, random and mislabelled messages: refused (never a
// picture), never a crash, and the stream recovers at its next key frame.
TEST(Codecs, RefuseMalformedMessages) {
  for (codec_t codec : {H261, H263, MPEG}) {
    SCOPED_TRACE(codec_name(codec));
    Link link(codec, fourcc("RGBP"), 176, 144, codec);
    std::vector<std::uint8_t> key = link.send(0);
    const std::vector<std::uint8_t> half(key.begin(), key.begin() + key.size() / 2);
    EXPECT_EQ(link.receive(half), Outcome::undecodable);
    EXPECT_STRNE(link.decoder.error(), "");
    EXPECT_NE(link.receive(link.send(1)), Outcome::picture);  // builds on the damaged frame
    const int next_key = key_frame_interval(10);
    for (int t = 2; t < next_key; ++t) link.send(t);
    EXPECT_EQ(link.receive(link.send(next_key)), Outcome::picture) << link.decoder.error();
  }

  std::mt19937 random(7);
  for (std::optional<codec_t> codec :
       {std::optional<codec_t>{}, std::optional{RAW}, std::optional{H261}, std::optional{H263},
        std::optional{JPEG}, std::optional{MPEG}}) {
    Decoder decoder(codec);
    Converter conv;
    for (int i = 0; i < 200; ++i) {
      std::vector<std::uint8_t> bytes(1 + random() % 3000);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      if (i % 4 == 0 && bytes.size() > 4) std::memcpy(bytes.data(), "\x00\x00\x01\xB3", 4);
      if (i % 4 == 1 && bytes.size() > 4) std::memcpy(bytes.data(), "\x00\x01\x00\x16", 4);
      if (i % 4 == 2 && bytes.size() > 4) std::memcpy(bytes.data(), "\xFF\xD8\xFF\xE0", 4);
      GuardedBuffer message(bytes);
      if (decoder.decode(message.bytes(), 64, 48) != Outcome::picture) continue;
      const Frame& f = decoder.frame();
      GuardedBuffer out(picture_size(fourcc("BGR4"), f.width, f.height));
      conv.convert(f, Picture{fourcc("BGR4"), f.width, f.height, 0, out.bytes()});
    }
  }

  // Sizes in the header that do not fit the message.
  const std::vector<std::uint8_t> bytes(176 * 144 * 2);
  Decoder raw(RAW);
  EXPECT_EQ(raw.decode(bytes, 176, 145), Outcome::undecodable);
  EXPECT_EQ(raw.decode(bytes, 65535, 65535), Outcome::undecodable);
  EXPECT_EQ(raw.decode(bytes, 0, 0), Outcome::undecodable);
  EXPECT_EQ(raw.decode(bytes, 176, 144), Outcome::picture);
  // A JPEG's picture has its own size, whatever the header claims; one whose
  // headers end before its size is refused.
  Decoder jpeg(JPEG);
  const std::vector<std::uint8_t> small = make_jpeg(16, 8, [](int x) { return bar_at(x, 16); });
  for (const Size claimed : {Size{0, 16}, Size{4096, 4096}, Size{16, 8}}) {
    ASSERT_EQ(jpeg.decode(small, claimed.width, claimed.height), Outcome::picture);
    EXPECT_EQ((Size{jpeg.frame().width, jpeg.frame().height}), (Size{16, 8}));
  }
  EXPECT_EQ(jpeg.decode(std::span(small).first(20), 16, 8), Outcome::undecodable);
  EXPECT_EQ(jpeg.decode(bytes, 176, 144), Outcome::undecodable);
}

std::vector<std::string> g_lines;

// The libraries say nothing unless a program asks; then each line goes to
// its sink. Errors are counted on the thread that decodes.
TEST(Codecs, LibraryMessagesOnlyWhenAsked) {
  Link link(H263, fourcc("RGBP"), 176, 144, H263);
  const std::vector<std::uint8_t> key = link.send(0);
  const std::vector<std::uint8_t> half(key.begin(), key.begin() + key.size() / 2);
  set_library_log(nullptr);
  EXPECT_EQ(link.receive(half), Outcome::undecodable);
  EXPECT_TRUE(g_lines.empty());

  set_library_log([](const char* line) { g_lines.emplace_back(line); });
  {
    const LibraryErrorCount errors;
    EXPECT_EQ(link.receive(half), Outcome::undecodable);
    EXPECT_GT(errors.count(), 0);
  }
  set_library_log(nullptr);
  ASSERT_FALSE(g_lines.empty());
  for (const std::string& line : g_lines) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_NE(g_lines.front().find("h263"), std::string::npos) << g_lines.front();
}

}  // namespace
}  // namespace lanav::media
