// What encoder and decoder share: codec names, the sizes each codec takes,
// the RAW layout rule and the codec probe.
#include <algorithm>
#include <array>
#include <cmath>

#include "codecs.h"

namespace lanav::media {
namespace {

constexpr std::array kH261Sizes{Size{176, 144}, Size{352, 288}};
constexpr std::array kH263Sizes{Size{128, 96}, Size{176, 144}, Size{352, 288}, Size{704, 576}};

// The size within max_width x max_height with the picture's aspect, when
// the picture is larger.
Size fit(int width, int height, int max_width, int max_height) {
  if (width <= max_width && height <= max_height) return {width, height};
  const long w = width, h = height;
  if (w * max_height >= h * max_width) {  // the width limits
    return {max_width, static_cast<int>(std::max(1L, h * max_width / w))};
  }
  return {static_cast<int>(std::max(1L, w * max_height / h)), max_height};
}

// Of `sizes`, the one whose area is nearest the picture's (by ratio).
template <std::size_t N>
Size nearest(const std::array<Size, N>& sizes, int width, int height) {
  const double area = static_cast<double>(width) * height;
  return *std::min_element(sizes.begin(), sizes.end(), [area](const Size& a, const Size& b) {
    return std::abs(std::log(area / (a.width * a.height))) <
           std::abs(std::log(area / (b.width * b.height)));
  });
}

}  // namespace

const char* codec_name(codec_t codec) {
  switch (codec) {
    case RAW:
      return "RAW";
    case H261:
      return "H261";
    case H263:
      return "H263";
    case JPEG:
      return "JPEG";
    case MPEG:
      return "MPEG";
  }
  return "unknown";
}

Size coded_size(codec_t codec, int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return {};
  switch (codec) {
    case RAW:
    case JPEG:
      return {width, height};
    case H261:
      return nearest(kH261Sizes, width, height);
    case H263: {
      const Size size{width, height};
      if (std::find(kH263Sizes.begin(), kH263Sizes.end(), size) != kH263Sizes.end()) return size;
      // H.263+: multiples of 4 up to 2048x1152.
      const Size f = fit(width, height, 2048, 1152);
      return {std::max(4, (f.width + 2) / 4 * 4), std::max(4, (f.height + 2) / 4 * 4)};
    }
    case MPEG:
      return fit(width, height, 4095, 4095);
  }
  return {};
}

Fourcc raw_layout(std::size_t size, int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return 0;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (size == 2 * pixels) return fourcc("RGBP");
  if (size == 3 * pixels) return fourcc("BGR3");
  if (size == 4 * pixels) return fourcc("BGR4");
  return 0;
}

std::optional<codec_t> probe_codec(std::span<const std::uint8_t> m, int width, int height) {
  if (m.size() >= 3 && m[0] == 0xFF && m[1] == 0xD8 && m[2] == 0xFF) return JPEG;
  // MPEG-1: a sequence header, a group of pictures or a picture.
  if (m.size() >= 4 && m[0] == 0 && m[1] == 0 && m[2] == 1 &&
      (m[3] == 0xB3 || m[3] == 0xB8 || m[3] == 0x00)) {
    return MPEG;
  }
  // H.263 (and H.263+): 22-bit picture start code 0000 0000 0000 0000 1000 00.
  if (m.size() >= 3 && m[0] == 0 && m[1] == 0 && (m[2] & 0xFC) == 0x80) return H263;
  // H.261: 20-bit picture start code 0000 0000 0000 0001 0000.
  if (m.size() >= 3 && m[0] == 0 && m[1] == 1 && (m[2] & 0xF0) == 0) return H261;
  if (raw_layout(m.size(), width, height) != 0) return RAW;
  return {};
}

}  // namespace lanav::media
