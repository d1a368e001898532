/*
 * Checks whether a JPEG file can go into RTP, and builds the JPEG header a receiver puts back in
 * front of the received scan data. The header uses the standard Huffman tables and either the
 * quantization tables that came with the frame or ones derived from Q. jpeg_fits_rtp accepts only
 * pictures that write_jpeg_header can rebuild: baseline, 3 components, 4:2:0 or 4:2:2 sampling,
 * one interleaved scan, and the standard tables. The sampling it reports as type 0 or 1 is the
 * same `type` that write_jpeg_header turns back into sampling factors.
 */
#include "jpeg.h"

#include "jpeg_check.h"

#include <algorithm>

namespace lanav::rtp::payload {
namespace {

using media::HuffmanTable;
using media::kJpegDht;
using media::kJpegDqt;
using media::kJpegDri;
using media::kJpegSof0;
using media::kJpegSoi;
using media::kJpegSos;

// The base quantization tables in natural (row by row) order.
constexpr std::array<std::uint8_t, 64> kLumaBase{
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<std::uint8_t, 64> kChromaBase{
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// The natural position of each zig-zag position.
constexpr std::array<std::uint8_t, 64> kZigzag{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A writer that stops at the end of its span; the caller sizes it.
struct Writer {
  // Bytes past the end of `out` are counted in `at` but not stored, so `at` gives the size a whole
  // header would need.
  std::span<std::uint8_t> out;
  std::size_t at = 0;
  void byte(unsigned v) {
    if (at < out.size()) out[at] = static_cast<std::uint8_t>(v);
    ++at;
  }
  void word(unsigned v) {
    byte(v >> 8);
    byte(v & 0xff);
  }
  void bytes(std::span<const std::uint8_t> b) {
    for (const std::uint8_t v : b) byte(v);
  }
};

JpegFit no(std::string why) {
  return {false, std::move(why)};
}

}  // namespace

JpegFit jpeg_fits_rtp(std::span<const std::uint8_t> jpeg) {
  const media::JpegSegments found = media::walk_jpeg(jpeg);
  if (found.broken != nullptr) return no(std::string("not a whole JPEG: ") + found.broken);
  if (found.end != jpeg.size()) return no("no EOI at its end");
  if (found.frame_marker != kJpegSof0) {
    return no("not baseline (progressive, extended or lossless coding)");
  }
  const std::span<const std::uint8_t> body = found.frame;
  // Frame header layout: body[0] is precision, [1..2] height, [3..4] width, [5] component count,
  // then 3 bytes per component (id, sampling, table).
  if (body[0] != 8) return no("not an 8-bit baseline frame");
  if (body[5] != 3 || body.size() < 6 + 3 * 3) {
    return no("not a 3-component colour picture (grey or CMYK)");
  }
  const int height = (body[1] << 8) | body[2];
  const int width = (body[3] << 8) | body[4];
  // The RTP header carries width and height in 8-pixel blocks in one byte each, so 255 * 8 = 2040
  // is the largest size.
  if (width < 1 || height < 1 || width > 2040 || height > 2040) {
    return no("larger than 2040x2040 pixels");
  }
  const std::uint8_t luma = body[7];
  if ((luma != 0x21 && luma != 0x22) || body[10] != 0x11 || body[13] != 0x11) {
    return no("sampling other than 4:2:0 or 4:2:2");
  }
  if (body[8] != 0 || body[11] != 1 || body[14] != 1) {
    return no("quantization tables other than 0 for luminance and 1 for both chrominances");
  }
  if (found.huffman_beyond_baseline) return no("a Huffman table other than the four baseline ones");
  if (found.huffman_nonstandard) {
    return no("Huffman tables other than the standard ones (optimized coding)");
  }
  if (found.quant_beyond_two) return no("more than two quantization tables");
  if (found.quant_cut_short) return no("a truncated quantization table");
  if (found.restart_interval) return no("restart markers");
  const std::span<const std::uint8_t> scan = found.first_scan;
  // 10 bytes: the count, 2 bytes per component (id and DC/AC table pair), then spectral start, end
  // and approximation.
  if (scan.size() != 1 + 3 * 2 + 3 || scan[0] != 3 || scan[2] != 0x00 || scan[4] != 0x11 ||
      scan[6] != 0x11) {
    return no("a scan other than one interleaved scan of all three components");
  }
  // 0x21 (two horizontal luma samples per chroma sample) is reported as type 0; write_jpeg_header
  // maps type 0 back to 0x21.
  return {true, {}, width, height, luma == 0x21 ? 0 : 1};
}

std::array<std::array<std::uint8_t, 64>, 2> jpeg_quant_tables(int q) {
  const int factor = std::clamp(q, 1, 99);
  // At Q=50 the scale is 100 and each entry equals its base. At Q=75 the scale is 50, so a base of
  // 16 becomes (800+50)/100 = 8. At Q=10 the scale is 500, so a base of 99 gives 495, clamped to
  // 255. Q values outside 1..99 are clamped first.
  const int scale = factor < 50 ? 5000 / factor : 200 - factor * 2;
  std::array<std::array<std::uint8_t, 64>, 2> tables{};
  for (std::size_t i = 0; i < 64; ++i) {
    // The output is in zig-zag order, as DQT segments store it, so each entry is read from its
    // natural position.
    tables[0][i] =
        static_cast<std::uint8_t>(std::clamp((kLumaBase[kZigzag[i]] * scale + 50) / 100, 1, 255));
    tables[1][i] =
        static_cast<std::uint8_t>(std::clamp((kChromaBase[kZigzag[i]] * scale + 50) / 100, 1, 255));
  }
  return tables;
}

std::size_t write_jpeg_header(std::span<std::uint8_t> out, int type, int width, int height,
                              std::span<const std::uint8_t> tables, int precision,
                              int restart_interval) {
  Writer w{out};
  w.byte(0xff);
  w.byte(kJpegSoi);
  // One DQT segment per table, as many as `tables` holds (at most two).
  std::size_t at = 0;
  for (unsigned id = 0; id < 2; ++id) {
    const bool wide = (precision >> id & 1) != 0;
    const std::size_t size = wide ? 128 : 64;
    // Stops when fewer bytes remain than this table needs. So 64 bytes give one table, and 128
    // give two 8-bit tables or one 16-bit table, depending on `precision`.
    if (tables.size() - at < size) break;
    w.byte(0xff);
    w.byte(kJpegDqt);
    w.word(static_cast<unsigned>(3 + size));
    w.byte((wide ? 0x10 : 0x00) | id);
    w.bytes(tables.subspan(at, size));
    at += size;
  }
  if (restart_interval != 0) {
    w.byte(0xff);
    w.byte(kJpegDri);
    w.word(4);
    w.word(static_cast<unsigned>(restart_interval));
  }
  // Chrominance uses table 1 when there is one, else table 0 too.
  const unsigned chroma_table = at > (precision & 1 ? 128u : 64u) ? 1 : 0;
  w.byte(0xff);
  w.byte(kJpegSof0);
  // 17 = 2 length bytes + precision + height + width + count + 3 components * 3 bytes.
  w.word(17);
  w.byte(8);
  w.word(static_cast<unsigned>(height));
  w.word(static_cast<unsigned>(width));
  w.byte(3);
  w.byte(1);
  w.byte(type == 0 ? 0x21 : 0x22);
  w.byte(0);
  w.byte(2);
  w.byte(0x11);
  w.byte(chroma_table);
  w.byte(3);
  w.byte(0x11);
  w.byte(chroma_table);
  for (const HuffmanTable& h : media::standard_huffman_tables()) {
    w.byte(0xff);
    w.byte(kJpegDht);
    // The length counts itself (2), the class/id byte, the 16 code-length counts and the values.
    w.word(static_cast<unsigned>(2 + 1 + 16 + h.values.size()));
    w.byte(h.class_id);
    w.bytes(h.counts);
    w.bytes(h.values);
  }
  w.byte(0xff);
  w.byte(kJpegSos);
  w.word(12);
  w.byte(3);
  w.byte(1);
  w.byte(0x00);
  w.byte(2);
  w.byte(0x11);
  w.byte(3);
  w.byte(0x11);
  w.byte(0);
  w.byte(63);
  // Spectral selection 0..63 with approximation 0, as a baseline scan requires.
  w.byte(0);
  // The bytes actually written. If `out` was too small, the header is cut short, not larger than
  // `out`.
  return std::min(w.at, out.size());
}

}  // namespace lanav::rtp::payload
