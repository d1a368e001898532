// Writes a first corpus for the media fuzz targets: frames of every layout
// that convert (bars, small and odd sizes, to the display layouts and an
// encoder's), and JPEG frames.
//
//   media_fuzz_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz_input.h"
#include "media_test_util.h"

using namespace lanav::media;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: media_fuzz_seeds DIR\n");
    return 2;
  }
  int n = 0;
  auto write = [&](const fuzzing::Input& in) {
    const std::vector<std::uint8_t> bytes = fuzzing::unparse(in);
    std::ofstream(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  };
  for (auto [w, h] : {std::pair{16, 8}, std::pair{7, 5}}) {
    const auto bars = [w](int x) { return testing::bar_at(x, w); };
    for (Fourcc layout : testing::fixture_layouts()) {
      const std::vector<std::uint8_t> frame = testing::make_frame(layout, w, h, bars);
      for (auto [out, ow, oh] :
           {std::tuple{fourcc("BGR4"), w, h}, std::tuple{fourcc("RGBP"), w * 2, h + 3},
            std::tuple{fourcc("YU12"), w + 1, h}}) {
        write({layout, out, w, h, ow, oh, 0, 0, frame});
      }
    }
    const std::vector<std::uint8_t> jpeg = testing::make_jpeg(w, h, bars);
    for (Fourcc out : {fourcc("BGR4"), fourcc("RGBP"), fourcc("RGBO")}) {
      write({fourcc("MJPG"), out, w, h, w, h, 0, 0, jpeg});
    }
  }
  return 0;
}
