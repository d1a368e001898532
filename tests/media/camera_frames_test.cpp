// A sender's encoder fed a camera's own frames: YUV and JPEG frames encoded
// as the picture the window shows (its size, and for RAW its layout), and a
// camera's JPEG passed on as it is only where it is whole and plain.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "codecs.h"
#include "media_test_util.h"
#include "network.h"

namespace lanav::media {
namespace {

using namespace testing;

constexpr double kFloorDb = 30;

std::vector<std::uint8_t> converted(const Frame& in, Fourcc layout, int w, int h) {
  std::vector<std::uint8_t> out(picture_size(layout, w, h));
  Converter conv;
  EXPECT_TRUE(conv.convert(in, Picture{layout, w, h, 0, out})) << conv.error();
  return out;
}

// The scene compressed by TurboJPEG as a camera would send it; `optimized`:
// with Huffman tables made for the picture.
std::vector<std::uint8_t> scene_jpeg(int w, int h, int sampling, int flags = 0,
                                     bool optimized = false) {
  const std::vector<std::uint8_t> bgrx = scene(w, h, 0);
  if (optimized) setenv("TJ_OPTIMIZE", "1", 1);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc =
      tjCompress2(tj, bgrx.data(), w, 0, h, TJPF_BGRX, &jpeg, &size, sampling, 90, flags);
  std::vector<std::uint8_t> out;
  if (rc == 0) out.assign(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  unsetenv("TJ_OPTIMIZE");
  if (out.empty()) throw std::runtime_error("tjCompress2 failed");
  return out;
}

// A camera's frame of the scene in `layout` (MJPG: compressed, 4:2:2).
std::vector<std::uint8_t> camera_frame(Fourcc layout, int w, int h) {
  if (layout == fourcc("MJPG")) return scene_jpeg(w, h, TJSAMP_422);
  const std::vector<std::uint8_t> bgrx = scene(w, h, 0);
  return converted(*Frame::in_buffer(fourcc("BGR4"), w, h, 0, bgrx), layout, w, h);
}

struct SendCase {
  codec_t codec;
  Fourcc camera;
  int cw, ch;  // the camera's size
  Fourcc shown;
  int sw, sh;  // the window's picture
};

// Each frame is sent at the window's size, and what arrives is the camera's
// picture at that size within the floor (RAW: byte for byte in the window's
// layout).
TEST(CameraFrames, EncodedAsThePictureTheWindowShows) {
  for (const SendCase& c : {
           SendCase{JPEG, fourcc("YUYV"), 640, 480, fourcc("BGR4"), 640, 480},
           SendCase{JPEG, fourcc("YUYV"), 640, 480, fourcc("RGBP"), 320, 240},
           SendCase{JPEG, fourcc("NV12"), 352, 288, fourcc("RGBP"), 352, 288},
           SendCase{JPEG, fourcc("MJPG"), 640, 480, fourcc("RGBP"), 320, 240},
           SendCase{JPEG, fourcc("RGBP"), 176, 144, fourcc("RGBP"), 176, 144},
           SendCase{H263, fourcc("YUYV"), 640, 480, fourcc("BGR4"), 176, 144},
           SendCase{H261, fourcc("MJPG"), 640, 480, fourcc("RGBP"), 352, 288},
           SendCase{MPEG, fourcc("YUYV"), 352, 288, fourcc("BGR4"), 640, 480},
           SendCase{RAW, fourcc("YUYV"), 640, 480, fourcc("RGBP"), 176, 144},
           SendCase{RAW, fourcc("MJPG"), 640, 480, fourcc("BGR4"), 320, 240},
       }) {
    SCOPED_TRACE(std::string(codec_name(c.codec)) + " from " + name_of(c.camera) + " " +
                 std::to_string(c.cw) + " to " + std::to_string(c.sw));
    const std::vector<std::uint8_t> bytes = camera_frame(c.camera, c.cw, c.ch);
    GuardedBuffer guarded(bytes);
    const Frame frame = *Frame::in_buffer(c.camera, c.cw, c.ch, 0, guarded.bytes());
    Encoder encoder(c.codec);
    std::vector<std::uint8_t> message(kMaxMessage);
    const auto e = encoder.encode(frame, Encoder::Shown{c.shown, c.sw, c.sh}, message);
    ASSERT_TRUE(e) << encoder.error();
    EXPECT_EQ((Size{e->width, e->height}), coded_size(c.codec, c.sw, c.sh));
    EXPECT_STREQ(encoder.recompressed(), "");

    Decoder decoder;
    ASSERT_EQ(decoder.decode(std::span(message).first(e->size), e->width, e->height),
              Decoder::Outcome::picture)
        << decoder.error();
    if (c.codec == RAW) {
      EXPECT_EQ(e->size, picture_size(c.shown == fourcc("RGBP") ? fourcc("RGBP") : fourcc("BGR4"),
                                      c.sw, c.sh));
      EXPECT_EQ(converted(decoder.frame(), c.shown, c.sw, c.sh),
                converted(frame, c.shown, c.sw, c.sh));
      continue;
    }
    const double db = psnr(converted(decoder.frame(), fourcc("BGR4"), e->width, e->height),
                           converted(frame, fourcc("BGR4"), e->width, e->height));
    EXPECT_GE(db, kFloorDb);
  }
}

// Byte surgery on a JPEG.
std::vector<std::uint8_t> without_segments(std::vector<std::uint8_t> jpeg, std::uint8_t marker) {
  for (std::size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA;) {
    const std::size_t length = 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]);
    if (jpeg[at + 1] == marker) {
      jpeg.erase(jpeg.begin() + static_cast<std::ptrdiff_t>(at),
                 jpeg.begin() + static_cast<std::ptrdiff_t>(at + length));
    } else {
      at += length;
    }
  }
  return jpeg;
}
std::size_t find_marker(const std::vector<std::uint8_t>& jpeg, std::uint8_t marker) {
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return i;
  return jpeg.size();
}

enum class Goes { as_it_is, compressed_again, not_at_all };

struct JpegCase {
  const char* what;
  std::vector<std::uint8_t> jpeg;
  Goes goes;
  std::size_t length = 0;  // as_it_is: the bytes sent (0: all)
  const char* why = "";    // compressed_again, not_at_all: part of the reason
};

// A camera's JPEG at the window's size goes on byte for byte when it is
// whole, baseline, 4:2:0 or 4:2:2 with the standard tables (or none); one of
// another form is compressed again and says why; a broken one is not sent.
// A JPEG that passes but that the way to the other end cannot carry (an
// RTP payload format, say) is compressed again, and the reason is said.
TEST(CameraFrames, AJpegThatTheOtherEndCannotCarryIsCompressedAgain) {
  constexpr int w = 96, h = 64;
  const std::vector<std::uint8_t> plain = scene_jpeg(w, h, TJSAMP_422);
  Encoder encoder(JPEG);
  encoder.set_carry_test([](std::span<const std::uint8_t>) { return std::string("no thanks"); });
  const Frame frame = *Frame::in_buffer(fourcc("MJPG"), w, h, 0, plain);
  std::vector<std::uint8_t> message(kMaxMessage);
  const auto e = encoder.encode(frame, Encoder::Shown{fourcc("RGBP"), w, h}, message);
  ASSERT_TRUE(e) << encoder.error();
  EXPECT_STREQ(encoder.recompressed(), "no thanks");
  const std::span<const std::uint8_t> sent(message.data(), e->size);
  EXPECT_FALSE(sent.size() == plain.size() && std::equal(sent.begin(), sent.end(), plain.begin()));
  EXPECT_EQ((Size{e->width, e->height}), (Size{w, h}));
  // With a test that takes it, the frame goes as it is.
  encoder.set_carry_test([](std::span<const std::uint8_t>) { return std::string(); });
  const auto again = encoder.encode(frame, Encoder::Shown{fourcc("RGBP"), w, h}, message);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size, plain.size());
  EXPECT_STREQ(encoder.recompressed(), "");
}

