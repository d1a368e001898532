// The converter's main conversions at 640x480 (and the viewer's 176x144
// zoomed), one frame per iteration. Also libswscale's direct packed YUYV
// conversion, which the converter avoids by going through planar 4:2:2; the
// last line printed is "yuyv direct/via-planar time ratio: R".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "convert.h"
#include "media_test_util.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

using lanav::media::Converter;
using lanav::media::fourcc;
using lanav::media::Fourcc;
using lanav::media::Frame;
using lanav::media::Picture;
using lanav::media::picture_size;
namespace t = lanav::media::testing;

// Builds one frame of `in` from the colour bars and one output buffer before the loop, so each
// iteration times only the conversion into `out`, including any change of size.
void convert(benchmark::State& state, Fourcc in, int in_w, int in_h, Fourcc out, int out_w,
             int out_h) {
  const auto bars = [&](int x) { return t::bar_at(x, in_w); };
  // MJPG has no raw layout to fill, so its frame is made by make_jpeg; every other layout is
  // filled directly by make_frame.
  const std::vector<std::uint8_t> bytes = in == fourcc("MJPG")
                                              ? t::make_jpeg(in_w, in_h, bars, 80)
                                              : t::make_frame(in, in_w, in_h, bars);
  std::vector<std::uint8_t> pixels(picture_size(out, out_w, out_h));
  const Frame frame = *Frame::in_buffer(in, in_w, in_h, 0, bytes);
  const Picture picture{out, out_w, out_h, 0, pixels};
  Converter conv;
  for (auto _ : state) {
    // A failed conversion ends the run as an error with the converter's message instead of
    // reporting a time for no work.
    if (!conv.convert(frame, picture)) state.SkipWithError(conv.error());
    // Keeps the compiler from treating the writes into pixels as unused.
    benchmark::DoNotOptimize(pixels.data());
  }
}

// libswscale from packed YUYV straight to 32-bit BGR.
void yuyv_direct(benchmark::State& state) {
  constexpr int w = 640, h = 480;
  const std::vector<std::uint8_t> in =
      t::make_frame(fourcc("YUYV"), w, h, [](int x) { return t::bar_at(x, w); });
  std::vector<std::uint8_t> out(picture_size(fourcc("BGR4"), w, h) + 256);
  // Input and output sizes are the same, so this context only changes the layout.
  SwsContext* c = sws_getContext(w, h, AV_PIX_FMT_YUYV422, w, h, AV_PIX_FMT_BGR0, SWS_BILINEAR,
                                 nullptr, nullptr, nullptr);
  const std::uint8_t* src[4] = {in.data()};
  // Packed YUYV is one plane of 2 bytes per pixel and BGR0 is 4, so at 640 wide the pitches are
  // 1280 and 2560 bytes.
  const int src_pitch[4] = {2 * w};
  std::uint8_t* dst[4] = {out.data()};
  const int dst_pitch[4] = {4 * w};
  for (auto _ : state) {
    sws_scale(c, src, src_pitch, 0, h, dst, dst_pitch);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(c);
}

constexpr Fourcc YUYV = fourcc("YUYV"), MJPG = fourcc("MJPG"), BGR4 = fourcc("BGR4"),
                 RGBP = fourcc("RGBP"), RGBO = fourcc("RGBO"), BGR3 = fourcc("BGR3"),
                 YU12 = fourcc("YU12"), NV12 = fourcc("NV12");

// main finds this run and the next by their names, "convert/yuyv_to_bgr4_via_planar" and
// "yuyv_to_bgr4_direct"; renaming either silently drops the closing ratio.
BENCHMARK_CAPTURE(convert, yuyv_to_bgr4_via_planar, YUYV, 640, 480, BGR4, 640, 480);
BENCHMARK(yuyv_direct)->Name("yuyv_to_bgr4_direct");
BENCHMARK_CAPTURE(convert, yuyv_to_rgbp, YUYV, 640, 480, RGBP, 640, 480);
BENCHMARK_CAPTURE(convert, yuyv_to_bgr3, YUYV, 640, 480, BGR3, 640, 480);
// The camera's 640x480 frame is shrunk to the viewer's 176x144 during conversion.
BENCHMARK_CAPTURE(convert, yuyv_to_rgbp_176x144, YUYV, 640, 480, RGBP, 176, 144);
BENCHMARK_CAPTURE(convert, nv12_to_bgr4, NV12, 640, 480, BGR4, 640, 480);
BENCHMARK_CAPTURE(convert, yu12_to_bgr4, YU12, 640, 480, BGR4, 640, 480);
BENCHMARK_CAPTURE(convert, mjpg_to_bgr4, MJPG, 640, 480, BGR4, 640, 480);
BENCHMARK_CAPTURE(convert, mjpg_to_rgbp, MJPG, 640, 480, RGBP, 640, 480);
BENCHMARK_CAPTURE(convert, mjpg_to_rgbo_scaled, MJPG, 640, 480, RGBO, 352, 288);
BENCHMARK_CAPTURE(convert, bgr4_to_yu12, BGR4, 640, 480, YU12, 640, 480);
BENCHMARK_CAPTURE(convert, rgbp_zoom_176x144_to_640x480, RGBP, 176, 144, RGBP, 640, 480);

// Keeps each benchmark's time per iteration for the closing ratio.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keyed by name, so a later run of the same benchmark replaces an earlier one.
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  // Either run may be missing, for example when a filter on the command line leaves it out.
  const auto direct = recorder.ns.find("yuyv_to_bgr4_direct");
  const auto via = recorder.ns.find("convert/yuyv_to_bgr4_via_planar");
  // A zero time for the planar path would make the division meaningless. For example, 3.0 ms
  // direct against 2.0 ms via planar prints 1.50.
  if (direct != recorder.ns.end() && via != recorder.ns.end() && via->second > 0) {
    std::printf("yuyv direct/via-planar time ratio: %.2f\n", direct->second / via->second);
  }
  benchmark::Shutdown();
}
