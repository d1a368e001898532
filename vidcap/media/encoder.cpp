// The sender's side: a shown picture into the bytes of one message.
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "av_util.h"
#include "buffer.h"
#include "codecs.h"
#include "jpeg_check.h"
#include "log.h"

namespace lanav::media {
namespace {

constexpr int kJpegQuality = 75;
constexpr int kFirstQuantizer = 3;  // libavcodec's qscale: 2 (best) .. 31
constexpr int kLastQuantizer = 31;

// H.263 at the sizes of the standard, H.263+ at the others.
bool h263_standard(Size size) {
  return size == Size{128, 96} || size == Size{176, 144} || size == Size{352, 288} ||
         size == Size{704, 576};
}

// The frame rates that MPEG-1 can declare (with its unofficial extension:
// 5, 10, 12 and 15).
constexpr std::array kMpegRates{5, 10, 12, 15, 24, 25, 30, 50, 60};

// The rate an MPEG-1 stream declares for `fps` frames a second: the nearest
// it can. Pictures are shown as they come, so the declared rate matters to
// no receiver; a rate it cannot declare makes the encoder refuse to open.
int mpeg_rate(int fps) {
  return *std::min_element(kMpegRates.begin(), kMpegRates.end(),
                           [fps](int a, int b) { return std::abs(a - fps) < std::abs(b - fps); });
}

// RAW sends 15- and 16-bit layouts as RGB565, 24-bit ones as BGR24, any
// other as BGRX.
Fourcc raw_layout_for(Fourcc shown) {
  if (shown == fourcc("RGBO") || shown == fourcc("RGBP")) return fourcc("RGBP");
  if (shown == fourcc("BGR3") || shown == fourcc("RGB3")) return fourcc("BGR3");
  return fourcc("BGR4");
}

// The TurboJPEG pixel format that reads a layout as it is, or -1.
int tj_pixels(Fourcc format) {
  if (format == fourcc("BGR4") || format == fourcc("XR24")) return TJPF_BGRX;
  if (format == fourcc("BGR3")) return TJPF_BGR;
  if (format == fourcc("RGB3")) return TJPF_RGB;
  if (format == fourcc("XB24")) return TJPF_RGBX;
  if (format == fourcc("GREY")) return TJPF_GRAY;
  return -1;
}

}  // namespace

struct Encoder::State {
  codec_t codec;
  int fps;
  Converter converter;
  std::array<char, 256> error{};
  Encoded oversized;  // of the last frame, when it did not fit

  // libavcodec
  AvPtr<AVCodecContext> context;
  Size size;  // of the open context
  AvPtr<AVFrame> frame;
  AvPtr<AVPacket> packet;
  int pitch = 0;  // of the frame's luma rows
  std::int64_t pts = 0;
  int quantizer = kFirstQuantizer;
  bool key_requested = false;  // the next frame that fits is an intra frame

  // TurboJPEG
  tjhandle tj = nullptr;
  Buffer jpeg;  // the worst case, when `out` is smaller
  Buffer rgb;   // any other picture in BGRX when its layout is not one TurboJPEG reads
  std::unique_ptr<JpegCheck> check;  // made at the first JPEG frame
  CarryTest carry_test;              // what the other end takes of a camera's JPEG
  std::string not_carried;           // why it did not take the last one
  bool broken = false;               // the last frame was a JPEG that is not whole
  const char* recompressed = "";     // why the last JPEG frame did not go as it is

  State(codec_t c, int frames_per_second) : codec(c), fps(std::max(1, frames_per_second)) {}
  ~State() {
    if (tj != nullptr) tjDestroy(tj);
  }

  template <class... Args>
  void say(const char* format, Args... args) {
    std::snprintf(error.data(), error.size(), format, args...);
  }
  template <class... Args>
  std::nullopt_t fail(const char* format, Args... args) {
    say(format, args...);
    return std::nullopt;
  }
  std::optional<Encoded> too_large(std::size_t bytes, Size s, std::size_t limit) {
    oversized = Encoded{bytes, s.width, s.height, false};
    return fail("%s frame of %dx%d is %zu bytes, more than the %zu bytes a message holds%s",
                codec_name(codec), s.width, s.height, bytes, limit,
                codec == RAW ? "; JPEG, H263 and MPEG send it compressed" : "");
  }

