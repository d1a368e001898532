// Writes a first corpus for a media fuzz target. fuzz_convert: frames of
// every layout (bars, small and odd sizes, to the display layouts and an
// encoder's), and JPEG frames. fuzz_decode: a few messages of each codec as
// its encoder makes them, key frame first.
//
//   media_fuzz_seeds fuzz_convert|fuzz_decode DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz_input.h"
#include "media_test_util.h"
#include "network.h"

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
    const int w = codec == H261 || codec == H263 ? 176 : 40;
    const int h = codec == H261 || codec == H263 ? 144 : 30;
    Encoder encoder(codec);
    std::vector<std::vector<std::uint8_t>> messages;
    for (int t = 0; t < 3; ++t) {
      std::vector<std::uint8_t> shown = testing::scene(w, h, t);
      std::vector<std::uint8_t> message(kMaxMessage);
      const auto e = encoder.encode(Picture{fourcc("BGR4"), w, h, 0, shown}, message);
      if (!e) continue;
      message.resize(e->size);
      messages.push_back(std::move(message));
    }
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
  int n = 0;
  const auto write = [&](const std::vector<std::uint8_t>& bytes) {
    std::ofstream(std::string(argv[2]) + "/seed-" + std::to_string(n++), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  };
  if (target == "fuzz_convert") {
    convert_seeds(write);
  } else {
    decode_seeds(write);
  }
  return 0;
}
