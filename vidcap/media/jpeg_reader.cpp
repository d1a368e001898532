#include "jpeg_reader.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace lanav::media {
namespace {

// libjpeg reports errors through its error manager; ours jumps back to the
// call that started the work, with the message kept.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  std::array<char, JMSG_LENGTH_MAX> message;
};

[[noreturn]] void fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  err->pub.format_message(cinfo, err->message.data());
  std::longjmp(err->jump, 1);
}

// Warnings (level -1) mean damaged data: the picture would show grey or
// smeared blocks, so they stop the decoding like an error. Trace messages
// (level >= 0) are ignored.
void on_message(j_common_ptr cinfo, int level) {
  if (level < 0) fail(cinfo);
}

void no_output(j_common_ptr) {}

J_COLOR_SPACE color_space(JpegPixels pixels) {
  switch (pixels) {
    case JpegPixels::bgrx:
      return JCS_EXT_BGRX;
    case JpegPixels::bgr:
      return JCS_EXT_BGR;
    case JpegPixels::rgb:
      return JCS_RGB;
    case JpegPixels::rgb565:
      return JCS_RGB565;
    case JpegPixels::grey:
      return JCS_GRAYSCALE;
  }
  return JCS_UNKNOWN;
}

}  // namespace

struct JpegReader::State {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
};

JpegReader::JpegReader() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.cinfo.err = jpeg_std_error(&s.err.pub);
  s.err.pub.error_exit = fail;
  s.err.pub.emit_message = on_message;
  s.err.pub.output_message = no_output;
  s.err.message[0] = '\0';
  // Creating the object fails only when memory runs out.
  if (setjmp(s.err.jump) == 0) {
    jpeg_create_decompress(&s.cinfo);
  } else {
    s.cinfo.err = nullptr;
  }
}

JpegReader::~JpegReader() {
  if (state_->cinfo.err != nullptr) jpeg_destroy_decompress(&state_->cinfo);
}

int JpegReader::bytes_per_pixel(JpegPixels pixels) {
  switch (pixels) {
    case JpegPixels::bgrx:
      return 4;
    case JpegPixels::bgr:
    case JpegPixels::rgb:
      return 3;
    case JpegPixels::rgb565:
      return 2;
    case JpegPixels::grey:
      return 1;
  }
  return 0;
}

const char* JpegReader::error() const {
  return state_->err.message.data();
}

bool JpegReader::read_size(std::span<const std::uint8_t> jpeg, int& width, int& height) {
  State& s = *state_;
  j_decompress_ptr cinfo = &s.cinfo;
  if (cinfo->err == nullptr) {
    std::snprintf(s.err.message.data(), s.err.message.size(), "no JPEG decompressor");
    return false;
  }
  if (setjmp(s.err.jump) != 0) {
    jpeg_abort_decompress(cinfo);
    return false;
  }
  jpeg_mem_src(cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(cinfo, TRUE);
  width = static_cast<int>(cinfo->image_width);
  height = static_cast<int>(cinfo->image_height);
  jpeg_abort_decompress(cinfo);
  return true;
}

bool JpegReader::decode(std::span<const std::uint8_t> jpeg, int width, int height,
                        JpegPixels pixels, std::span<std::uint8_t> rows, int pitch) {
  State& s = *state_;
  j_decompress_ptr cinfo = &s.cinfo;
  const auto row_bytes = static_cast<std::size_t>(width) * bytes_per_pixel(pixels);
  if (cinfo->err == nullptr || width <= 0 || height <= 0 || pitch < 0 ||
      static_cast<std::size_t>(pitch) < row_bytes ||
      rows.size() < static_cast<std::size_t>(pitch) * (height - 1) + row_bytes) {
    std::snprintf(s.err.message.data(), s.err.message.size(), "bad JPEG destination");
    return false;
  }
  if (setjmp(s.err.jump) != 0) {
    jpeg_abort_decompress(cinfo);
    return false;
  }
  jpeg_mem_src(cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(cinfo, TRUE);
  if (cinfo->image_width != static_cast<JDIMENSION>(width) ||
      cinfo->image_height != static_cast<JDIMENSION>(height)) {
    std::snprintf(s.err.message.data(), s.err.message.size(), "JPEG picture is %ux%u, not %dx%d",
                  cinfo->image_width, cinfo->image_height, width, height);
    jpeg_abort_decompress(cinfo);
    return false;
  }
  cinfo->out_color_space = color_space(pixels);
  cinfo->dither_mode = JDITHER_NONE;
  // A live picture: the fast integer transform and chroma upsampling merged
  // into the colour conversion, each a vector loop of libjpeg-turbo's.
  cinfo->dct_method = JDCT_IFAST;
  cinfo->do_fancy_upsampling = FALSE;
  jpeg_start_decompress(cinfo);
  while (cinfo->output_scanline < cinfo->output_height) {
    std::array<JSAMPROW, 16> batch;
    const JDIMENSION first = cinfo->output_scanline;
    const JDIMENSION n = std::min<JDIMENSION>(batch.size(), cinfo->output_height - first);
    for (JDIMENSION i = 0; i < n; ++i) {
      batch[i] = rows.data() + static_cast<std::size_t>(pitch) * (first + i);
    }
    jpeg_read_scanlines(cinfo, batch.data(), n);
  }
  // Everything after the last row (trailing bytes before the end marker,
  // which many cameras send) does not change the picture.
  jpeg_abort_decompress(cinfo);
  return true;
}

}  // namespace lanav::media
