/*
 * Turns encoded frames into RTP packets through libavformat's RTP muxer and hands each packet to
 * the caller's sink. open() checks the stream's settings and builds a muxer whose output is an I/O
 * context of its own, with a buffer of exactly mtu bytes. It then writes the header with RTCP off
 * and with the caller's payload type, SSRC and first sequence number. State owns every libav
 * object and frees them in its destructor, also after a failed open(). send() checks each frame by
 * its encoding, then muxes it: a JPEG's size and sampling go into the stream parameters first, an
 * Opus packet must be one packet of at most 20 ms, and L16 audio is cut into pieces, each with its
 * own timestamp.
 */
#include "packetizer.h"

#include <opus.h>

#include <algorithm>
#include <cstdio>

#include "jpeg.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace lanav::rtp::payload {
namespace {

// The payload type used when the stream names none and its encoding has no static one; 96 is where
// RTP's dynamic range begins.
constexpr int kFirstDynamicType = 96;

// The codec id the muxer packetizes for each encoding; a value outside the switch gives
// AV_CODEC_ID_NONE.
AVCodecID codec_id(Encoding e) {
  switch (e) {
    case Encoding::h263:
      return AV_CODEC_ID_H263P;
    case Encoding::jpeg:
      return AV_CODEC_ID_MJPEG;
    case Encoding::mpeg1:
      return AV_CODEC_ID_MPEG1VIDEO;
    case Encoding::l16:
      return AV_CODEC_ID_PCM_S16BE;
    case Encoding::opus:
      return AV_CODEC_ID_OPUS;
  }
  return AV_CODEC_ID_NONE;
}

std::string av_text(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

}  // namespace

// Everything a Packetizer owns. Its address is the opaque pointer that the I/O context passes to
// write(), so it lives on the heap behind a unique_ptr and never moves after open().
struct Packetizer::State {
  Stream stream;
  PacketSink sink;
  int payload_type = 0;
  AVFormatContext* context = nullptr;
  AVIOContext* io = nullptr;
  AVPacket* packet = nullptr;
  std::string error;

  // The trailer is written only while pb is still set, that is, only after a header was written.
  // pb is cleared before the context is freed, and the I/O context and its buffer are freed on
  // their own afterwards. Each step also copes with null, so a State left by a failed open() is
  // torn down the same way.
  ~State() {
    if (context != nullptr) {
      if (context->pb != nullptr) av_write_trailer(context);
      context->pb = nullptr;
      avformat_free_context(context);
    }
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
    av_packet_free(&packet);
  }

  // The muxer flushes after each packet, so each call is one packet.
  static int write(void* opaque, std::uint8_t* bytes, int size) {
    // Each return gives the full size, so the muxer counts every byte as written, the skipped ones
    // too.
    auto& self = *static_cast<State*>(opaque);
    // RTCP (packet types 200-204) is the transport's; skip_rtcp keeps the
    // muxer from making any, and this keeps any from leaking through.
    if (size >= 2 && bytes[1] >= 200 && bytes[1] <= 204) return size;
    self.sink({bytes, static_cast<std::size_t>(size)});
    return size;
  }

