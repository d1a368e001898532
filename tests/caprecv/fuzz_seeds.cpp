// Writes a first corpus for caprecv's fuzz target: a few frames of each codec
// as capsend sends them, told from their bytes and named, a stream with a
// second sender between the first one's datagrams, and one with a datagram
// lost.
//
//   caprecv_fuzz_seeds NAME DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz_input.h"
#include "media/codecs.h"
#include "media_test_util.h"

using namespace lanav::media;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: caprecv_fuzz_seeds NAME DIR\n");
    return 2;
  }
  int n = 0;
  const auto write = [&](const std::vector<std::uint8_t>& bytes) {
    std::ofstream(std::string(argv[2]) + "/seed-" + std::to_string(n++), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  };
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
    for (int variant = 0; variant < 4; ++variant) {
      // The codec named, or told from the bytes; the window's layouts and
      // Zoom sizes in turn.
      std::vector<std::uint8_t> in{static_cast<std::uint8_t>(variant == 0 ? 0 : codec + 1),
                                   static_cast<std::uint8_t>(variant),
                                   static_cast<std::uint8_t>(variant)};
      for (std::size_t f = 0; f < messages.size(); ++f) {
        if (variant == 3 && f == 1) continue;  // a frame lost
        const auto frame = static_cast<std::uint32_t>(f);
        rxfuzz::append_message(in, 0, 0x10000001, frame, w, h, messages[f]);
        if (variant == 2)  // another sender between
          rxfuzz::append_message(in, 1, 0x10000002, frame, w, h, messages[f]);
      }
      write(in);
    }
  }
  return 0;
}
