// How the media fuzz targets read their input: a few bytes that choose the
// frame's and the picture's layouts and sizes, then the frame's bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

}  // namespace lanav::media::fuzzing
