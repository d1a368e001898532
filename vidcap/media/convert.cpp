#include "convert.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "buffer.h"
#include "jpeg_reader.h"
#include "log.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace lanav::media {
namespace {

// An uncompressed layout: its libswscale pixel format; `swap_uv` when the
// planes hold V before U.
struct Layout {
  Fourcc code;
  AVPixelFormat av;
  bool swap_uv = false;
};

constexpr std::array kLayouts{
    Layout{fourcc("RGBO"), AV_PIX_FMT_RGB555LE},       // the display's 15-bit layout
    Layout{fourcc("RGBP"), AV_PIX_FMT_RGB565LE},       // 16-bit
    Layout{fourcc("BGR3"), AV_PIX_FMT_BGR24},          // 24 bits in 3 bytes
    Layout{fourcc("BGR4"), AV_PIX_FMT_BGR0},           // 24 bits in 4 bytes
    Layout{fourcc("XR24"), AV_PIX_FMT_BGR0},           // the same memory as BGR4
    Layout{fourcc("RGB3"), AV_PIX_FMT_RGB24},          // R G B bytes
    Layout{fourcc("XB24"), AV_PIX_FMT_RGB0},           // R G B X bytes
    Layout{fourcc("GREY"), AV_PIX_FMT_GRAY8},          // luma only
    Layout{fourcc("YUYV"), AV_PIX_FMT_YUYV422},        // packed 4:2:2, most webcams
    Layout{fourcc("UYVY"), AV_PIX_FMT_UYVY422},        // packed 4:2:2
    Layout{fourcc("YVYU"), AV_PIX_FMT_YVYU422},        // packed 4:2:2
    Layout{fourcc("422P"), AV_PIX_FMT_YUV422P},        // planar 4:2:2
    Layout{fourcc("YU12"), AV_PIX_FMT_YUV420P},        // planar 4:2:0, the codecs' layout
    Layout{fourcc("YV12"), AV_PIX_FMT_YUV420P, true},  // planar 4:2:0, V before U
    Layout{fourcc("NV12"), AV_PIX_FMT_NV12},           // 4:2:0, U and V interleaved
    Layout{fourcc("NV21"), AV_PIX_FMT_NV21},           // 4:2:0, V and U interleaved
};

bool compressed(Fourcc format) {
  return format == fourcc("MJPG") || format == fourcc("JPEG");
}

const Layout* find_layout(Fourcc format) {
  const auto* it = std::find_if(kLayouts.begin(), kLayouts.end(),
                                [format](const Layout& l) { return l.code == format; });
  return it == kLayouts.end() ? nullptr : it;
}

bool valid_size(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

// libswscale's vector code reads and writes past the last pixel of a row:
// measured up to 32 bytes read and 60 written. Inside a picture that lands
// in the next row; after the last row of a plane it would land outside the
// caller's buffer, or in the next plane after that plane was written. Our
// own buffers leave this much room after each plane, and the caller's last
// rows go through them.
constexpr int kSpill = 256;

// Where the planes of a picture lie in one buffer.
struct Planes {
  int count = 0;
  std::array<std::size_t, 4> offset{};
  std::array<int, 4> pitch{};
  std::array<int, 4> row{};     // bytes of pixels in one row
  std::array<int, 4> unit{};    // bytes of the last pixel (or pair) of a row
  std::array<int, 4> rows{};    // rows of the plane
  std::array<int, 4> vshift{};  // rows of the plane = picture rows >> vshift, rounded up
  std::size_t size = 0;
};

// Rows of a plane with `height` picture rows, subsampled by 2^vshift:
// rounded up.
int rows_of(int height, int vshift) {
  return -((-height) >> vshift);
}

// The planes of `layout` at this size, one after the other, the first with
// rows of `bytesperline` bytes (0: packed). Later planes follow the capture
// interface's rule: a plane subsampled across has rows of half the first's
// bytes (rounded up), any other has the first's.
std::optional<Planes> plan(const Layout& layout, int width, int height, int bytesperline) {
  if (!valid_size(width, height) || bytesperline < 0) return {};
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(layout.av);
  std::array<int, 4> row{};
  std::array<int, 4> unit{};
  if (desc == nullptr || av_image_fill_linesizes(row.data(), layout.av, width) < 0 ||
      av_image_fill_linesizes(unit.data(), layout.av, 1) < 0) {
    return {};
  }
  Planes p;
  p.count = av_pix_fmt_count_planes(layout.av);
  const int first = bytesperline == 0 ? row[0] : bytesperline;
  for (int i = 0; i < p.count; ++i) {
    const bool chroma = (i == 1 || i == 2) && (desc->flags & AV_PIX_FMT_FLAG_RGB) == 0;
    int pitch = first;
    if (bytesperline == 0) {
      pitch = row[i];
    } else if (chroma && row[i] < row[0]) {
      pitch = -((-first) >> desc->log2_chroma_w);  // rounded up
    }
    if (pitch < row[i]) return {};
    p.offset[i] = p.size;
    p.pitch[i] = pitch;
    p.row[i] = row[i];
    p.unit[i] = unit[i];
    p.vshift[i] = chroma ? desc->log2_chroma_h : 0;
    p.rows[i] = rows_of(height, p.vshift[i]);
    p.size += static_cast<std::size_t>(pitch) * p.rows[i];
  }
  return p;
}

struct SwsDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using Scaler = std::unique_ptr<SwsContext, SwsDeleter>;

std::array<std::uint8_t*, 4> in_buffer(std::uint8_t* base, const Planes& p) {
  std::array<std::uint8_t*, 4> planes{};
  for (int i = 0; i < p.count; ++i) planes[i] = base + p.offset[i];
  return planes;
}

// A picture in memory as libswscale addresses it: plane pointers in its
// order (U before V) and their geometry.
struct View {
  int height = 0;
  Planes planes;
  std::array<std::uint8_t*, 4> plane{};

  // Planes given in the layout's order (V before U where it swaps them).
  View(const std::array<std::uint8_t*, 4>& planes_in_order, const Planes& p, int picture_height,
       bool swap_uv)
      : height(picture_height), planes(p), plane(planes_in_order) {
    if (swap_uv) {
      std::swap(plane[1], plane[2]);
      std::swap(planes.pitch[1], planes.pitch[2]);
    }
  }
  // Planes in one buffer.
  View(std::uint8_t* base, const Planes& p, int picture_height, bool swap_uv)
      : View(in_buffer(base, p), p, picture_height, swap_uv) {}
  View() = default;

  // The same picture from picture row `y` on (a multiple of every vshift).
  View from_row(int y) const {
    View v = *this;
    v.height = height - y;
    for (int i = 0; i < planes.count; ++i) {
      v.plane[i] += static_cast<std::size_t>(y >> planes.vshift[i]) * planes.pitch[i];
      v.planes.rows[i] = rows_of(v.height, planes.vshift[i]);
    }
    return v;
  }
};

// Copies rows [first, last) of each plane (first and last in picture rows,
// rounded up for subsampled planes) from one view to another.
void copy_rows(const View& from, const View& to, int first, int last) {
  for (int i = 0; i < from.planes.count; ++i) {
    const int vs = from.planes.vshift[i];
    for (int r = rows_of(first, vs); r < rows_of(last, vs); ++r) {
      std::memcpy(to.plane[i] + static_cast<std::size_t>(r) * to.planes.pitch[i],
                  from.plane[i] + static_cast<std::size_t>(r) * from.planes.pitch[i],
                  static_cast<std::size_t>(from.planes.row[i]));
    }
  }
}

// The layouts that libjpeg-turbo writes itself.
std::optional<JpegPixels> jpeg_pixels(Fourcc format) {
  if (format == fourcc("BGR4") || format == fourcc("XR24")) return JpegPixels::bgrx;
  if (format == fourcc("BGR3")) return JpegPixels::bgr;
  if (format == fourcc("RGB3")) return JpegPixels::rgb;
  if (format == fourcc("RGBP")) return JpegPixels::rgb565;
  if (format == fourcc("GREY")) return JpegPixels::grey;
  return {};
}

std::array<char, 5> name(Fourcc format) {
  std::array<char, 5> s{};
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<char>((format >> (8 * i)) & 0xFF);
    s[i] = c >= 0x20 && c < 0x7F ? c : '?';
  }
  return s;
}

// The same planes in a buffer of our own: rows 64-byte aligned with at
// least kEdge spare bytes each, kSpill spare bytes after each plane.
constexpr int kEdge = 64;
Planes padded(Planes p) {
  p.size = 0;
  for (int i = 0; i < p.count; ++i) {
    p.offset[i] = p.size;
    p.pitch[i] = (p.row[i] + kEdge + 63) & ~63;
    p.size += static_cast<std::size_t>(p.pitch[i]) * p.rows[i] + kSpill;
  }
  return p;
}

// Repeats the last pixel of each row of a padded view into the kEdge
// bytes after it. libswscale reads a pixel past the end of a row of odd
// width (for the half of a chroma pair that is missing); this way it reads
// the edge pixel again instead of whatever lies there.
void repeat_edges(const View& v) {
  for (int i = 0; i < v.planes.count; ++i) {
    const auto unit = static_cast<std::size_t>(v.planes.unit[i]);
    for (int r = 0; r < v.planes.rows[i]; ++r) {
      std::uint8_t* end =
          v.plane[i] + static_cast<std::size_t>(r) * v.planes.pitch[i] + v.planes.row[i];
      for (std::size_t at = 0; at + unit <= kEdge; at += unit)
        std::memcpy(end + at, end - unit, unit);
    }
  }
}

struct Key {
  Fourcc in = 0;
  int in_width = 0;
  int in_height = 0;
  Fourcc out = 0;
  int out_width = 0;
  int out_height = 0;
  bool operator==(const Key&) const = default;
};

bool rgb(AVPixelFormat f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

Scaler make_scaler(int in_width, int in_height, AVPixelFormat in, int out_width, int out_height,
                   AVPixelFormat out) {
  // At the same size nothing is interpolated but chroma. From RGB to RGB
  // libswscale takes its direct converters (exact, and fast) only when asked
  // for no interpolation; otherwise it goes through YUV and loses bits. From
  // RGB to YUV (an encoder's input) it then samples the subsampled chroma
  // instead of filtering it: a third of the time, the luma the same.
  const bool same_size = in_width == out_width && in_height == out_height;
  const bool point = same_size && rgb(in);
  return Scaler(sws_getContext(in_width, in_height, in, out_width, out_height, out,
                               point ? SWS_POINT : SWS_BILINEAR, nullptr, nullptr, nullptr));
}

bool packed_422(const Layout& l) {
  return l.av == AV_PIX_FMT_YUYV422 || l.av == AV_PIX_FMT_UYVY422;
}

int ceil_div(long a, long b) {
  return static_cast<int>((a + b - 1) / b);
}

}  // namespace

struct Converter::State {
  Key key;
  bool ready = false;
  // How a frame of the key's pair is converted: rows copied (same layout and
  // size); libswscale alone; through a middle picture of our own (two
  // libswscale steps, or libjpeg-turbo then libswscale); libjpeg-turbo alone.
  enum class Path { copy, scale, via_middle, jpeg_direct, jpeg_via_middle } path = Path::scale;
  Scaler first;   // in -> out, or in -> middle
  Scaler second;  // middle -> out
  Buffer middle;
  View middle_view;
  Buffer tail_in;   // the frame's last rows, with room after each plane
  Buffer tail_out;  // the picture's last rows, likewise
  std::unique_ptr<JpegReader> jpeg;
  std::array<char, 256> error{};

