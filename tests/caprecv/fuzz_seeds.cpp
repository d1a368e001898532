// Writes a first corpus for caprecv's fuzz target: a few frames of each codec
// as capsend sends them, told from their bytes and named, a stream with a
// second sender between the first one's datagrams, and one with a datagram
// lost.
//
//   caprecv_fuzz_seeds NAME DIR
#include <cstdio>
#include <string>

#include "fuzz_input.h"
#include "media/codecs.h"
#include "media_test_util.h"
#include "seeds.h"

using namespace lanav::media;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: caprecv_fuzz_seeds NAME DIR\n");
    return 2;
  }
  testing::SeedWriter write(argv[2]);
  for (codec_t codec : {RAW, H261, H263, JPEG, MPEG}) {
    const auto [w, h] = testing::seed_size(codec);
    const std::vector<std::vector<std::uint8_t>> messages = testing::seed_messages(codec);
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
