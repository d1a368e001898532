// A steady stream allocates nothing in our code once the first frame of a
// size has set it up; the libraries' own allocations per frame are printed
// (libjpeg takes its per-picture memory in every call, libavcodec its
// packets and side data) and must stay level.
//
// Ours are told apart by where the call comes from: every allocation of our
// C++ code goes through operator new, and the only libavutil allocator that
// our per-frame code may call is av_buffer_alloc (counted when called from
// this program, not from a library).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <new>

#include "alloc_counter.h"
#include "codecs.h"
#include "media_test_util.h"
#include "network.h"

extern "C" {
#include <libavutil/buffer.h>
}

extern "C" char __executable_start;
extern "C" char etext;

namespace {

std::atomic<long> g_ours{0};

bool from_program(const void* caller) {
  return caller >= &__executable_start && caller < &etext;
}

void* counted_new(std::size_t n) {
  g_ours.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) {
  return counted_new(n);
}
void* operator new[](std::size_t n) {
  return counted_new(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

extern "C" AVBufferRef* av_buffer_alloc(std::size_t size) {
  using Alloc = AVBufferRef* (*)(std::size_t);
  static const auto real = reinterpret_cast<Alloc>(dlsym(RTLD_NEXT, "av_buffer_alloc"));
  if (from_program(__builtin_return_address(0))) g_ours.fetch_add(1, std::memory_order_relaxed);
  return real(size);
}

namespace lanav::media {
namespace {

using namespace testing;

struct Counts {
  long ours = 0;
  long all = 0;
};

// Counts what `step` allocates over `frames` calls, after `warm_up` calls.
template <class Step>
Counts count(int warm_up, int frames, Step step) {
  for (int i = 0; i < warm_up; ++i) step(i);
  const long ours = g_ours.load(), all = allocations();
  for (int i = warm_up; i < warm_up + frames; ++i) step(i);
  return {g_ours.load() - ours, allocations() - all};
}

struct Pair {
  const char* what;
  Fourcc in;
  int in_w, in_h;
  Fourcc out;
  int out_w, out_h;
};

Counts convert_counts(const Pair& c, int frames) {
  const auto bars = [&](int x) { return bar_at(x, c.in_w); };
  const std::vector<std::uint8_t> in = c.in == fourcc("MJPG")
                                           ? make_jpeg(c.in_w, c.in_h, bars)
                                           : make_frame(c.in, c.in_w, c.in_h, bars);
  std::vector<std::uint8_t> out(picture_size(c.out, c.out_w, c.out_h));
  const Frame frame = *Frame::in_buffer(c.in, c.in_w, c.in_h, 0, in);
  const Picture picture{c.out, c.out_w, c.out_h, 0, out};
  Converter conv;
  return count(1, frames, [&](int) { EXPECT_TRUE(conv.convert(frame, picture)) << conv.error(); });
}

TEST(Allocations, NoneInTheConverterOnceSetUp) {
  for (const Pair& c : {
           Pair{"YUYV to BGR4", fourcc("YUYV"), 640, 480, fourcc("BGR4"), 640, 480},
           Pair{"YUYV to RGBP, scaled", fourcc("YUYV"), 640, 480, fourcc("RGBP"), 176, 144},
           Pair{"BGR3 to BGR4", fourcc("BGR3"), 176, 144, fourcc("BGR4"), 176, 144},
           Pair{"RGBP to YU12, scaled", fourcc("RGBP"), 160, 120, fourcc("YU12"), 176, 144},
           Pair{"BGR4 to XR24 (a copy)", fourcc("BGR4"), 176, 144, fourcc("XR24"), 176, 144},
       }) {
    const Counts n = convert_counts(c, 10);
    EXPECT_EQ(n.all, 0) << c.what;  // libswscale allocates nothing per frame either
  }
  for (const Pair& c : {
           Pair{"MJPG to RGBP", fourcc("MJPG"), 640, 480, fourcc("RGBP"), 640, 480},
           Pair{"MJPG to RGBO, scaled", fourcc("MJPG"), 640, 480, fourcc("RGBO"), 176, 144},
       }) {
    const Counts few = convert_counts(c, 5);
    const Counts many = convert_counts(c, 20);
    std::printf("%s: libjpeg allocates %ld times a frame\n", c.what, many.all / 20);
    EXPECT_EQ(many.ours, 0) << c.what;
    EXPECT_EQ(few.all / 5, many.all / 20) << c.what;
  }
}

// A sender's encoder and a receiver's decoder and converter, frame after
// frame, with every buffer made beforehand.
TEST(Allocations, NoneInTheCodecsOnceSetUp) {
  struct Case {
    codec_t codec;
    int w, h;
  };
  for (const Case& c :
       {Case{RAW, 176, 144}, Case{JPEG, 176, 144}, Case{JPEG, 640, 480}, Case{H261, 176, 144},
        Case{H263, 176, 144}, Case{H263, 640, 480}, Case{MPEG, 176, 144}, Case{MPEG, 640, 480}}) {
    SCOPED_TRACE(codec_name(c.codec));
    std::vector<std::vector<std::uint8_t>> shown;
    for (int t = 0; t < 4; ++t) {
      const std::vector<std::uint8_t> bgrx = scene(c.w, c.h, t);
      std::vector<std::uint8_t> rgb565(picture_size(fourcc("RGBP"), c.w, c.h));
      Converter().convert(*Frame::in_buffer(fourcc("BGR4"), c.w, c.h, 0, bgrx),
                          Picture{fourcc("RGBP"), c.w, c.h, 0, rgb565});
      shown.push_back(std::move(rgb565));
    }
    std::vector<std::uint8_t> message(kMaxMessage);
    std::vector<std::uint8_t> window(picture_size(fourcc("BGR4"), c.w, c.h));
    Encoder encoder(c.codec);
    Decoder decoder;
    Converter converter;
    const auto step = [&](int t) {
      const auto e = encoder.encode(
          Picture{fourcc("RGBP"), c.w, c.h, 0, shown[static_cast<std::size_t>(t) % 4]}, message);
      ASSERT_TRUE(e) << encoder.error();
      ASSERT_EQ(decoder.decode(std::span(message).first(e->size), e->width, e->height),
                Decoder::Outcome::picture)
          << decoder.error();
      ASSERT_TRUE(converter.convert(decoder.frame(), Picture{fourcc("BGR4"), c.w, c.h, 0, window}))
          << converter.error();
    };
    // The encoder's hold on the pictures it was given settles after a few
    // key frames: count from there.
    const Counts n = count(3 * key_frame_interval(10), 20, step);
    std::printf("%s %dx%d: the libraries allocate %.1f times a frame (encode, decode, convert)\n",
                codec_name(c.codec), c.w, c.h, static_cast<double>(n.all) / 20);
    EXPECT_EQ(n.ours, 0);
  }
}

// A sender's encoder fed a camera's own frames (YUV, or JPEG passed on as
// it is) at the window's size.
TEST(Allocations, NoneInTheSenderFromACamerasFrames) {
  for (const Pair& c : {
           Pair{"JPEG from YUYV", fourcc("YUYV"), 640, 480, fourcc("RGBP"), 640, 480},
           Pair{"JPEG from YUYV, scaled", fourcc("YUYV"), 640, 480, fourcc("RGBP"), 320, 240},
           Pair{"JPEG from MJPG as it is", fourcc("MJPG"), 640, 480, fourcc("RGBP"), 640, 480},
           Pair{"H263 from YUYV, scaled", fourcc("YUYV"), 640, 480, fourcc("RGBP"), 176, 144},
       }) {
    SCOPED_TRACE(c.what);
    const auto bars = [&](int x) { return bar_at(x, c.in_w); };
    const std::vector<std::uint8_t> in = c.in == fourcc("MJPG")
                                             ? make_jpeg(c.in_w, c.in_h, bars)
                                             : make_frame(c.in, c.in_w, c.in_h, bars);
    const Frame frame = *Frame::in_buffer(c.in, c.in_w, c.in_h, 0, in);
    std::vector<std::uint8_t> message(kMaxMessage);
    Encoder encoder(c.what[0] == 'H' ? H263 : JPEG);
    const Counts n = count(3 * key_frame_interval(10), 20, [&](int) {
      const auto e = encoder.encode(frame, Encoder::Shown{c.out, c.out_w, c.out_h}, message);
      ASSERT_TRUE(e) << encoder.error();
    });
    std::printf("%s: the libraries allocate %.1f times a frame\n", c.what,
                static_cast<double>(n.all) / 20);
    EXPECT_EQ(n.ours, 0);
  }
}

}  // namespace
}  // namespace lanav::media
