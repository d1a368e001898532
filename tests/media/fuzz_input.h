// How the media fuzz targets read their input. The converter's: a few bytes
// that choose the frame's and the picture's layouts and sizes, then the
// frame's bytes. The decoder's: a few bytes that choose the codec (or none,
// to tell it from the bytes), the size the message headers say and the
// window's layout, then a run of messages, each after its 2-byte length.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs.h"
#include "convert.h"

namespace lanav::media::fuzzing {

inline constexpr std::array kLayouts{fourcc("RGBO"), fourcc("RGBP"), fourcc("BGR3"), fourcc("BGR4"),
                                     fourcc("XR24"), fourcc("RGB3"), fourcc("XB24"), fourcc("GREY"),
                                     fourcc("YUYV"), fourcc("UYVY"), fourcc("YVYU"), fourcc("422P"),
                                     fourcc("YU12"), fourcc("YV12"), fourcc("NV12"), fourcc("NV21"),
                                     fourcc("MJPG"), fourcc("JPEG"), fourcc("ABCD")};

inline constexpr std::size_t kHeader = 8;
inline constexpr int kMaxSide = 200;  // keeps each run short

struct Input {
  Fourcc in = 0;
  Fourcc out = 0;
  int in_width = 0, in_height = 0;
  int out_width = 0, out_height = 0;
  int padding = 0;  // bytes added to each frame row (0: rows packed)
  std::uint8_t flags = 0;
  std::span<const std::uint8_t> bytes;
};

// Each size is one byte modulo kMaxSide, plus one: always valid, so the
// fuzzer spends its time on the pixels rather than on refused sizes.
inline std::optional<Input> parse(std::span<const std::uint8_t> data) {
  if (data.size() < kHeader) return {};
  auto side = [&](std::size_t at) { return 1 + data[at] % kMaxSide; };
  Input in;
  in.in = kLayouts[data[0] % kLayouts.size()];
  in.out = kLayouts[data[1] % kLayouts.size()];
  in.in_width = side(2);
  in.in_height = side(3);
  in.out_width = side(4);
  in.out_height = side(5);
  in.padding = data[6] % 32;
  in.flags = data[7];
  in.bytes = data.subspan(kHeader);
  return in;
}

inline std::vector<std::uint8_t> unparse(const Input& in) {
  auto index = [](Fourcc f) {
    for (std::size_t i = 0; i < kLayouts.size(); ++i)
      if (kLayouts[i] == f) return static_cast<std::uint8_t>(i);
    return std::uint8_t{0};
  };
  std::vector<std::uint8_t> out(kHeader + in.bytes.size());
  out[0] = index(in.in);
  out[1] = index(in.out);
  out[2] = static_cast<std::uint8_t>(in.in_width - 1);
  out[3] = static_cast<std::uint8_t>(in.in_height - 1);
  out[4] = static_cast<std::uint8_t>(in.out_width - 1);
  out[5] = static_cast<std::uint8_t>(in.out_height - 1);
  out[6] = static_cast<std::uint8_t>(in.padding);
  out[7] = in.flags;
  std::copy(in.bytes.begin(), in.bytes.end(), out.begin() + kHeader);
  return out;
}

// ---- the decoder's input -------------------------------------------------

inline constexpr std::array kWindowLayouts{fourcc("BGR4"), fourcc("RGBP"), fourcc("RGBO"),
                                           fourcc("BGR3")};
inline constexpr std::size_t kStreamHeader = 7;

struct Stream {
  std::optional<codec_t> codec;  // none: told from each message
  int width = 0, height = 0;     // as the message headers say (any 16-bit value)
  Fourcc window = 0;
  std::uint8_t lost = 0;  // bit i: a frame goes missing before message i
  std::vector<std::span<const std::uint8_t>> messages;
};

inline std::optional<Stream> parse_stream(std::span<const std::uint8_t> data) {
  if (data.size() < kStreamHeader) return {};
  Stream s;
  if (data[0] % 6 != 0) s.codec = static_cast<codec_t>(data[0] % 6 - 1);
  s.width = data[1] | data[2] << 8;
  s.height = data[3] | data[4] << 8;
  s.window = kWindowLayouts[data[5] % kWindowLayouts.size()];
  s.lost = data[6];
  data = data.subspan(kStreamHeader);
  while (data.size() >= 2 && s.messages.size() < 16) {
    const std::size_t n = std::min<std::size_t>(data[0] | data[1] << 8, data.size() - 2);
    s.messages.push_back(data.subspan(2, n));
    data = data.subspan(2 + n);
  }
  return s;
}

inline std::vector<std::uint8_t> unparse_stream(const Stream& s) {
  std::vector<std::uint8_t> out(kStreamHeader);
  out[0] = static_cast<std::uint8_t>(s.codec ? *s.codec + 1 : 0);
  out[1] = static_cast<std::uint8_t>(s.width);
  out[2] = static_cast<std::uint8_t>(s.width >> 8);
  out[3] = static_cast<std::uint8_t>(s.height);
  out[4] = static_cast<std::uint8_t>(s.height >> 8);
  out[5] = 0;
  for (std::size_t i = 0; i < kWindowLayouts.size(); ++i)
    if (kWindowLayouts[i] == s.window) out[5] = static_cast<std::uint8_t>(i);
  out[6] = s.lost;
  for (std::span<const std::uint8_t> m : s.messages) {
    out.push_back(static_cast<std::uint8_t>(m.size()));
    out.push_back(static_cast<std::uint8_t>(m.size() >> 8));
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

}  // namespace lanav::media::fuzzing
