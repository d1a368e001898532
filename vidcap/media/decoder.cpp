// The receiver's side: the bytes of one message into a frame for the
// converter, and whether it may be shown.
#include <cstdio>
#include <cstring>

#include "av_util.h"
#include "codecs.h"
#include "jpeg_reader.h"
#include "log.h"

namespace lanav::media {

struct Decoder::State {
  std::optional<codec_t> fixed;  // the stream's codec, when given
  codec_t codec = RAW;           // of the last message
  bool key = false;
  // False from the start and after a loss or a damaged frame, until a key
  // frame: the frames in between may build on what is missing.
  bool whole = false;
  Frame frame;
  std::array<char, 256> error{};
  std::unique_ptr<JpegReader> jpeg;  // reads a JPEG's own size

  // libavcodec
  AvPtr<AVCodecContext> context;
  codec_t context_codec = RAW;
  bool pictures = false;  // any since the context was opened
  AvPtr<AVPacket> packet;
  AvPtr<AVBufferRef> bytes;  // the message with the padding libavcodec reads past its end
  AvPtr<AVFrame> picture;

  explicit State(std::optional<codec_t> c) : fixed(c) {}

  template <class... Args>
  Outcome undecodable(const char* format, Args... args) {
    std::snprintf(error.data(), error.size(), format, args...);
    whole = false;
    return Outcome::undecodable;
  }
  // A frame that is whole on its own (JPEG, RAW).
  Outcome whole_frame(const std::optional<Frame>& f) {
    if (!f) return undecodable("%s message does not hold a picture", codec_name(codec));
    frame = *f;
    key = true;
    whole = true;
    return Outcome::picture;
  }
  bool open(codec_t c);
  Outcome av_decode(std::span<const std::uint8_t> message);
};

bool Decoder::State::open(codec_t c) {
  context.reset();
  pictures = false;
  whole = false;
  const AVCodecID id = c == H261   ? AV_CODEC_ID_H261
                       : c == H263 ? AV_CODEC_ID_H263
                                   : AV_CODEC_ID_MPEG1VIDEO;
  const AVCodec* av_codec = avcodec_find_decoder(id);
  if (av_codec == nullptr) {
    std::snprintf(error.data(), error.size(), "libavcodec has no %s decoder", codec_name(c));
    return false;
  }
  context.reset(avcodec_alloc_context3(av_codec));
  if (!packet) packet.reset(av_packet_alloc());
  if (!picture) picture.reset(av_frame_alloc());
  if (!context || !packet || !picture) {
    std::snprintf(error.data(), error.size(), "out of memory");
    return false;
  }
  context->thread_count = 1;
  // Without low delay the MPEG-1 decoder holds each picture back until the
  // next one arrives.
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // The H.261 decoder marks no picture as a key frame; a picture whose
  // blocks are all intra-coded has no motion vectors to export.
  if (c == H261) context->export_side_data |= AV_CODEC_EXPORT_DATA_MVS;
  if (const int rc = avcodec_open2(context.get(), av_codec, nullptr); rc < 0) {
    context.reset();
    std::snprintf(error.data(), error.size(), "%s decoder: %s", codec_name(c),
                  av_error_text(rc).data());
    return false;
  }
  context_codec = c;
  return true;
}

Decoder::Outcome Decoder::State::av_decode(std::span<const std::uint8_t> message) {
  if ((!context || context_codec != codec) && !open(codec)) {
    whole = false;  // open() said why
    return Outcome::undecodable;
  }
  // libavcodec reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end
  // of a message, which must be zero.
  const std::size_t need = message.size() + AV_INPUT_BUFFER_PADDING_SIZE;
  if (!bytes || bytes->size < need || av_buffer_is_writable(bytes.get()) == 0) {
    bytes.reset(av_buffer_alloc(need));
    if (!bytes) return undecodable("out of memory");
  }
  std::memcpy(bytes->data, message.data(), message.size());
  std::memset(bytes->data + message.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
  packet->buf = bytes.get();
  packet->data = bytes->data;
  packet->size = static_cast<int>(message.size());

  const LibraryErrorCount errors;
  int rc = avcodec_send_packet(context.get(), packet.get());
  if (rc == AVERROR(EAGAIN)) {
    // A picture of an earlier message is still waiting: drop it.
    while (avcodec_receive_frame(context.get(), picture.get()) == 0) av_frame_unref(picture.get());
    rc = avcodec_send_packet(context.get(), packet.get());
  }
  packet->buf = nullptr;  // ours, not the packet's
  if (rc == AVERROR_INVALIDDATA && codec == MPEG && !pictures) {
    // MPEG-1 refuses predicted pictures before its first intra picture.
    whole = false;
    return Outcome::waiting;
  }
  if (rc < 0) return undecodable("%s: %s", codec_name(codec), av_error_text(rc).data());
  rc = avcodec_receive_frame(context.get(), picture.get());
  if (rc == AVERROR(EAGAIN)) return undecodable("%s: no picture in the message", codec_name(codec));
  if (rc < 0) return undecodable("%s: %s", codec_name(codec), av_error_text(rc).data());
  const AVFrame& p = *picture;
  if (errors.count() > 0 || p.decode_error_flags != 0 || (p.flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    return undecodable("%s: damaged frame", codec_name(codec));
  }
  if (p.format != AV_PIX_FMT_YUV420P || p.width <= 0 || p.height <= 0 || p.width > kMaxSide ||
      p.height > kMaxSide) {
    return undecodable("%s: unexpected picture %dx%d", codec_name(codec), p.width, p.height);
  }
  pictures = true;
  key = codec == H261 ? av_frame_get_side_data(&p, AV_FRAME_DATA_MOTION_VECTORS) == nullptr
                      : p.key_frame != 0;
  if (!whole && !key) return Outcome::waiting;
  whole = true;
  frame = Frame{};
  frame.format = fourcc("YU12");
  frame.width = p.width;
  frame.height = p.height;
  for (int i = 0; i < 3; ++i) {
    frame.plane[i] = p.data[i];
    frame.pitch[i] = p.linesize[i];
    const int rows = i == 0 ? p.height : (p.height + 1) / 2;
    frame.size += static_cast<std::size_t>(p.linesize[i]) * rows;
  }
  return Outcome::picture;
}

Decoder::Decoder(std::optional<codec_t> codec) : state_(std::make_unique<State>(codec)) {
  route_library_log();
}
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

const Frame& Decoder::frame() const {
  return state_->frame;
}
codec_t Decoder::codec() const {
  return state_->codec;
}
bool Decoder::key() const {
  return state_->key;
}
const char* Decoder::error() const {
  return state_->error.data();
}

void Decoder::lost() {
  state_->whole = false;
}

Decoder::Outcome Decoder::decode(std::span<const std::uint8_t> message, int width, int height) {
  State& s = *state_;
  s.error[0] = '\0';
  s.key = false;
  s.frame = Frame{};
  if (s.picture) av_frame_unref(s.picture.get());
  const std::optional<codec_t> codec = s.fixed ? s.fixed : probe_codec(message, width, height);
  if (!codec) {
    return s.undecodable("message of %zu bytes for %dx%d is no frame of a known codec",
                         message.size(), width, height);
  }
  // Another codec: the stream started anew, its first frames may build on
  // pictures this decoder never saw.
  if (*codec != s.codec) s.whole = false;
  s.codec = *codec;
  switch (s.codec) {
    case RAW:
      return s.whole_frame(
          Frame::in_buffer(raw_layout(message.size(), width, height), width, height, 0, message));
    case JPEG:
      if (message.size() < 3 || message[0] != 0xFF || message[1] != 0xD8) {
        return s.undecodable("JPEG message does not start with a JPEG marker");
      }
      // The picture's size is the JPEG's own: the header's may claim anything.
      if (!s.jpeg) s.jpeg = std::make_unique<JpegReader>();
      if (!s.jpeg->read_size(message, width, height)) {
        return s.undecodable("JPEG message: %s", s.jpeg->error());
      }
      return s.whole_frame(Frame::in_buffer(fourcc("JPEG"), width, height, 0, message));
    case H261:
    case H263:
    case MPEG:
      return s.av_decode(message);
  }
  return s.undecodable("unknown codec %d", static_cast<int>(s.codec));
}

}  // namespace lanav::media
