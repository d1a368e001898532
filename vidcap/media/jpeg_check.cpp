/*
 * Decides whether a camera's JPEG frame can go out unchanged, must be compressed again, or must be
 * dropped. walk_jpeg steps over the markers, checks that each segment fits inside the bytes, and
 * records the frame header, the first scan header and what the Huffman and quantization segments
 * hold. Each DHT table numbered 0 or 1 is compared against the standard tables, which are built
 * once from libjpeg's defaults. check then lets TurboJPEG read the header of the bytes up to the
 * end of image and compares the picture's size. Only then does it name the first unusual property
 * it finds.
 */
#include "jpeg_check.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <jpeglib.h>

namespace lanav::media {
namespace {

// Like the restart markers, this marker has no length field, so the walk steps over it alone.
constexpr std::uint8_t kTem = 0x01;

bool restart(std::uint8_t m) {
  return m >= 0xD0 && m <= 0xD7;
}

HuffmanTable table_of(std::uint8_t class_id, const JHUFF_TBL& t) {
  HuffmanTable h;
  h.class_id = class_id;
  int n = 0;
  // libjpeg's bits[] is indexed 1 to 16 with bits[0] unused, so counts[i] takes bits[i + 1]. n
  // totals the codes, which is the number of huffval entries to copy.
  for (std::size_t i = 0; i < h.counts.size(); ++i) n += h.counts[i] = t.bits[i + 1];
  h.values.assign(t.huffval, t.huffval + n);
  return h;
}

// Notes which tables a DHT segment defines that are not the standard ones;
// false when the segment is malformed.
bool read_dht(std::span<const std::uint8_t> seg, JpegSegments& out) {
  const std::array<HuffmanTable, 4>& std_tables = standard_huffman_tables();
  while (!seg.empty()) {
    // Each table needs at least its class/number byte and 16 count bytes before its values.
    if (seg.size() < 17) return false;
    const int cls = seg[0] >> 4;
    const int id = seg[0] & 0x0F;
    if (cls > 1) return false;
    std::size_t n = 0;
    for (int i = 1; i <= 16; ++i) n += seg[i];
    if (seg.size() < 17 + n) return false;
    if (id > 1) {
      out.huffman_beyond_baseline = true;
    } else {
      // The index follows the order DC 0, AC 0, DC 1, AC 1. For example, AC table 1 (cls 1, id 1)
      // compares against entry 3.
      const HuffmanTable& want = std_tables[2 * id + cls];
      const bool standard = std::equal(want.counts.begin(), want.counts.end(), seg.begin() + 1) &&
                            want.values.size() == n &&
                            std::equal(want.values.begin(), want.values.end(), seg.begin() + 17);
      if (!standard) out.huffman_nonstandard = true;
    }
    // One DHT segment may hold several tables back to back.
    seg = seg.subspan(17 + n);
  }
  return true;
}

// Notes the tables a DQT segment defines beyond two, or that it is cut short.
void read_dqt(std::span<const std::uint8_t> seg, JpegSegments& out) {
  for (std::size_t t = 0; t < seg.size();) {
    if ((seg[t] & 0x0F) > 1) out.quant_beyond_two = true;
    // A nonzero precision nibble means 16-bit entries: 1 + 128 bytes instead of 1 + 64. The loop
    // stops once t reaches the end, and it flags only when t overshoots it.
    t += 1 + ((seg[t] >> 4) != 0 ? 128 : 64);
    if (t > seg.size()) out.quant_cut_short = true;
  }
}

JpegVerdict broken(const char* why) {
  return {JpegVerdict::broken, 0, why};
}

}  // namespace

const std::array<HuffmanTable, 4>& standard_huffman_tables() {
  // The lambda runs once, on the first call; C++ makes that initialization thread-safe.
  static const std::array<HuffmanTable, 4> tables = [] {
    std::array<HuffmanTable, 4> t;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    cinfo.in_color_space = JCS_YCbCr;
    cinfo.input_components = 3;
    // For YCbCr input, jpeg_set_defaults installs the standard DC and AC tables 0 and 1 that are
    // copied below.
    jpeg_set_defaults(&cinfo);
    for (int id = 0; id < 2; ++id) {
      t[2 * id] = table_of(static_cast<std::uint8_t>(id), *cinfo.dc_huff_tbl_ptrs[id]);
      t[2 * id + 1] = table_of(static_cast<std::uint8_t>(0x10 | id), *cinfo.ac_huff_tbl_ptrs[id]);
    }
    jpeg_destroy_compress(&cinfo);
    return t;
  }();
  return tables;
}

struct JpegCheck::State {
  tjhandle tj = nullptr;
  // Holds the text of the latest header or size failure; the verdict's why points here until the
  // next check.
  std::array<char, 160> message{};
  ~State() {
    if (tj != nullptr) tjDestroy(tj);
  }
};

JpegCheck::JpegCheck() : state_(std::make_unique<State>()) {}
JpegCheck::~JpegCheck() = default;

JpegSegments walk_jpeg(std::span<const std::uint8_t> jpeg) {
  JpegSegments w;
  // Returns a copy of what was found so far, with broken set.
  const auto fail = [&w](const char* why) {
    w.broken = why;
    return w;
  };
  const std::uint8_t* b = jpeg.data();
  const std::size_t n = jpeg.size();
  if (n < 4 || b[0] != 0xFF || b[1] != kJpegSoi) return fail("no start of image");

  std::size_t at = 2;
  int scans = 0;
  for (;;) {
    if (at >= n) return fail("no end of image");
    if (b[at] != 0xFF) return fail("bytes between segments");
    while (at < n && b[at] == 0xFF) ++at;  // fill bytes
    if (at >= n) return fail("no end of image");
    const std::uint8_t m = b[at++];
    if (m == kJpegEoi) break;
    if (m == kJpegSoi || m == 0x00) return fail("a marker out of place");
    if (restart(m) || m == kTem) continue;
    if (n - at < 2) return fail("a segment cut short");
    // The big-endian length counts its own two bytes, so 2 means an empty body and anything below
    // is invalid.
    const std::size_t length = static_cast<std::size_t>(b[at]) << 8 | b[at + 1];
    if (length < 2 || length > n - at) return fail("a segment cut short");
    const std::span<const std::uint8_t> seg(b + at + 2, length - 2);
    at += length;
    if (is_frame_header(m)) {
      if (w.frame_marker != 0) return fail("two frame headers");
      if (seg.size() < 6) return fail("a frame header cut short");
      w.frame_marker = m;
      w.frame = seg;
    } else if (m == kJpegDht) {
      if (!read_dht(seg, w)) return fail("a malformed Huffman table");
    } else if (m == kJpegDqt) {
      read_dqt(seg, w);
    } else if (m == kJpegDri) {
      w.restart_interval = true;
    } else if (m == kJpegSos) {
      if (w.frame_marker == 0) return fail("a scan before the frame header");
      // Only the first scan header is kept; later scans are only skipped over.
      if (scans++ == 0) w.first_scan = seg;
      // The scan's data runs to the next marker that is neither a stuffed
      // 0xFF nor a restart marker.
      for (;;) {
        // Stuffed 0xFF 0x00 pairs and restart markers stay inside the scan. A 0xFF followed by
        // 0xFF moves on one byte so that the second one is examined. The break leaves at on the
        // 0xFF of the next marker, where the outer loop expects it.
        const void* ff = std::memchr(b + at, 0xFF, n - at);
        if (ff == nullptr) return fail("its scan is cut short");
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - b);
        if (at + 1 >= n) return fail("its scan is cut short");
        const std::uint8_t next = b[at + 1];
        if (next == 0x00 || restart(next)) {
          at += 2;
        } else if (next == 0xFF) {
          ++at;
        } else {
          break;
        }
      }
    }
  }
  if (scans == 0) return fail("no scan");
  // Past the end-of-image byte; whatever a camera pads after it is excluded.
  w.end = at;
  return w;
}

