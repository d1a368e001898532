// What the seeders of the fuzz targets share: files for a corpus, and a few
// messages of each codec as its encoder makes them.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "codecs.h"
#include "media_test_util.h"
#include "network.h"

namespace lanav::media::testing {

// Writes each input it is given into a file of its own in `dir`.
class SeedWriter {
 public:
  explicit SeedWriter(std::string dir) : dir_(std::move(dir)) {}
  void operator()(const std::vector<std::uint8_t>& bytes) const {
    std::ofstream(dir_ + "/seed-" + std::to_string(n_++), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  }

 private:
  std::string dir_;
  mutable int n_ = 0;
};

// The size a codec's seeds are made at: one H.261 and H.263 take, small
// otherwise.
inline Size seed_size(codec_t codec) {
  return codec == H261 || codec == H263 ? Size{176, 144} : Size{40, 30};
}

// Three messages of `codec` for moving scene pictures, key frame first.
inline std::vector<std::vector<std::uint8_t>> seed_messages(codec_t codec) {
  const Size s = seed_size(codec);
  Encoder encoder(codec);
  std::vector<std::vector<std::uint8_t>> messages;
  for (int t = 0; t < 3; ++t) {
    std::vector<std::uint8_t> shown = scene(s.width, s.height, t);
    std::vector<std::uint8_t> message(kMaxMessage);
    const auto e = encoder.encode(Picture{fourcc("BGR4"), s.width, s.height, 0, shown}, message);
    if (!e) continue;
    message.resize(e->size);
    messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace lanav::media::testing
