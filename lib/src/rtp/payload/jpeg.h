// What a JPEG must be to travel over RTP, and how a receiver rebuilds one.
//
// The RTP JPEG format sends no JPEG headers: only the scan's bytes, the
// picture's size in 8-pixel blocks, its sampling as a type (0: 4:2:2, 1:
// 4:2:0; 64 and 65 the same with restart markers), and its quantization
// tables either in the packets or as a quality Q from which the receiver
// computes them. The receiver assumes baseline JPEG with the standard
// Huffman tables, luminance on table 0 and both chrominances on table 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace lanav::rtp::payload {

struct JpegFit {
  bool fits = false;
  std::string why;  // when it does not fit: what differs
  int width = 0;    // when it fits: its size and RTP JPEG type (0: 4:2:2, 1: 4:2:0)
  int height = 0;
  int type = 0;
};

// Whether the RTP JPEG format carries `jpeg` as it is. TurboJPEG's colour
// pictures at 4:2:0 or 4:2:2 up to 2040x2040 fit; grey, 4:4:4, progressive,
// 12-bit or optimized Huffman tables do not, and a sender compresses again.
// Nor do restart markers: libavformat's muxer sends such a JPEG as type 0 or
// 1 without the restart interval, which receivers then decode wrongly.
JpegFit jpeg_fits_rtp(std::span<const std::uint8_t> jpeg);

// The two quantization tables (luminance, chrominance), in the order a
// JPEG's DQT stores them, that quality `q` (1..99) means in the RTP JPEG
// format; the same as libjpeg's at that quality.
std::array<std::array<std::uint8_t, 64>, 2> jpeg_quant_tables(int q);

// Writes the headers of a baseline JPEG (SOI, DQT, DRI when `restart_interval`
// is non-zero, SOF0, the standard DHT, SOS) into `out`, which must hold
// kJpegHeaderMax bytes; returns how many. `tables` holds one or two 64-value
// tables, 8-bit (64 bytes each) or 16-bit (128 bytes each) by `precision`'s
// bits (bit i: table i is 16-bit). `type` 0 is 4:2:2, 1 is 4:2:0.
inline constexpr std::size_t kJpegHeaderMax = 1024;
std::size_t write_jpeg_header(std::span<std::uint8_t> out, int type, int width, int height,
                              std::span<const std::uint8_t> tables, int precision,
                              int restart_interval);

}  // namespace lanav::rtp::payload
