// Decodes a JPEG bitstream straight into rows of pixels with the libjpeg API:
// libjpeg-turbo writes 32-bit BGRX, 24-bit BGR or RGB, RGB565 (without the
// ordered dither that its default dither mode turns on) and grey. Any
// warning (truncated data, a corrupt segment, a resync) counts as a failure,
// so a picture it delivers is whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace lanav::media {

enum class JpegPixels { bgrx, bgr, rgb, rgb565, grey };

class JpegReader {
 public:
  JpegReader();
  ~JpegReader();
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  // Decodes `jpeg`, whose picture must be `width` x `height`, into `rows`:
  // the first row at rows.data(), the next `pitch` bytes further. `rows` must
  // hold pitch * (height - 1) plus one row of `pixels`.
  bool decode(std::span<const std::uint8_t> jpeg, int width, int height, JpegPixels pixels,
              std::span<std::uint8_t> rows, int pitch);

  // Reads the picture's size from the headers of `jpeg` (up to its first
  // scan); false when they are not a JPEG picture's (error() says why).
  bool read_size(std::span<const std::uint8_t> jpeg, int& width, int& height);

  // Bytes per pixel of a layout.
  static int bytes_per_pixel(JpegPixels pixels);

  const char* error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lanav::media
