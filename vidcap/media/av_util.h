// Owners for libavcodec's and libavutil's objects, and their error text.
#pragma once

#include <array>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

namespace lanav::media {

// unique_ptr calls these only for a non-null pointer; each free function takes the address of the
// local copy and frees what it points to.
struct AvDeleter {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
  void operator()(AVFrame* p) const { av_frame_free(&p); }
  void operator()(AVPacket* p) const { av_packet_free(&p); }
  void operator()(AVBufferRef* p) const { av_buffer_unref(&p); }
};

template <class T>
using AvPtr = std::unique_ptr<T, AvDeleter>;

// Returned by value, so each call's text is its own and stays valid after later calls.
inline std::array<char, AV_ERROR_MAX_STRING_SIZE> av_error_text(int error) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  av_strerror(error, text.data(), text.size());
  return text;
}

}  // namespace lanav::media