  std::optional<Encoded> raw(const Frame& frame, const Shown& shown, std::span<std::uint8_t> out);
  std::optional<Encoded> jpeg_frame(const Frame& frame, Size s, std::span<std::uint8_t> out);
  std::optional<Encoded> av_frame(const Frame& frame, Size s, std::span<std::uint8_t> out);
  bool open(Size s);
  bool writable_frame();
};

std::optional<Encoder::Encoded> Encoder::State::raw(const Frame& frame, const Shown& shown,
                                                    std::span<std::uint8_t> out) {
  const Fourcc layout = raw_layout_for(shown.layout);
  const std::size_t bytes = picture_size(layout, shown.width, shown.height);
  if (bytes > out.size()) return too_large(bytes, {shown.width, shown.height}, out.size());
  if (!converter.convert(frame, Picture{layout, shown.width, shown.height, 0, out.first(bytes)})) {
    return fail("%s", converter.error());
  }
  return Encoded{bytes, shown.width, shown.height, true};
}

std::optional<Encoder::Encoded> Encoder::State::jpeg_frame(const Frame& frame, Size s,
                                                           std::span<std::uint8_t> out) {
  const int w = s.width;
  const int h = s.height;
  const bool scaled = frame.width != w || frame.height != h;
  const bool compressed = frame.format == fourcc("MJPG") || frame.format == fourcc("JPEG");
  if (compressed && !scaled) {
    // A camera's JPEG goes on as it is where it can.
    if (!check) check = std::make_unique<JpegCheck>();
    const JpegVerdict v = check->check({frame.plane[0], frame.size}, w, h);
    switch (v.kind) {
      case JpegVerdict::broken:
        broken = true;
        return fail("the camera's JPEG frame is not whole: %s", v.why);
      case JpegVerdict::pass:
        if (carry_test) not_carried = carry_test({frame.plane[0], v.length});
        if (!carry_test || not_carried.empty()) {
          if (v.length > out.size()) return too_large(v.length, s, out.size());
          std::memcpy(out.data(), frame.plane[0], v.length);
          return Encoded{v.length, w, h, true};
        }
        recompressed = not_carried.c_str();
        break;
      case JpegVerdict::recompress:
        recompressed = v.why;
        break;
    }
  }
  if (tj == nullptr && (tj = tjInitCompress()) == nullptr) {
    return fail("no JPEG compressor: %s", tjGetErrorStr2(nullptr));
  }
  // With TJFLAG_NOREALLOC TurboJPEG takes the destination to hold the worst
  // case whatever size is passed: compress into `out` only when it does.
  int pixels = scaled ? -1 : tj_pixels(frame.format);
  const int subsampling = pixels == TJPF_GRAY ? TJSAMP_GRAY : TJSAMP_420;
  const unsigned long worst = tjBufSize(w, h, subsampling);
  unsigned char* dest = worst <= out.size() ? out.data() : jpeg.get(worst).data();
  unsigned long bytes = 0;
  constexpr int flags = TJFLAG_NOREALLOC | TJFLAG_FASTDCT;
  // RGB that TurboJPEG reads as it is; anything else (a camera's YUV, a
  // JPEG frame that is compressed again) through 32-bit pixels. JPEG codes
  // full-range samples: a camera's studio-range YUV would have to be widened
  // first, and libswscale's range conversion (its general path) costs more
  // than its direct YUV-to-RGB path and libjpeg-turbo's vector RGB-to-YCbCr
  // together (measured at 640x480: 2.5 against 0.8 ms a frame).
  const std::uint8_t* rows = frame.plane[0];
  int pitch = frame.pitch[0];
  if (pixels < 0) {
    const Picture bgrx{fourcc("BGR4"), w, h, 0, rgb.get(picture_size(fourcc("BGR4"), w, h))};
    if (!converter.convert(frame, bgrx)) return fail("%s", converter.error());
    pixels = TJPF_BGRX;
    rows = bgrx.bytes.data();
    pitch = 4 * w;
  }
  if (tjCompress2(tj, rows, w, pitch, h, pixels, &dest, &bytes, subsampling, kJpegQuality, flags) !=
      0) {
    return fail("JPEG compression failed: %s", tjGetErrorStr2(tj));
  }
  if (bytes > out.size()) return too_large(bytes, {w, h}, out.size());
  if (dest != out.data()) std::memcpy(out.data(), dest, bytes);
  return Encoded{bytes, w, h, true};
}

bool Encoder::State::open(Size s) {
  context.reset();
  frame.reset();
  const char* name = codec == H261      ? "h261"
                     : codec == MPEG    ? "mpeg1video"
                     : h263_standard(s) ? "h263"
                                        : "h263p";
  const AVCodec* av_codec = avcodec_find_encoder_by_name(name);
  if (av_codec == nullptr) {
    say("libavcodec has no %s encoder", name);
    return false;
  }
  context.reset(avcodec_alloc_context3(av_codec));
  frame.reset(av_frame_alloc());
  if (!packet) packet.reset(av_packet_alloc());
  if (!context || !frame || !packet) {
    say("out of memory");
    return false;
  }
  AVCodecContext& c = *context;
  c.width = s.width;
  c.height = s.height;
  c.pix_fmt = AV_PIX_FMT_YUV420P;
  const int rate = codec == MPEG ? mpeg_rate(fps) : fps;
  c.time_base = AVRational{1, rate};
  c.framerate = AVRational{rate, 1};
  c.gop_size = key_frame_interval(fps);
  c.max_b_frames = 0;
  c.thread_count = 1;
  // A fixed quantizer: quality independent of the picture's size.
  c.flags |= AV_CODEC_FLAG_QSCALE;
  c.global_quality = FF_QP2LAMBDA * quantizer;
  if (codec == MPEG) {
    // MPEG-1 knows 10 frames a second only as an extension, and without
    // low delay holds each frame back until the next.
    c.strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    c.flags |= AV_CODEC_FLAG_LOW_DELAY;
  } else {
    // H.261 and H.263: each macroblock coded the way that comes out best for
    // its bits. At a fine quantizer, a block that changes sharply (a light
    // switched on) has a difference too large for their coefficients (at
    // most 127 steps): the simple decision codes it predicted anyway,
    // clipped, and the block comes out grey (111 for 255). Coded intra, it
    // comes out right. MPEG-1's coefficients reach twice as far: there a full
    // black-to-white step overshoots them by little (223 for 255, mended by
    // the next frame), and the simple decision keeps its large pictures cheap
    // (the other costs three quarters more at 640x480).
    c.mb_decision = FF_MB_DECISION_RD;
  }
  if (const int rc = avcodec_open2(&c, av_codec, nullptr); rc < 0) {
    context.reset();
    say("%s encoder refused %dx%d: %s", name, s.width, s.height, av_error_text(rc).data());
    return false;
  }
  size = s;
  pitch = (s.width + 63) & ~63;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = s.width;
  frame->height = s.height;
  return writable_frame();
}

// The encoder may still hold the last frame's pixels: then the next frame
// goes into new ones. Planes one after the other, as the Converter writes
// them, with a spare macroblock row after them for the encoder's reads.
bool Encoder::State::writable_frame() {
  if (frame->buf[0] != nullptr && av_buffer_is_writable(frame->buf[0]) != 0) return true;
  const std::size_t bytes = picture_size(fourcc("YU12"), pitch, size.height) + 16 * pitch;
  av_buffer_unref(&frame->buf[0]);
  frame->buf[0] = av_buffer_alloc(bytes);
  if (frame->buf[0] == nullptr) {
    say("out of memory");
    return false;
  }
  const std::optional<Frame> planes = Frame::in_buffer(fourcc("YU12"), size.width, size.height,
                                                       pitch, {frame->buf[0]->data, bytes});
  for (int i = 0; i < 3; ++i) {
    frame->data[i] = const_cast<std::uint8_t*>(planes->plane[i]);
    frame->linesize[i] = planes->pitch[i];
  }
  return true;
}

std::optional<Encoder::Encoded> Encoder::State::av_frame(const Frame& shown, Size s,
                                                         std::span<std::uint8_t> out) {
  if ((!context || !(size == s)) && !open(s)) return std::nullopt;
  if (!writable_frame()) return std::nullopt;
  const Picture yuv{
      fourcc("YU12"), s.width, s.height, pitch, {frame->buf[0]->data, frame->buf[0]->size}};
  if (!converter.convert(shown, yuv)) return fail("%s", converter.error());
  frame->pts = pts++;
  frame->quality = FF_QP2LAMBDA * quantizer;
  frame->pict_type = key_requested ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (const int rc = avcodec_send_frame(context.get(), frame.get()); rc < 0) {
    return fail("%s encoder failed: %s", codec_name(codec), av_error_text(rc).data());
  }
  if (const int rc = avcodec_receive_packet(context.get(), packet.get()); rc < 0) {
    return fail("%s encoder gave no frame: %s", codec_name(codec), av_error_text(rc).data());
  }
  const auto bytes = static_cast<std::size_t>(packet->size);
  const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  const bool fits = bytes <= out.size();
  if (fits) std::memcpy(out.data(), packet->data, bytes);
  av_packet_unref(packet.get());
  if (!fits) {
    quantizer = std::min(kLastQuantizer, 2 * quantizer);
    return too_large(bytes, s, out.size());
  }
  if (key) key_requested = false;
  return Encoded{bytes, s.width, s.height, key};
}

Encoder::Encoder(codec_t codec, int frames_per_second)
    : state_(std::make_unique<State>(codec, frames_per_second)) {
  route_library_log();
}
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

void Encoder::request_key_frame() {
  state_->key_requested = true;
}

codec_t Encoder::codec() const {
  return state_->codec;
}
const char* Encoder::error() const {
  return state_->error.data();
}
Encoder::Encoded Encoder::too_large() const {
  return state_->oversized;
}
bool Encoder::broken() const {
  return state_->broken;
}
void Encoder::set_carry_test(CarryTest test) {
  state_->carry_test = std::move(test);
}

const char* Encoder::recompressed() const {
  return state_->recompressed;
}

std::optional<Encoder::Encoded> Encoder::encode(const Frame& frame, const Shown& shown,
                                                std::span<std::uint8_t> out) {
  State& s = *state_;
  s.error[0] = '\0';
  s.oversized = Encoded{};
  s.broken = false;
  s.recompressed = "";
  const Size size = coded_size(s.codec, shown.width, shown.height);
  if (size.width == 0) return s.fail("bad picture size %dx%d", shown.width, shown.height);
  switch (s.codec) {
    case RAW:
      return s.raw(frame, shown, out);
    case JPEG:
      return s.jpeg_frame(frame, size, out);
    case H261:
    case H263:
    case MPEG:
      return s.av_frame(frame, size, out);
  }
  return s.fail("unknown codec %d", static_cast<int>(s.codec));
}

std::optional<Encoder::Encoded> Encoder::encode(const Frame& shown, std::span<std::uint8_t> out) {
  return encode(shown, Shown{shown.format, shown.width, shown.height}, out);
}

std::optional<Encoder::Encoded> Encoder::encode(const Picture& shown, std::span<std::uint8_t> out) {
  const std::optional<Frame> frame =
      Frame::in_buffer(shown.format, shown.width, shown.height, shown.bytesperline, shown.bytes);
  if (!frame) {
    return state_->fail("bad picture: %dx%d, %d bytes per line, %zu bytes", shown.width,
                        shown.height, shown.bytesperline, shown.bytes.size());
  }
  return encode(*frame, out);
}

}  // namespace lanav::media
