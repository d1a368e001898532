// Whether a camera's JPEG frame can be sent as it is: whole in its structure
// and in a form that every receiver takes. A frame that passes goes out
// byte for byte (without what a camera pads after its end); one that is
// whole but unusual is compressed again from its picture; one that is not
// whole is not sent at all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace lanav::media {

// JPEG markers: the byte after 0xFF.
inline constexpr std::uint8_t kJpegSof0 = 0xC0;  // baseline frame header
inline constexpr std::uint8_t kJpegDht = 0xC4;
inline constexpr std::uint8_t kJpegSoi = 0xD8;
inline constexpr std::uint8_t kJpegEoi = 0xD9;
inline constexpr std::uint8_t kJpegSos = 0xDA;
inline constexpr std::uint8_t kJpegDqt = 0xDB;
inline constexpr std::uint8_t kJpegDri = 0xDD;

// Whether marker `m` starts a frame header: C0 to CF but for DHT, JPG and DAC.
constexpr bool is_frame_header(std::uint8_t m) {
  return m >= kJpegSof0 && m <= 0xCF && m != kJpegDht && m != 0xC8 && m != 0xCC;
}

// A Huffman table as a DHT segment stores it.
struct HuffmanTable {
  std::uint8_t class_id = 0;              // class (0 DC, 1 AC) << 4 | number
  std::array<std::uint8_t, 16> counts{};  // codes of each length, 1 to 16 bits
  std::vector<std::uint8_t> values;
};

// The standard Huffman tables, as libjpeg sets them up for a compression, in
// the order DC 0, AC 0, DC 1, AC 1 (0 luminance, 1 chrominance).
const std::array<HuffmanTable, 4>& standard_huffman_tables();

// What a walk over a JPEG's segments found. Whole: a start of image, a
// frame header before the first scan, every segment inside the bytes, each
// scan's data ending in a marker, and an end of image.
struct JpegSegments {
  const char* broken = nullptr;  // when it is not whole: why (static text)
  std::size_t end = 0;           // just past the end of image
  std::uint8_t frame_marker = 0;
  std::span<const std::uint8_t> frame;       // the frame header's body
  std::span<const std::uint8_t> first_scan;  // the first scan header's body
  bool restart_interval = false;             // a DRI segment
  bool huffman_beyond_baseline = false;      // a Huffman table numbered above 1
  bool huffman_nonstandard = false;          // a table 0 or 1 other than the standard one
  bool quant_beyond_two = false;             // a quantization table numbered above 1
  bool quant_cut_short = false;              // a DQT segment shorter than its tables
};

// Walks `jpeg`'s segments and scans; reads nothing outside it.
JpegSegments walk_jpeg(std::span<const std::uint8_t> jpeg);

struct JpegVerdict {
  enum Kind {
    pass,        // send the first `length` bytes as they are
    recompress,  // whole, but `why` it cannot go as it is
    broken,      // not whole (`why`): skip the frame
  };
  Kind kind = broken;
  std::size_t length = 0;
  const char* why = "";  // static text, or the checker's own until its next call
};

class JpegCheck {
 public:
  JpegCheck();
  ~JpegCheck();
  JpegCheck(const JpegCheck&) = delete;
  JpegCheck& operator=(const JpegCheck&) = delete;

  // Checks `jpeg`, a frame that should hold a picture of width x height.
  // Whole: a start of image, a frame header before the first scan, every
  // segment inside the bytes, each scan's data ending in a marker, an end of
  // image after the last (what follows it is dropped), and TurboJPEG reads
  // its header. Passed as it is: 8-bit baseline YCbCr with 4:2:0 or 4:2:2
  // sampling and the standard Huffman tables (a frame without any, as many
  // cameras send, means those). Reads nothing outside `jpeg`.
  JpegVerdict check(std::span<const std::uint8_t> jpeg, int width, int height);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lanav::media