  bool fail(const char* format, auto... args) {
    std::snprintf(error.data(), error.size(), format, args...);
    return false;
  }
  bool prepare(const Key& key, const Layout* in, const Layout& out);
  bool run(SwsContext* scaler, const View& src, bool own_src, const View& dst, bool own_dst);
};

// Sets up the steps for a pair of layouts and sizes. `in` is null for JPEG.
bool Converter::State::prepare(const Key& k, const Layout* in, const Layout& out) {
  ready = false;
  first.reset();
  second.reset();
  key = k;
  Layout middle_layout{};
  if (in == nullptr) {
    if (!jpeg) jpeg = std::make_unique<JpegReader>();
    if (k.in_width == k.out_width && k.in_height == k.out_height && jpeg_pixels(k.out)) {
      path = Path::jpeg_direct;
    } else {
      // libjpeg-turbo writes 32-bit pixels, libswscale scales and converts.
      path = Path::jpeg_via_middle;
      middle_layout = Layout{fourcc("BGR4"), AV_PIX_FMT_BGR0};
      second =
          make_scaler(k.in_width, k.in_height, middle_layout.av, k.out_width, k.out_height, out.av);
      if (!second) return fail("cannot convert JPEG to %s", name(k.out).data());
    }
  } else if (in->av == out.av && k.in_width == k.out_width && k.in_height == k.out_height) {
    path = Path::copy;
  } else if (packed_422(*in) && in->av != out.av &&
             !(out.av == AV_PIX_FMT_YUV420P && k.in_width == k.out_width &&
               k.in_height == k.out_height && k.in_width % 2 == 0 && k.in_height % 2 == 0)) {
    // Packed 4:2:2 is unpacked into planes first: libswscale's converters
    // from planar 4:2:2 are much faster than its general path from packed.
    // Into planar 4:2:0 at the same even size (an encoder's input) its own
    // direct converter is faster still (it gets odd sizes wrong).
    path = Path::via_middle;
    middle_layout = Layout{fourcc("422P"), AV_PIX_FMT_YUV422P};
    first = make_scaler(k.in_width, k.in_height, in->av, k.in_width, k.in_height, middle_layout.av);
    second =
        make_scaler(k.in_width, k.in_height, middle_layout.av, k.out_width, k.out_height, out.av);
    if (!first || !second) {
      return fail("cannot convert %s to %s", name(k.in).data(), name(k.out).data());
    }
  } else {
    path = Path::scale;
    first = make_scaler(k.in_width, k.in_height, in->av, k.out_width, k.out_height, out.av);
    if (!first) return fail("cannot convert %s to %s", name(k.in).data(), name(k.out).data());
  }
  if (path == Path::via_middle || path == Path::jpeg_via_middle) {
    const Planes p = padded(*plan(middle_layout, k.in_width, k.in_height, 0));
    middle_view = View(middle.get(p.size).data(), p, k.in_height, false);
  }
  ready = true;
  return true;
}

// Runs `scaler` from `src` to `dst`. A side that is not our own (`own_src`,
// `own_dst` false) is kept safe from libswscale's spill: the frame goes in
// two slices, the second from a copy of its last rows, and the output rows
// that the second slice yields go to a buffer of ours and are copied out.
// So many rows go that way that the first slice's reads and writes past a
// row's end stay in rows that exist and that the copy overwrites.
bool Converter::State::run(SwsContext* scaler, const View& src, bool own_src, const View& dst,
                           bool own_dst) {
  const int in_h = src.height;
  const int out_h = dst.height;
  int body = 0;  // rows of the first slice
  if (!own_src || !own_dst) {
    int need = 2;
    int align = 1;
    for (int i = 0; i < src.planes.count; ++i) {
      const int vs = src.planes.vshift[i];
      align = std::max(align, 1 << vs);
      if (!own_src) need = std::max(need, ceil_div(kSpill, src.planes.pitch[i]) << vs);
    }
    if (!own_dst) {
      int out_rows = 2;
      for (int i = 0; i < dst.planes.count; ++i) {
        const int vs = dst.planes.vshift[i];
        out_rows = std::max(out_rows, (ceil_div(kSpill, dst.planes.pitch[i]) + 1) << vs);
      }
      need = std::max(need, ceil_div(static_cast<long>(out_rows + 2) * in_h, out_h) + 2);
    }
    body = std::max(0, (in_h - need) / align * align);
  }
  const int tail = in_h - body;

  View tail_src = src.from_row(body);
  if (!own_src) {
    const Planes p = padded(tail_src.planes);
    const View copy(tail_in.get(p.size).data(), p, tail, false);
    copy_rows(tail_src, copy, 0, tail);
    repeat_edges(copy);
    tail_src = copy;
  }
  int done = 0;
  if (body > 0) {
    done = sws_scale(scaler, src.plane.data(), src.planes.pitch.data(), 0, body, dst.plane.data(),
                     dst.planes.pitch.data());
    if (done < 0) return fail("libswscale failed");
  }
  View target = dst;
  if (!own_dst) {
    const Planes p = padded(dst.planes);
    target = View(tail_out.get(p.size).data(), p, out_h, false);
  }
  const int n = sws_scale(scaler, tail_src.plane.data(), tail_src.planes.pitch.data(), body, tail,
                          target.plane.data(), target.planes.pitch.data());
  if (n < 0 || done + n != out_h) return fail("libswscale failed");
  if (!own_dst) copy_rows(target, dst, done, out_h);
  return true;
}

std::optional<Frame> Frame::in_buffer(Fourcc format, int width, int height, int bytesperline,
                                      std::span<const std::uint8_t> bytes) {
  Frame f;
  f.format = format;
  f.width = width;
  f.height = height;
  if (compressed(format)) {
    if (!valid_size(width, height) || bytes.empty()) return {};
    f.plane[0] = bytes.data();
    f.size = bytes.size();
    return f;
  }
  const Layout* layout = find_layout(format);
  if (layout == nullptr) return {};
  const std::optional<Planes> p = plan(*layout, width, height, bytesperline);
  if (!p || bytes.size() < p->size) return {};
  for (int i = 0; i < p->count; ++i) {
    f.plane[i] = bytes.data() + p->offset[i];
    f.pitch[i] = p->pitch[i];
  }
  f.size = p->size;
  return f;
}

std::size_t picture_size(Fourcc format, int width, int height) {
  const Layout* layout = find_layout(format);
  if (layout == nullptr) return 0;
  const std::optional<Planes> p = plan(*layout, width, height, 0);
  return p ? p->size : 0;
}

Converter::Converter() : state_(std::make_unique<State>()) {
  route_library_log();
}
Converter::~Converter() = default;
Converter::Converter(Converter&&) noexcept = default;
Converter& Converter::operator=(Converter&&) noexcept = default;

bool Converter::can_read(Fourcc format) {
  if (compressed(format)) return true;
  const Layout* layout = find_layout(format);
  return layout != nullptr && sws_isSupportedInput(layout->av) > 0;
}

bool Converter::can_write(Fourcc format) {
  const Layout* layout = find_layout(format);
  return layout != nullptr && sws_isSupportedOutput(layout->av) > 0;
}

const char* Converter::error() const {
  return state_->error.data();
}

bool Converter::convert(const Frame& in, const Picture& out) {
  State& s = *state_;
  s.error[0] = '\0';

  // The picture.
  const Layout* out_layout = can_write(out.format) ? find_layout(out.format) : nullptr;
  if (out_layout == nullptr) return s.fail("cannot write %s pictures", name(out.format).data());
  const std::optional<Planes> out_planes =
      plan(*out_layout, out.width, out.height, out.bytesperline);
  if (!out_planes) {
    return s.fail("bad picture: %s %dx%d, %d bytes per line", name(out.format).data(), out.width,
                  out.height, out.bytesperline);
  }
  if (out.bytes.size() < out_planes->size) {
    return s.fail("picture needs %zu bytes, has %zu", out_planes->size, out.bytes.size());
  }
  const View dst(out.bytes.data(), *out_planes, out.height, out_layout->swap_uv);

  // The frame.
  const bool jpeg = compressed(in.format);
  const Layout* in_layout = jpeg ? nullptr : find_layout(in.format);
  if (!jpeg && (in_layout == nullptr || !can_read(in.format))) {
    return s.fail("cannot read %s frames", name(in.format).data());
  }
  if (!valid_size(in.width, in.height)) {
    return s.fail("bad frame size %dx%d", in.width, in.height);
  }
  View src;
  if (jpeg) {
    if (in.plane[0] == nullptr || in.size == 0) return s.fail("empty JPEG frame");
  } else {
    // The planes as the frame gives them, checked against what the layout
    // needs at this size.
    Planes given = *plan(*in_layout, in.width, in.height, 0);
    std::size_t size = 0;
    for (int i = 0; i < given.count; ++i) {
      if (in.plane[i] == nullptr || in.pitch[i] < given.row[i]) {
        return s.fail("bad %s frame: plane %d", name(in.format).data(), i);
      }
      given.pitch[i] = in.pitch[i];
      size += static_cast<std::size_t>(in.pitch[i]) * given.rows[i];
    }
    if (in.size < size) {
      return s.fail("short %s frame: %zu bytes of %zu", name(in.format).data(), in.size, size);
    }
    std::array<std::uint8_t*, 4> planes{};
    for (int i = 0; i < given.count; ++i) planes[i] = const_cast<std::uint8_t*>(in.plane[i]);
    src = View(planes, given, in.height, in_layout->swap_uv);
  }

  const Key key{in.format, in.width, in.height, out.format, out.width, out.height};
  if ((!s.ready || !(s.key == key)) && !s.prepare(key, in_layout, *out_layout)) return false;

  const std::span<const std::uint8_t> bitstream(in.plane[0], in.size);
  switch (s.path) {
    case State::Path::jpeg_direct:
      if (!s.jpeg->decode(bitstream, in.width, in.height, *jpeg_pixels(out.format),
                          out.bytes.first(out_planes->size), out_planes->pitch[0])) {
        return s.fail("%s", s.jpeg->error());
      }
      return true;
    case State::Path::jpeg_via_middle: {
      const View& mid = s.middle_view;
      const std::span<std::uint8_t> rows(mid.plane[0], mid.planes.size);
      if (!s.jpeg->decode(bitstream, in.width, in.height, JpegPixels::bgrx, rows,
                          mid.planes.pitch[0])) {
        return s.fail("%s", s.jpeg->error());
      }
      if (in.width % 2 != 0) repeat_edges(mid);
      return s.run(s.second.get(), mid, true, dst, false);
    }
    case State::Path::copy:
      copy_rows(src, dst, 0, in.height);
      return true;
    case State::Path::via_middle:
      if (!s.run(s.first.get(), src, false, s.middle_view, true)) return false;
      if (in.width % 2 != 0) repeat_edges(s.middle_view);
      return s.run(s.second.get(), s.middle_view, true, dst, false);
    case State::Path::scale:
      return s.run(s.first.get(), src, false, dst, false);
  }
  return false;
}

}  // namespace lanav::media
