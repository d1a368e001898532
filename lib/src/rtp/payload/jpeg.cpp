#include "jpeg.h"

#include "jpeg_check.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace lanav::rtp::payload {
namespace {

using media::HuffmanTable;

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

constexpr std::uint8_t kSOF0 = 0xc0;
constexpr std::uint8_t kDHT = 0xc4;
constexpr std::uint8_t kSOI = 0xd8;
constexpr std::uint8_t kEOI = 0xd9;
constexpr std::uint8_t kSOS = 0xda;
constexpr std::uint8_t kDQT = 0xdb;
constexpr std::uint8_t kDRI = 0xdd;

// A writer that stops at the end of its span; the caller sizes it.
struct Writer {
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

// Whether a DHT segment's tables are all standard ones.
std::optional<std::string> nonstandard_huffman(std::span<const std::uint8_t> segment) {
  std::size_t at = 0;
  while (at < segment.size()) {
    const std::uint8_t id = segment[at];
    const auto& tables = media::standard_huffman_tables();
    const auto standard =
        std::ranges::find_if(tables, [id](const HuffmanTable& h) { return h.class_id == id; });
    if (standard == tables.end()) return "a Huffman table other than the four baseline ones";
    if (segment.size() - at < 17) return "a truncated Huffman table";
    std::size_t count = 0;
    for (int i = 0; i < 16; ++i) count += segment[at + 1 + i];
    if (segment.size() - at - 17 < count) return "a truncated Huffman table";
    if (!std::equal(standard->counts.begin(), standard->counts.end(), segment.begin() + at + 1) ||
        !std::ranges::equal(standard->values, segment.subspan(at + 17, count))) {
      return "Huffman tables other than the standard ones (optimized coding)";
    }
    at += 17 + count;
  }
  return std::nullopt;
}

}  // namespace

JpegFit jpeg_fits_rtp(std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != kSOI) return no("not a JPEG (no SOI)");
  std::size_t at = 2;
  JpegFit fit;
  bool frame = false;
  while (true) {
    while (at < jpeg.size() && jpeg[at] == 0xff) ++at;  // fill bytes
    if (at + 3 > jpeg.size() || jpeg[at - 1] != 0xff) return no("a truncated or damaged header");
    const std::uint8_t marker = jpeg[at];
    const std::size_t length = (jpeg[at + 1] << 8) | jpeg[at + 2];
    if (length < 2 || jpeg.size() - at - 1 < length) return no("a truncated header segment");
    const std::span<const std::uint8_t> body = jpeg.subspan(at + 3, length - 2);
    at += 1 + length;
    if (marker == kSOF0) {
      if (body.size() < 6 || body[0] != 8) return no("not an 8-bit baseline frame");
      if (body[5] != 3 || body.size() < 6 + 3 * 3) {
        return no("not a 3-component colour picture (grey or CMYK)");
      }
      const int height = (body[1] << 8) | body[2];
      const int width = (body[3] << 8) | body[4];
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
      fit = {true, {}, width, height, luma == 0x21 ? 0 : 1};
      frame = true;
    } else if (media::is_frame_header(marker)) {
      return no("not baseline (progressive, extended or lossless coding)");
    } else if (marker == kDHT) {
      if (auto why = nonstandard_huffman(body)) return no(*why);
    } else if (marker == kDQT) {
      for (std::size_t t = 0; t < body.size();) {
        if ((body[t] & 0x0f) > 1) return no("more than two quantization tables");
        t += 1 + ((body[t] >> 4) != 0 ? 128 : 64);
        if (t > body.size()) return no("a truncated quantization table");
      }
    } else if (marker == kDRI) {
      return no("restart markers");
    } else if (marker == kSOS) {
      if (!frame) return no("no baseline frame header before the scan");
      if (body.size() != 1 + 3 * 2 + 3 || body[0] != 3 || body[2] != 0x00 || body[4] != 0x11 ||
          body[6] != 0x11) {
        return no("a scan other than one interleaved scan of all three components");
      }
      break;
    } else if (marker == kEOI || marker == kSOI) {
      return no("a damaged header");
    }
  }
  if (jpeg[jpeg.size() - 2] != 0xff || jpeg.back() != kEOI) return no("no EOI at its end");
  return fit;
}

std::array<std::array<std::uint8_t, 64>, 2> jpeg_quant_tables(int q) {
  const int factor = std::clamp(q, 1, 99);
  const int scale = factor < 50 ? 5000 / factor : 200 - factor * 2;
  std::array<std::array<std::uint8_t, 64>, 2> tables{};
  for (std::size_t i = 0; i < 64; ++i) {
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
  w.byte(kSOI);
  // One DQT segment per table, as many as `tables` holds (at most two).
  std::size_t at = 0;
  for (unsigned id = 0; id < 2; ++id) {
    const bool wide = (precision >> id & 1) != 0;
    const std::size_t size = wide ? 128 : 64;
    if (tables.size() - at < size) break;
    w.byte(0xff);
    w.byte(kDQT);
    w.word(static_cast<unsigned>(3 + size));
    w.byte((wide ? 0x10 : 0x00) | id);
    w.bytes(tables.subspan(at, size));
    at += size;
  }
  if (restart_interval != 0) {
    w.byte(0xff);
    w.byte(kDRI);
    w.word(4);
    w.word(static_cast<unsigned>(restart_interval));
  }
  // Chrominance uses table 1 when there is one, else table 0 too.
  const unsigned chroma_table = at > (precision & 1 ? 128u : 64u) ? 1 : 0;
  w.byte(0xff);
  w.byte(kSOF0);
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
    w.byte(kDHT);
    w.word(static_cast<unsigned>(2 + 1 + 16 + h.values.size()));
    w.byte(h.class_id);
    w.bytes(h.counts);
    w.bytes(h.values);
  }
  w.byte(0xff);
  w.byte(kSOS);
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
  w.byte(0);
  return std::min(w.at, out.size());
}

}  // namespace lanav::rtp::payload
