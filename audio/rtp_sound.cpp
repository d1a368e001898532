/*
 * Turns the sound module's unsigned 8-bit mono 16 kHz samples into RTP payloads and back, as L16
 * (libavcodec's big-endian PCM coder) or Opus (libopus). An encoder widens the samples to 16-bit
 * with libswresample, codes them, and hands each payload to a FrameSink with the index of its
 * first sample. A decoder decodes, then narrows the result to the module's format, converting rate
 * and channels on the way. The open() factories pick the kind of coder, leave a reason in *why and
 * return null when it cannot be set up; later failures are kept through fail(). For lost packets,
 * L16 conceals with silence and cannot recover, while Opus uses its own concealment and in-band
 * FEC.
 */
#include "rtp_sound.h"

#include <opus.h>

#include <algorithm>
#include <array>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace lanav::odo {
namespace {

using rtp::payload::Encoding;

constexpr uchar kSilence = 0x80;  // unsigned 8-bit samples rest at mid-scale
// 120 ms at 16000 samples per second is 1920 samples.
constexpr int kOpusLongestFrame = 120 * kOdoRate / 1000;  // what one Opus packet can hold

std::string av_text(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

// Each deleter passes the address of its own copy of the pointer, because these free functions
// take a pointer to the pointer.
struct SwrFree {
  void operator()(SwrContext* c) const { swr_free(&c); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct OpusEncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
struct OpusDecoderFree {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

// Converts between 16-bit samples (at `rate`, `channels`) and the sound
// module's format, in either direction.
class Converter {
 public:
  bool open(bool to_module, int rate, int channels, std::string* why) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO, other{};
    av_channel_layout_default(&other, channels);
    SwrContext* c = nullptr;
    // With to_module the conversion runs from S16 at `rate` and `channels` to U8 mono at kOdoRate;
    // without it, the other way round.
    const int rc = to_module ? swr_alloc_set_opts2(&c, &mono, AV_SAMPLE_FMT_U8, kOdoRate, &other,
                                                   AV_SAMPLE_FMT_S16, rate, 0, nullptr)
                             : swr_alloc_set_opts2(&c, &other, AV_SAMPLE_FMT_S16, rate, &mono,
                                                   AV_SAMPLE_FMT_U8, kOdoRate, 0, nullptr);
    // The context is owned before its result is checked, so it is also freed on the failure path.
    context_.reset(c);
    if (rc < 0 || swr_init(c) < 0) {
      *why = "libswresample cannot convert the samples: " + av_text(rc < 0 ? rc : swr_init(c));
      return false;
    }
    // Bytes per output sample frame: 1 for U8 mono, 2 per channel for S16.
    out_bytes_ = to_module ? 1 : 2 * channels;
    out_rate_ = to_module ? kOdoRate : rate;
    in_rate_ = to_module ? rate : kOdoRate;
    return true;
  }
  // Converts `samples` sample frames at `in`; the result stays valid until
  // the next call. Empty on failure.
  std::span<const std::uint8_t> convert(const std::uint8_t* in, int samples) {
    // swr_get_delay in input-rate units plus the new samples, rescaled to the output rate and
    // rounded up: 320 samples from 16000 to 48000 Hz with no delay give 960, plus one slot of
    // slack.
    const int room = static_cast<int>(av_rescale_rnd(
        swr_get_delay(context_.get(), in_rate_) + samples, out_rate_, in_rate_, AV_ROUND_UP));
    // The vector is reused, so the returned span lasts only until the next convert call on this
    // object.
    out_.resize(static_cast<std::size_t>(room + 1) * out_bytes_);
    std::uint8_t* out = out_.data();
    const int n = swr_convert(context_.get(), &out, room + 1, &in, samples);
    if (n < 0) return {};
    return {out_.data(), static_cast<std::size_t>(n) * out_bytes_};
  }

 private:
  std::unique_ptr<SwrContext, SwrFree> context_;
  std::vector<std::uint8_t> out_;
  std::size_t out_bytes_ = 1;
  int out_rate_ = kOdoRate, in_rate_ = kOdoRate;
};

// libavcodec's coder of big-endian 16-bit samples.
std::unique_ptr<AVCodecContext, CodecFree> open_pcm(bool encoder, int rate, int channels,
                                                    std::string* why) {
  // The same codec id serves both ways: the encoder writes native S16 as big-endian bytes, and the
  // decoder reads them back.
  const AVCodec* codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_PCM_S16BE)
                                 : avcodec_find_decoder(AV_CODEC_ID_PCM_S16BE);
  std::unique_ptr<AVCodecContext, CodecFree> c(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!c) {
    *why = "libavcodec has no 16-bit big-endian PCM coder";
    return nullptr;
  }
  c->sample_fmt = AV_SAMPLE_FMT_S16;
  c->sample_rate = rate;
  av_channel_layout_default(&c->ch_layout, channels);
  if (const int rc = avcodec_open2(c.get(), codec, nullptr); rc < 0) {
    *why = "libavcodec cannot open its PCM coder: " + av_text(rc);
    return nullptr;
  }
  return c;
}

// Runs `in` (16-bit samples of `channels`) through a PCM coder of libavcodec
// (either way round); appends what comes out to `out`.
bool run_pcm(AVCodecContext* c, std::span<const std::uint8_t> in, int channels,
             std::vector<std::uint8_t>& out) {
  const std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  const std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return false;
  // Sample frames are bytes / (2 * channels): 640 bytes of mono give 320.
  const int samples = static_cast<int>(in.size() / (2 * static_cast<std::size_t>(channels)));
  if (av_codec_is_encoder(c->codec)) {
    frame->format = AV_SAMPLE_FMT_S16;
    frame->sample_rate = c->sample_rate;
    frame->nb_samples = samples;
    if (av_channel_layout_copy(&frame->ch_layout, &c->ch_layout) < 0) return false;
    // The frame points at the caller's bytes without copying them; libav's field is not const.
    frame->data[0] = const_cast<std::uint8_t*>(in.data());
    frame->linesize[0] = static_cast<int>(in.size());
    if (avcodec_send_frame(c, frame.get()) < 0) return false;
    // Collects every packet the coder has ready; any nonzero result ends the loop.
    while (avcodec_receive_packet(c, packet.get()) == 0) {
      out.insert(out.end(), packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
    return true;
  }
  packet->data = const_cast<std::uint8_t*>(in.data());
  packet->size = static_cast<int>(in.size());
  if (avcodec_send_packet(c, packet.get()) < 0) return false;
  while (avcodec_receive_frame(c, frame.get()) == 0) {
    // The samples are interleaved S16, so a frame's bytes all lie in data[0].
    const auto bytes = static_cast<std::size_t>(frame->nb_samples) * 2 * channels;
    out.insert(out.end(), frame->data[0], frame->data[0] + bytes);
    av_frame_unref(frame.get());
  }
  return true;
}

class L16Encoder final : public SoundEncoder {
 public:
  bool open(std::string* why) {
    coder_ = open_pcm(true, kOdoRate, 1, why);
    // The converter widens U8 to S16 at the same 16 kHz mono.
    return coder_ && widen_.open(false, kOdoRate, 1, why);
  }
  bool encode(std::span<const uchar> sound, const FrameSink& sink) override {
    const auto wide = widen_.convert(sound.data(), static_cast<int>(sound.size()));
    wire_.clear();
    // Widening must yield exactly 2 bytes per sample; any other length is treated as a failure.
    if (wide.size() != 2 * sound.size() || !run_pcm(coder_.get(), wide, 1, wire_)) {
      return fail("16-bit samples could not be made of the recording");
    }
    // Timestamps count samples since open: after two 320-byte messages, the third starts at 640.
    const std::int64_t first = samples_;
    samples_ += static_cast<std::int64_t>(sound.size());
    return sink(wire_, first);
  }

 private:
  std::unique_ptr<AVCodecContext, CodecFree> coder_;
  Converter widen_;
  std::vector<std::uint8_t> wire_;
  std::int64_t samples_ = 0;
};

class OpusSoundEncoder final : public SoundEncoder {
 public:
  bool open(int frame_ms, std::string* why) {
    // The longest frame Opus has that fits, in tenths of a millisecond.
    int tenths = 200;
    while (tenths > 25 && tenths > frame_ms * 10) tenths /= 2;
    frame_ = kOdoRate * tenths / 10000;
    int rc = OPUS_OK;
    encoder_.reset(opus_encoder_create(kOdoRate, 1, OPUS_APPLICATION_VOIP, &rc));
    if (rc != OPUS_OK) {
      *why = std::string("libopus cannot make an encoder: ") + opus_strerror(rc);
      return false;
    }
    // In-band FEC puts redundancy in each packet that OpusSoundDecoder::recover uses to rebuild
    // the packet before it; the results of these ctl calls are not checked.
    opus_encoder_ctl(encoder_.get(), OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder_.get(), OPUS_SET_PACKET_LOSS_PERC(5));
    opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(32000));
    return widen_.open(false, kOdoRate, 1, why);
  }
  bool encode(std::span<const uchar> sound, const FrameSink& sink) override {
    const auto wide = widen_.convert(sound.data(), static_cast<int>(sound.size()));
    if (wide.size() != 2 * sound.size()) return fail("16-bit samples could not be made");
    const auto* samples = reinterpret_cast<const opus_int16*>(wide.data());
    // Samples that do not fill a frame wait in pending_ for the next call: with 320-sample frames,
    // a 500-sample message gives one packet and leaves 180.
    pending_.insert(pending_.end(), samples, samples + sound.size());
    std::size_t at = 0;
    std::array<std::uint8_t, 1000> packet{};
    for (; pending_.size() - at >= static_cast<std::size_t>(frame_); at += frame_) {
      const int n = opus_encode(encoder_.get(), pending_.data() + at, frame_, packet.data(),
                                static_cast<opus_int32>(packet.size()));
      if (n < 0) return fail(std::string("libopus cannot encode: ") + opus_strerror(n));
      // Each packet is stamped with the index of its first sample.
      if (!sink({packet.data(), static_cast<std::size_t>(n)}, samples_)) return false;
      samples_ += frame_;
    }
    // Coded frames are removed once, after the loop, rather than one by one.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }

 private:
  std::unique_ptr<OpusEncoder, OpusEncoderFree> encoder_;
  Converter widen_;
  int frame_ = 320;
  std::vector<opus_int16> pending_;
  std::int64_t samples_ = 0;
};

class L16Decoder final : public SoundDecoder {
 public:
  bool open(int rate, int channels, std::string* why) {
    channels_ = channels;
    coder_ = open_pcm(false, rate, channels, why);
    // narrow_ goes from the stream's rate and channels to the module's U8 mono at 16 kHz.
    return coder_ && narrow_.open(true, rate, channels, why);
  }
  std::span<const uchar> decode(std::span<const std::uint8_t> frame) override {
    wide_.clear();
    if (!run_pcm(coder_.get(), frame, channels_, wide_)) {
      fail("the 16-bit samples could not be read");
      return {};
    }
    const auto out =
        narrow_.convert(wide_.data(), static_cast<int>(wide_.size() / (2 * channels_)));
    // Empty output from non-empty input is a failure; empty input simply gives empty output.
    if (out.empty() && !wide_.empty()) fail("the 16-bit samples could not be converted");
    return out;
  }
  // L16 carries no redundancy, so nothing can be recovered.
  std::span<const uchar> recover(std::span<const std::uint8_t>, int) override { return {}; }
  std::span<const uchar> conceal(int samples) override {
    // Concealment is silence of the asked length; a negative count gives none.
    silence_.assign(static_cast<std::size_t>(std::max(samples, 0)), kSilence);
    return silence_;
  }

 private:
  int channels_ = 1;
  std::unique_ptr<AVCodecContext, CodecFree> coder_;
  Converter narrow_;
  std::vector<std::uint8_t> wide_;
  std::vector<uchar> silence_;
};

class OpusSoundDecoder final : public SoundDecoder {
 public:
  bool open(std::string* why) {
    int rc = OPUS_OK;
    // The decoder runs at 16 kHz mono, so its output needs no rate change, only narrowing to U8.
    decoder_.reset(opus_decoder_create(kOdoRate, 1, &rc));
    if (rc != OPUS_OK) {
      *why = std::string("libopus cannot make a decoder: ") + opus_strerror(rc);
      return false;
    }
    return narrow_.open(true, kOdoRate, 1, why);
  }
  std::span<const uchar> decode(std::span<const std::uint8_t> frame) override {
    // Leaves room for the longest Opus frame; opus_decode reports how many samples it actually
    // wrote.
    return run(frame.data(), static_cast<opus_int32>(frame.size()), kOpusLongestFrame, 0);
  }
  std::span<const uchar> recover(std::span<const std::uint8_t> next, int samples) override {
    // The lost length must lie between 1 and 1920 samples and the next packet must be present; fec
    // 1 asks libopus to rebuild those samples from that packet's redundant data.
    if (samples <= 0 || samples > kOpusLongestFrame || next.empty()) return {};
    const auto out = run(next.data(), static_cast<opus_int32>(next.size()), samples, 1);
    // Whether or not recovery worked, no error is left behind.
    error_.clear();
    return out;
  }
  std::span<const uchar> conceal(int samples) override {
    // Concealment comes in whole 2.5 ms steps, at most one Opus packet's
    // worth at a time.
    concealed_.clear();
    // 16000 / 400 = 40 samples, 2.5 ms.
    constexpr int kStep = kOdoRate / 400;
    while (samples > 0) {
      // For 100 samples, n = 80 (two steps); if libopus returns them, the remaining 20 round to n
      // = 0 and become silence. 4000 samples go as 1920, 1920 and 160.
      const int n = std::min(samples, kOpusLongestFrame) / kStep * kStep;
      // A null packet asks libopus for its loss concealment.
      const auto part = n > 0 ? run(nullptr, 0, n, 0) : std::span<const uchar>{};
      // When libopus yields nothing, the rest is filled with silence so that the length asked for
      // is kept.
      if (part.empty()) {
        concealed_.insert(concealed_.end(), static_cast<std::size_t>(samples), kSilence);
        break;
      }
      concealed_.insert(concealed_.end(), part.begin(), part.end());
      samples -= static_cast<int>(part.size());
    }
    return concealed_;
  }

 private:
  std::span<const uchar> run(const std::uint8_t* data, opus_int32 size, int samples, int fec) {
    pcm_.resize(static_cast<std::size_t>(samples));
    const int n = opus_decode(decoder_.get(), data, size, pcm_.data(), samples, fec);
    if (n < 0) {
      fail(std::string("not an Opus packet: ") + opus_strerror(n));
      return {};
    }
    // The result lies in narrow_'s buffer and lasts only until this decoder's next call.
    return narrow_.convert(reinterpret_cast<const std::uint8_t*>(pcm_.data()), n);
  }

  std::unique_ptr<OpusDecoder, OpusDecoderFree> decoder_;
  Converter narrow_;
  std::vector<opus_int16> pcm_;
  std::vector<uchar> concealed_;
};

}  // namespace

SoundEncoder::~SoundEncoder() = default;
SoundDecoder::~SoundDecoder() = default;

// Keeps the reason and returns false, so a caller can write `return fail(...)`.
bool SoundEncoder::fail(std::string why) {
  error_ = std::move(why);
  return false;
}
bool SoundDecoder::fail(std::string why) {
  error_ = std::move(why);
  return false;
}

std::unique_ptr<SoundEncoder> SoundEncoder::open(Encoding encoding, int frame_ms,
                                                 std::string* why) {
  // frame_ms matters only for Opus.
  if (encoding == Encoding::l16) {
    auto e = std::make_unique<L16Encoder>();
    return e->open(why) ? std::move(e) : nullptr;
  }
  if (encoding == Encoding::opus) {
    auto e = std::make_unique<OpusSoundEncoder>();
    return e->open(frame_ms, why) ? std::move(e) : nullptr;
  }
  *why = "sound goes over RTP as L16 or Opus only";
  return nullptr;
}

std::unique_ptr<SoundDecoder> SoundDecoder::open(Encoding encoding, int sample_rate, int channels,
                                                 std::string* why) {
  // Rejects channel counts outside 1 to 8 and rates outside 1000 to 192000 Hz before anything is
  // opened; the message names the values.
  if (channels < 1 || channels > 8 || sample_rate < 1000 || sample_rate > 192000) {
    *why = "a stream of " + std::to_string(channels) + " channels at " +
           std::to_string(sample_rate) + " Hz";
    return nullptr;
  }
  if (encoding == Encoding::l16) {
    auto d = std::make_unique<L16Decoder>();
    return d->open(sample_rate, channels, why) ? std::move(d) : nullptr;
  }
  if (encoding == Encoding::opus) {
    auto d = std::make_unique<OpusSoundDecoder>();
    // The Opus decoder ignores sample_rate and channels: it always decodes at 16 kHz mono.
    return d->open(why) ? std::move(d) : nullptr;
  }
  *why = "sound comes over RTP as L16 or Opus only";
  return nullptr;
}

}  // namespace lanav::odo