TEST(CameraFrames, AJpegGoesOnAsItIsOnlyWhenWholeAndPlain) {
  constexpr int w = 96, h = 64;
  const std::vector<std::uint8_t> plain = scene_jpeg(w, h, TJSAMP_422);
  std::vector<std::uint8_t> padded = plain;
  padded.insert(padded.end(), 100, 0);
  std::vector<std::uint8_t> no_end = plain;
  no_end.resize(no_end.size() - 2);
  std::vector<std::uint8_t> cut = plain;
  cut.resize(plain.size() * 2 / 3);
  std::vector<std::uint8_t> long_segment = plain;
  long_segment[find_marker(plain, 0xDB) + 2] = 0xF0;
  std::vector<std::uint8_t> no_start = plain;
  no_start[1] = 0xD9;
  std::vector<std::uint8_t> stray = plain;  // a marker inside the scan
  stray[find_marker(plain, 0xDA) + 40] = 0xFF;
  stray[find_marker(plain, 0xDA) + 41] = 0xC0;

  const std::vector<JpegCase> cases{
      {"4:2:2", plain, Goes::as_it_is},
      {"4:2:0", scene_jpeg(w, h, TJSAMP_420), Goes::as_it_is},
      {"without Huffman tables", without_segments(plain, 0xC4), Goes::as_it_is},
      {"padded after its end", padded, Goes::as_it_is, plain.size()},
      {"4:4:4", scene_jpeg(w, h, TJSAMP_444), Goes::compressed_again, 0, "sampling"},
      {"grey", scene_jpeg(w, h, TJSAMP_GRAY), Goes::compressed_again, 0, "YCbCr"},
      {"optimized tables", scene_jpeg(w, h, TJSAMP_422, 0, true), Goes::compressed_again, 0,
       "Huffman"},
      {"progressive", scene_jpeg(w, h, TJSAMP_420, TJFLAG_PROGRESSIVE), Goes::compressed_again, 0,
       "baseline"},
      {"no end of image", no_end, Goes::not_at_all, 0, "cut short"},
      {"scan cut short", cut, Goes::not_at_all, 0, "scan is cut short"},
      {"segment past the end", long_segment, Goes::not_at_all, 0, "segment"},
      {"no start of image", no_start, Goes::not_at_all, 0, "start of image"},
      {"marker inside the scan", stray, Goes::not_at_all},
      {"another size", scene_jpeg(w / 2, h, TJSAMP_422), Goes::not_at_all, 0, "48x64"},
  };
  Encoder encoder(JPEG);
  for (const JpegCase& c : cases) {
    SCOPED_TRACE(c.what);
    GuardedBuffer guarded(c.jpeg);
    const Frame frame = *Frame::in_buffer(fourcc("MJPG"), w, h, 0, guarded.bytes());
    std::vector<std::uint8_t> message(kMaxMessage);
    const auto e = encoder.encode(frame, Encoder::Shown{fourcc("RGBP"), w, h}, message);
    if (c.goes == Goes::not_at_all) {
      EXPECT_FALSE(e);
      EXPECT_TRUE(encoder.broken());
      EXPECT_NE(std::string(encoder.error()).find(c.why), std::string::npos) << encoder.error();
      continue;
    }
    ASSERT_TRUE(e) << encoder.error();
    EXPECT_FALSE(encoder.broken());
    EXPECT_EQ((Size{e->width, e->height}), (Size{w, h}));
    const std::span<const std::uint8_t> sent(message.data(), e->size);
    if (c.goes == Goes::as_it_is) {
      const std::size_t length = c.length == 0 ? c.jpeg.size() : c.length;
      ASSERT_EQ(e->size, length);
      EXPECT_TRUE(std::equal(sent.begin(), sent.end(), c.jpeg.begin()));
      EXPECT_STREQ(encoder.recompressed(), "");
    } else {
      EXPECT_NE(std::string(encoder.recompressed()).find(c.why), std::string::npos)
          << encoder.recompressed();
      EXPECT_FALSE(sent.size() <= c.jpeg.size() &&
                   std::equal(sent.begin(), sent.end(), c.jpeg.begin()));
    }
    // Either way the receiver gets the camera's picture.
    Decoder decoder(JPEG);
    ASSERT_EQ(decoder.decode(sent, w, h), Decoder::Outcome::picture) << decoder.error();
    EXPECT_GE(psnr(converted(decoder.frame(), fourcc("BGR4"), w, h),
                   converted(frame, fourcc("BGR4"), w, h)),
              kFloorDb);
  }
}

}  // namespace
}  // namespace lanav::media