  // Keeps the reason and returns false, so that callers can write `return fail(...)`.
  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  // Points the one reusable packet at the caller's bytes instead of copying them, so the frame
  // needs to live only during this call. Clearing data and size afterwards keeps the packet from
  // holding the caller's pointer. The muxer reads pts and dts in the stream's time base.
  bool mux(std::span<const std::uint8_t> bytes, std::int64_t timestamp, bool key) {
    packet->data = const_cast<std::uint8_t*>(bytes.data());
    packet->size = static_cast<int>(bytes.size());
    packet->pts = packet->dts = timestamp;
    packet->flags = key ? AV_PKT_FLAG_KEY : 0;
    packet->stream_index = 0;
    const int rc = av_write_frame(context, packet);
    packet->data = nullptr;
    packet->size = 0;
    if (rc < 0) return fail(std::string("the RTP muxer refused the frame: ") + av_text(rc));
    return true;
  }
};

Packetizer::Packetizer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Packetizer::~Packetizer() = default;

// All checks run before any libav object exists. On any failure the partly filled State is
// destroyed along with the returned null, so nothing stays allocated.
std::unique_ptr<Packetizer> Packetizer::open(const Stream& stream, PacketSink sink,
                                             std::string* why) {
  auto state = std::make_unique<State>();
  State& s = *state;
  s.stream = stream;
  s.sink = std::move(sink);
  auto fail = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return nullptr;
  };
  if (stream.mtu < kMinMtu || stream.mtu > kMaxMtu) {
    return fail("a packet size of " + std::to_string(stream.mtu) + " bytes (it must be " +
                std::to_string(kMinMtu) + ".." + std::to_string(kMaxMtu) + ")");
  }
  const bool video = media_of(stream.encoding) == Media::video;
  if (video && (stream.width < 1 || stream.height < 1)) return fail("no picture size");
  // The format carries width and height as counts of 8-pixel blocks in one byte each, so 255 × 8 =
  // 2040 is the largest size.
  if (stream.encoding == Encoding::jpeg && (stream.width > 2040 || stream.height > 2040)) {
    return fail("RTP carries JPEG pictures up to 2040x2040 pixels");
  }
  if (!video && (stream.channels < 1 || stream.channels > 2)) return fail("1 or 2 channels only");
  if (stream.encoding == Encoding::l16 &&
      (stream.sample_rate < 1000 || stream.sample_rate > 96000)) {
    return fail("an L16 sample rate of 1000..96000 Hz only");
  }
  // A negative payload_type asks for the encoding's static type, or 96 when it has none; a type
  // the caller gives is kept as it is.
  s.payload_type = stream.payload_type >= 0
                       ? stream.payload_type
                       : static_payload_type(stream.encoding).value_or(kFirstDynamicType);
  // Negative values were replaced just above, so only the upper bound needs a check.
  if (s.payload_type > 127) return fail("a payload type is 0..127");

  const AVOutputFormat* format = av_guess_format("rtp", nullptr, nullptr);
  if (format == nullptr) return fail("libavformat has no RTP muxer");
  if (const int rc = avformat_alloc_output_context2(&s.context, format, nullptr, nullptr); rc < 0) {
    return fail("cannot make the RTP muxer: " + av_text(rc));
  }
  s.packet = av_packet_alloc();
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(stream.mtu));
  // If only the packet failed, ~State frees nothing of the buffer: the raw buffer is not owned by
  // anything yet, so it is freed here.
  if (s.packet == nullptr || buffer == nullptr) {
    av_free(buffer);
    return fail("out of memory");
  }
  s.io = avio_alloc_context(buffer, static_cast<int>(stream.mtu), 1, &s, nullptr, &State::write,
                            nullptr);
  // The buffer belongs to no one until avio_alloc_context succeeds, so this path frees it too.
  if (s.io == nullptr) {
    av_free(buffer);
    return fail("out of memory");
  }
  // The RTP muxer sizes its packets from the I/O context's max_packet_size; this and the mtu-byte
  // buffer keep each packet within mtu, header included.
  s.io->max_packet_size = static_cast<int>(stream.mtu);

  AVStream* st = avformat_new_stream(s.context, nullptr);
  if (st == nullptr) return fail("out of memory");
  AVCodecParameters& par = *st->codecpar;
  par.codec_id = codec_id(stream.encoding);
  if (video) {
    par.codec_type = AVMEDIA_TYPE_VIDEO;
    par.width = stream.width;
    par.height = stream.height;
    // For JPEG, send() replaces format, width and height with each frame's own values.
    par.format = AV_PIX_FMT_YUVJ420P;
    st->time_base = AVRational{1, 90000};
  } else {
    par.codec_type = AVMEDIA_TYPE_AUDIO;
    // Opus always runs on a 48 kHz RTP clock, whatever the stream's sample_rate. The time base
    // follows the clock rate, so a 20 ms Opus packet advances the timestamp by 960.
    par.sample_rate = stream.encoding == Encoding::opus ? 48000 : stream.sample_rate;
    av_channel_layout_default(&par.ch_layout, stream.channels);
    st->time_base = AVRational{1, par.sample_rate};
  }

  AVDictionary* options = nullptr;
  // skip_rtcp keeps the muxer from writing sender reports, which the transport writes instead.
  av_dict_set(&options, "rtpflags", "skip_rtcp", 0);
  av_dict_set_int(&options, "payload_type", s.payload_type, 0);
  // The muxer's ssrc option takes a signed int, so the unsigned SSRC is passed through int32 with
  // its 32 bits unchanged: 0xFFFFFFFF goes in as -1 and reaches the packets as 0xFFFFFFFF.
  av_dict_set_int(&options, "ssrc",
                  static_cast<std::int64_t>(static_cast<std::int32_t>(stream.ssrc)), 0);
  av_dict_set_int(&options, "seq", stream.first_sequence, 0);
  // FLUSH_PACKETS makes the muxer flush after each packet, so write() sees one whole packet per
  // call.
  s.context->pb = s.io;
  s.context->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  const int rc = avformat_write_header(s.context, &options);
  av_dict_free(&options);
  // pb is cleared so that ~State writes no trailer for a header that was never written.
  if (rc < 0) {
    s.context->pb = nullptr;
    return fail(std::string("the RTP muxer refused a ") + encoding_name(stream.encoding) +
                " stream: " + av_text(rc));
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Packetizer>(new Packetizer(std::move(state)));
}

