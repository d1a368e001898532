// Time per frame of each codec: a sender's encode (from the display's
// RGB565 at the viewer's size) and a receiver's decode plus conversion into
// its window (RGB565), at 176x144 and, for the codecs that carry it, 640x480.
// Then a sender's encode at 640x480 from a camera's own frames (YUYV, its
// MJPEG passed on) against encoding the display's 32-bit image of them.
#include <benchmark/benchmark.h>

#include "codecs.h"
#include "media_test_util.h"
#include "network.h"

namespace {

using namespace lanav::media;

// Ten pictures of a moving scene in RGB565, as a window shows them.
std::vector<std::vector<std::uint8_t>> shown(int w, int h) {
  std::vector<std::vector<std::uint8_t>> out;
  Converter conv;
  for (int t = 0; t < 10; ++t) {
    const std::vector<std::uint8_t> bgrx = testing::scene(w, h, t);
    std::vector<std::uint8_t> rgb565(picture_size(fourcc("RGBP"), w, h));
    conv.convert(*Frame::in_buffer(fourcc("BGR4"), w, h, 0, bgrx),
                 Picture{fourcc("RGBP"), w, h, 0, rgb565});
    out.push_back(std::move(rgb565));
  }
  return out;
}

void encode(benchmark::State& state, codec_t codec, int w, int h) {
  std::vector<std::vector<std::uint8_t>> pictures = shown(w, h);
  std::vector<std::uint8_t> message(kMaxMessage);
  Encoder encoder(codec);
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto e =
        encoder.encode(Picture{fourcc("RGBP"), w, h, 0, pictures[i++ % pictures.size()]}, message);
    if (!e) state.SkipWithError(encoder.error());
    bytes += e ? e->size : 0;
  }
  state.counters["bytes/frame"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

// A camera's frames of the scene in `layout` ('MJPG': compressed by our
// JPEG encoder, baseline 4:2:0), encoded at their own size.
void encode_camera(benchmark::State& state, codec_t codec, Fourcc layout) {
  constexpr int w = 640, h = 480;
  std::vector<std::vector<std::uint8_t>> frames;
  Converter conv;
  for (int t = 0; t < 10; ++t) {
    const std::vector<std::uint8_t> bgrx = testing::scene(w, h, t);
    const Frame scene = *Frame::in_buffer(fourcc("BGR4"), w, h, 0, bgrx);
    if (layout == fourcc("MJPG")) {
      std::vector<std::uint8_t> jpeg(kMaxMessage);
      Encoder camera(JPEG);
      const auto e = camera.encode(scene, jpeg);
      jpeg.resize(e ? e->size : 0);
      frames.push_back(std::move(jpeg));
    } else {
      std::vector<std::uint8_t> frame(picture_size(layout, w, h));
      conv.convert(scene, Picture{layout, w, h, 0, frame});
      frames.push_back(std::move(frame));
    }
  }
  std::vector<std::uint8_t> message(kMaxMessage);
  Encoder encoder(codec);
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::vector<std::uint8_t>& f = frames[i++ % frames.size()];
    const auto e = encoder.encode(*Frame::in_buffer(layout, w, h, 0, f),
                                  Encoder::Shown{fourcc("BGR4"), w, h}, message);
    if (!e) state.SkipWithError(encoder.error());
    bytes += e ? e->size : 0;
  }
  state.counters["bytes/frame"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void decode(benchmark::State& state, codec_t codec, int w, int h) {
  std::vector<std::vector<std::uint8_t>> pictures = shown(w, h);
  std::vector<std::vector<std::uint8_t>> messages;
  Encoder encoder(codec);
  for (int t = 0; t < 20; ++t) {  // two seconds: key frames and predicted ones
    std::vector<std::uint8_t> message(kMaxMessage);
    const auto e = encoder.encode(Picture{fourcc("RGBP"), w, h, 0, pictures[t % 10]}, message);
    message.resize(e ? e->size : 0);
    messages.push_back(std::move(message));
  }
  std::vector<std::uint8_t> window(picture_size(fourcc("RGBP"), w, h));
  Decoder decoder(codec);
  Converter conv;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::vector<std::uint8_t>& m = messages[i++ % messages.size()];
    if (decoder.decode(m, w, h) != Decoder::Outcome::picture ||
        !conv.convert(decoder.frame(), Picture{fourcc("RGBP"), w, h, 0, window})) {
      state.SkipWithError("no picture");
    }
  }
}

BENCHMARK_CAPTURE(encode, raw_176x144, RAW, 176, 144);
BENCHMARK_CAPTURE(encode, h261_176x144, H261, 176, 144);
BENCHMARK_CAPTURE(encode, h263_176x144, H263, 176, 144);
BENCHMARK_CAPTURE(encode, jpeg_176x144, JPEG, 176, 144);
BENCHMARK_CAPTURE(encode, mpeg_176x144, MPEG, 176, 144);
BENCHMARK_CAPTURE(encode, jpeg_640x480, JPEG, 640, 480);
BENCHMARK_CAPTURE(encode, mpeg_640x480, MPEG, 640, 480);
BENCHMARK_CAPTURE(encode, h263_640x480, H263, 640, 480);
BENCHMARK_CAPTURE(encode_camera, jpeg_640x480_from_yuyv, JPEG, fourcc("YUYV"));
BENCHMARK_CAPTURE(encode_camera, jpeg_640x480_from_bgr4, JPEG, fourcc("BGR4"));
BENCHMARK_CAPTURE(encode_camera, jpeg_640x480_from_mjpg, JPEG, fourcc("MJPG"));
BENCHMARK_CAPTURE(encode_camera, h263_640x480_from_yuyv, H263, fourcc("YUYV"));
BENCHMARK_CAPTURE(encode_camera, h263_640x480_from_bgr4, H263, fourcc("BGR4"));
BENCHMARK_CAPTURE(decode, raw_176x144, RAW, 176, 144);
BENCHMARK_CAPTURE(decode, h261_176x144, H261, 176, 144);
BENCHMARK_CAPTURE(decode, h263_176x144, H263, 176, 144);
BENCHMARK_CAPTURE(decode, jpeg_176x144, JPEG, 176, 144);
BENCHMARK_CAPTURE(decode, mpeg_176x144, MPEG, 176, 144);
BENCHMARK_CAPTURE(decode, jpeg_640x480, JPEG, 640, 480);
BENCHMARK_CAPTURE(decode, mpeg_640x480, MPEG, 640, 480);
BENCHMARK_CAPTURE(decode, h263_640x480, H263, 640, 480);

}  // namespace

BENCHMARK_MAIN();
