// Writes a first corpus for a media fuzz target. fuzz_convert: frames of
// every layout (bars, small and odd sizes, to the display layouts and an
// encoder's), and JPEG frames. fuzz_decode: a few messages of each codec as
// its encoder makes them, key frame first.
//
//   media_fuzz_seeds fuzz_convert|fuzz_decode DIR
#include <cstdio>
#include <string>

#include "fuzz_input.h"
#include "media_test_util.h"
#include "network.h"
#include "seeds.h"

using namespace lanav::media;

namespace {

void convert_seeds(const auto& write) {
  for (auto [w, h] : {std::pair{16, 8}, std::pair{7, 5}}) {
    const auto bars = [w](int x) { return testing::bar_at(x, w); };
    for (Fourcc layout : testing::fixture_layouts()) {
      const std::vector<std::uint8_t> frame = testing::make_frame(layout, w, h, bars);
      for (auto [out, ow, oh] :
           {std::tuple{fourcc("BGR4"), w, h}, std::tuple{fourcc("RGBP"), w * 2, h + 3},
            std::tuple{fourcc("YU12"), w + 1, h}}) {
        write(fuzzing::unparse({layout, out, w, h, ow, oh, 0, 0, frame}));
      }
    }
    const std::vector<std::uint8_t> jpeg = testing::make_jpeg(w, h, bars);
    for (Fourcc out : {fourcc("BGR4"), fourcc("RGBP"), fourcc("RGBO")}) {
      write(fuzzing::unparse({fourcc("MJPG"), out, w, h, w, h, 0, 0, jpeg}));
    }
  }
}

void decode_seeds(const auto& write) {
  for (codec_t codec : {RAW, H261, H263, JPEG, MPEG}) {
    const auto [w, h] = testing::seed_size(codec);
    const std::vector<std::vector<std::uint8_t>> messages = testing::seed_messages(codec);
    fuzzing::Stream s{codec, w, h, fourcc("RGBP"), 0, {}};
    for (const auto& m : messages) s.messages.emplace_back(m);
    write(fuzzing::unparse_stream(s));
    s.codec.reset();  // told from the bytes
    s.window = fourcc("BGR4");
    write(fuzzing::unparse_stream(s));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string target = argc == 3 ? argv[1] : "";
  if (target != "fuzz_convert" && target != "fuzz_decode") {
    std::fprintf(stderr, "usage: media_fuzz_seeds fuzz_convert|fuzz_decode DIR\n");
    return 2;
  }
  testing::SeedWriter write(argv[2]);
  if (target == "fuzz_convert") {
    convert_seeds(write);
  } else {
    decode_seeds(write);
  }
  return 0;
}