// Any frame above INT32_MAX / 2 bytes is refused, so the int cast in mux() and the opus_int32 cast
// below cannot overflow.
bool Packetizer::send(std::span<const std::uint8_t> frame, std::int64_t timestamp, bool key) {
  State& s = *state_;
  if (frame.empty()) return s.fail("an empty frame");
  if (frame.size() > static_cast<std::size_t>(INT32_MAX / 2)) return s.fail("a frame too large");
  switch (s.stream.encoding) {
    case Encoding::jpeg: {
      const JpegFit fit = jpeg_fits_rtp(frame);
      if (!fit.fits) return s.fail("RTP cannot carry this JPEG: " + fit.why);
      // The muxer takes the sampling and size from the stream's parameters,
      // not from the JPEG: each frame tells its own.
      AVCodecParameters& par = *s.context->streams[0]->codecpar;
      // The muxer chooses the RTP JPEG type from this pixel format: 4:2:2 for type 0, 4:2:0 for
      // type 1.
      par.format = fit.type == 0 ? AV_PIX_FMT_YUVJ422P : AV_PIX_FMT_YUVJ420P;
      par.width = fit.width;
      par.height = fit.height;
      break;
    }
    case Encoding::opus: {
      // The count is per channel at 48 kHz; a negative result is an Opus error code.
      const int samples =
          opus_packet_get_nb_samples(frame.data(), static_cast<opus_int32>(frame.size()), 48000);
      if (samples < 0) return s.fail(std::string("not an Opus packet: ") + opus_strerror(samples));
      // At 48 samples per millisecond, 20 ms is 960 samples, so a 40 ms or 60 ms packet is
      // refused.
      if (samples > 48 * kMaxPacketMilliseconds) {
        return s.fail("an Opus packet longer than 20 ms");
      }
      // An Opus packet travels whole in one RTP packet, so it must fit in mtu together with the
      // 12-byte fixed RTP header.
      if (frame.size() + 12 > s.stream.mtu) return s.fail("an Opus packet larger than a packet");
      break;
    }
    case Encoding::l16: {
      // Packets of at most 20 ms, each a whole number of sample frames.
      const std::size_t frame_bytes = 2 * static_cast<std::size_t>(s.stream.channels);
      if (frame.size() % frame_bytes != 0) return s.fail("L16 audio cut inside a sample");
      // Each piece holds as many whole sample frames as both 20 ms and one packet allow. For
      // example, at 48000 Hz stereo with mtu 1200: 48000 × 20 / 1000 = 960 frames, but (1200 − 12)
      // / 4 = 297, so each piece is 297 × 4 = 1188 bytes.
      const std::size_t per_packet =
          std::min<std::size_t>(
              static_cast<std::size_t>(s.stream.sample_rate) * kMaxPacketMilliseconds / 1000,
              (s.stream.mtu - 12) / frame_bytes) *
          frame_bytes;
      // The last piece may be shorter. The loop stops at the first refusal, after the earlier
      // pieces have already gone out.
      for (std::size_t at = 0; at < frame.size(); at += per_packet) {
        const auto part = frame.subspan(at, std::min(per_packet, frame.size() - at));
        // The L16 clock runs at the sample rate, so each piece's timestamp is the frame's plus the
        // number of sample frames before it: 0, 297, 594, and so on in the example above.
        if (!s.mux(part, timestamp + static_cast<std::int64_t>(at / frame_bytes), key)) {
          return false;
        }
      }
      return true;
    }
    // The muxer cuts these pictures into packets itself.
    case Encoding::h263:
    case Encoding::mpeg1:
      break;
  }
  return s.mux(frame, timestamp, key);
}

const Stream& Packetizer::stream() const {
  return state_->stream;
}
int Packetizer::payload_type() const {
  return state_->payload_type;
}
// The pointer stays valid until the next failure rewrites error.
const char* Packetizer::error() const {
  return state_->error.c_str();
}
// write_sdp() swaps this context's url for a while to describe the stream.
AVFormatContext* Packetizer::av_context() {
  return state_->context;
}

}  // namespace lanav::rtp::payload
