// The converter: turns a frame of one pixel layout and size into a picture of
// another layout and size. A camera's frames (packed or planar YUV, RGB, JPEG)
// become the X image's pixels; a decoded frame becomes a picture; a shown
// picture becomes an encoder's input. Uncompressed layouts go through
// libswscale, JPEG through libjpeg-turbo; no pixel is converted by our own code.
//
// Layouts are four-character codes as the capture interface names them (first
// character in the lowest byte): the display's 'RGBO' 'RGBP' 'BGR3' 'BGR4'
// ('XR24' is the same memory as 'BGR4'), a camera's 'YUYV' 'UYVY' 'YU12' 'NV12'
// 'MJPG' 'JPEG' and the like. can_read()/can_write() tell which are known.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace lanav::media {

using Fourcc = std::uint32_t;

// The code of a four-character name, e.g. fourcc("YUYV").
constexpr Fourcc fourcc(const char (&name)[5]) {
  return static_cast<Fourcc>(static_cast<unsigned char>(name[0])) |
         static_cast<Fourcc>(static_cast<unsigned char>(name[1])) << 8 |
         static_cast<Fourcc>(static_cast<unsigned char>(name[2])) << 16 |
         static_cast<Fourcc>(static_cast<unsigned char>(name[3])) << 24;
}

// The largest width or height of a frame or picture that the converter takes.
inline constexpr int kMaxSide = 8192;

// A frame to read. Uncompressed layouts are described by their planes (packed
// layouts use plane 0 only); a compressed one ('MJPG', 'JPEG') by its
// bitstream in plane 0 with `size` bytes.
struct Frame {
  Fourcc format = 0;
  int width = 0;
  int height = 0;
  std::array<const std::uint8_t*, 4> plane{};
  std::array<int, 4> pitch{};  // bytes from one row of a plane to the next
  std::size_t size = 0;        // bytes in all planes (the bitstream's length when compressed)

  // A frame laid out in one buffer as a capture buffer holds it: the planes
  // one after the other, the first with rows of `bytesperline` bytes (0: rows
  // packed). Empty when `bytes` is too short for that layout and size, or the
  // layout is unknown.
  static std::optional<Frame> in_buffer(Fourcc format, int width, int height, int bytesperline,
                                        std::span<const std::uint8_t> bytes);
};

// The picture to write: one packed or planar picture in one buffer, the
// planes one after the other, the first with rows of `bytesperline` bytes
// (0: rows packed). An X image's pixel storage is one.
struct Picture {
  Fourcc format = 0;
  int width = 0;
  int height = 0;
  int bytesperline = 0;
  std::span<std::uint8_t> bytes;
};

// Bytes a picture of this layout and size needs with packed rows; 0 when the
// layout is unknown or compressed.
std::size_t picture_size(Fourcc format, int width, int height);

class Converter {
 public:
  Converter();
  ~Converter();
  Converter(Converter&&) noexcept;
  Converter& operator=(Converter&&) noexcept;

  static bool can_read(Fourcc format);
  static bool can_write(Fourcc format);

  // Converts `in` into `out`, scaling when the sizes differ; copies rows when
  // layout and size are the same. A JPEG frame must hold a picture of the
  // frame's width and height; one that is truncated or damaged anywhere
  // (any warning of the decoder) is refused, so a picture that converted is
  // whole. A converter serves one stream at a time, from one thread. What it sets up
  // for a pair of layouts and sizes (scaler, decompressor, a row buffer) is
  // kept for the next frame of the same pair, so a steady stream allocates
  // nothing per frame. Returns false when `in` is short, corrupt or does not
  // decode, or the pair cannot be converted; error() then says why, and `out`
  // may hold a partly written picture. Never reads or writes outside the
  // frame's planes or the picture's bytes.
  bool convert(const Frame& in, const Picture& out);
  const char* error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lanav::media