JpegVerdict JpegCheck::check(std::span<const std::uint8_t> jpeg, int width, int height) {
  State& s = *state_;
  const JpegSegments found = walk_jpeg(jpeg);
  if (found.broken != nullptr) return broken(found.broken);
  const std::uint8_t* b = jpeg.data();
  const std::size_t end = found.end;
  const char* unusual = nullptr;
  // This reason is held back until the decoder has read the header and the size matches, so a
  // broken frame is never reported as merely unusual.
  if (found.frame_marker != kJpegSof0)
    unusual = "it is not baseline JPEG";
  else if (found.frame[0] != 8)
    unusual = "its samples are not 8-bit";
  const bool standard = !found.huffman_beyond_baseline && !found.huffman_nonstandard;

  // The decompressor is created on the first call and reused; State's destructor frees it.
  if (s.tj == nullptr && (s.tj = tjInitDecompress()) == nullptr) {
    return broken("no JPEG decompressor");
  }
  int w = 0, h = 0, sampling = 0, colours = 0;
  // Only the bytes up to the end of image are given to TurboJPEG.
  if (tjDecompressHeader3(s.tj, b, end, &w, &h, &sampling, &colours) != 0) {
    std::snprintf(s.message.data(), s.message.size(), "%s", tjGetErrorStr2(s.tj));
    return broken(s.message.data());
  }
  if (w != width || h != height) {
    std::snprintf(s.message.data(), s.message.size(), "its picture is %dx%d, not %dx%d", w, h,
                  width, height);
    return broken(s.message.data());
  }
  // When several reasons apply, only the first in this order is reported.
  if (unusual != nullptr) return {JpegVerdict::recompress, end, unusual};
  if (colours != TJCS_YCbCr) return {JpegVerdict::recompress, end, "its colours are not YCbCr"};
  if (sampling != TJSAMP_420 && sampling != TJSAMP_422)
    return {JpegVerdict::recompress, end, "its chroma sampling is neither 4:2:0 nor 4:2:2"};
  if (!standard)
    return {JpegVerdict::recompress, end, "its Huffman tables are not the standard ones"};
  return {JpegVerdict::pass, end, ""};
}

}  // namespace lanav::media
