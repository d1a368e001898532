#include "drift.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

namespace lanav::odo {
namespace {

// The queue moves 0.016 samples a second for each part per million between
// the clocks.
constexpr double kSamplesPerPpmSecond = kOdoRate * 1e-6;
// The pull back towards the level: ppm per sample beyond the band (a queue
// 1 ms beyond it comes back within about 16 s).
constexpr double kPull = 4.0;
constexpr double kSmoothing = 0.25;  // of each new second in the smoothed error
// A drift is taken from a line over at least this spread of seconds (about
// 20 seconds of playing).
constexpr double kLeastSpread = 4000;
// A stretch of playing is closed after this many seconds; the older ones
// count this much less each time.
constexpr double kLongestLine = 60;
constexpr double kForget = 0.9;
// Looks further apart than this are a pause in the stream, not a second of it.
constexpr auto kLongestPause = std::chrono::seconds(2);

// libswresample stretches by whole samples over a distance: one or two
// samples over this many (a pitch change of 0.1 to 0.2 %, far below hearing)
// as often as the asked rate makes due.
constexpr int kStretchSamples = 1024;
constexpr int kMostPerStretch = 2;

std::string av_text(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

// The mean of the middle half: arrivals bunched after a stall, or the
// device's pointer moving by whole ticks, do not move it much.
double middle_mean(std::vector<int>& looks) {
  std::sort(looks.begin(), looks.end());
  const std::size_t from = looks.size() / 4, to = looks.size() - looks.size() / 4;
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += looks[i];
  return sum / static_cast<double>(to - from);
}

}  // namespace

bool DriftControl::observe(Clock::time_point now, int depth, std::int64_t added) {
  if (!started_) {
    started_ = true;
    origin_ = now;
  }
  if (looking_ && now - second_start_ > kLongestPause) looks_.clear();
  if (!looking_ || looks_.empty()) {
    looking_ = true;
    second_start_ = now;
  }
  looks_.push_back(depth);
  if (now - second_start_ < std::chrono::seconds(1)) return false;
  const double depth_now = middle_mean(looks_);
  looks_.clear();
  looking_ = false;
  step(std::chrono::duration<double>(now - origin_).count(), depth_now, static_cast<double>(added));
  return true;
}

void DriftControl::restart() {
  looks_.clear();
  looking_ = false;
  skipped_ = settled_ = 0;
  level_ = error_ = 0;
  close_line();
  compensation_ = taken_drift();
}

double DriftControl::taken_drift() const {
  return std::abs(drift_) >= kLeastDriftPpm ? drift_ : 0;
}

void DriftControl::close_line() {
  if (line_.n > 1) {
    older_spread_ = older_spread_ * kForget + line_.spread();
    older_covary_ = older_covary_ * kForget + line_.covary();
  }
  line_ = Line{};
}

void DriftControl::step(double t, double depth, double added) {
  if (skipped_ < kSkipSteps) {
    ++skipped_;
    return;
  }
  ++steps_;
  // The drift: the slope of the depth as the clocks alone move it.
  if (line_.n >= kLongestLine) close_line();
  const double u = depth - added;
  line_.n += 1;
  line_.t += t;
  line_.u += u;
  line_.tt += t * t;
  line_.tu += t * u;
  const double spread = older_spread_ + line_.spread();
  if (spread >= kLeastSpread) {
    const double slope = (older_covary_ + line_.covary()) / spread;  // samples a second
    // A queue that shrinks means this device plays faster than the sender
    // records: the drift is positive.
    drift_ = std::clamp(-slope / kSamplesPerPpmSecond, -kMaxDriftPpm, kMaxDriftPpm);
  }
  const double drift = taken_drift();

  if (settled_ < kSettleSteps) {
    level_ += depth / kSettleSteps;
    ++settled_;
    compensation_ = drift;
    return;
  }
  error_ += (depth - level_ - error_) * kSmoothing;
  const double beyond = error_ > kBandSamples    ? error_ - kBandSamples
                        : error_ < -kBandSamples ? error_ + kBandSamples
                                                 : 0;
  compensation_ = std::clamp(drift - kPull * beyond, -kMaxCompensationPpm, kMaxCompensationPpm);
}

// ---- Compensator ----

void Compensator::SwrFree::operator()(SwrContext* c) const {
  swr_free(&c);
}

Compensator::Compensator() = default;
Compensator::~Compensator() = default;

bool Compensator::run(std::span<const uchar> in, double ppm, std::vector<uchar>& out) {
  if (ppm == 0 || !error_.empty()) {
    flush(out);
    out.insert(out.end(), in.begin(), in.end());
    return error_.empty();
  }
  if (!context_) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* c = nullptr;
    int rc = swr_alloc_set_opts2(&c, &mono, AV_SAMPLE_FMT_U8, kOdoRate, &mono, AV_SAMPLE_FMT_U8,
                                 kOdoRate, 0, nullptr);
    context_.reset(c);
    if (rc >= 0) rc = swr_init(c);
    // Resampling at the same rate, ready to be stretched.
    if (rc >= 0) rc = swr_set_compensation(c, 0, 0);
    if (rc < 0) {
      error_ = "libswresample cannot compensate the clocks' drift: " + av_text(rc);
      context_.reset();
      out.insert(out.end(), in.begin(), in.end());
      return false;
    }
    owed_ = 0;
    stretch_left_ = 0;
  }
  owed_ += ppm * 1e-6 * static_cast<double>(in.size());
  if (stretch_left_ <= 0 && std::abs(owed_) >= 1) {
    const int delta = static_cast<int>(
        std::clamp(std::trunc(owed_), -double{kMostPerStretch}, double{kMostPerStretch}));
    if (const int rc = swr_set_compensation(context_.get(), delta, kStretchSamples); rc < 0) {
      error_ = "libswresample cannot compensate the clocks' drift: " + av_text(rc);
      out.insert(out.end(), in.begin(), in.end());
      return false;
    }
    owed_ -= delta;
    // A little more than the stretch, as the resampler holds some samples
    // back: the next one starts only once this one is done.
    stretch_left_ = kStretchSamples + 64;
  }
  const std::size_t before = out.size();
  if (!convert(in.data(), static_cast<int>(in.size()), out)) {
    out.resize(before);
    out.insert(out.end(), in.begin(), in.end());
    return false;
  }
  stretch_left_ -= static_cast<int>(out.size() - before);
  return true;
}

void Compensator::flush(std::vector<uchar>& out) {
  if (!context_) return;
  convert(nullptr, 0, out);
  context_.reset();
}

bool Compensator::convert(const uchar* in, int samples, std::vector<uchar>& out) {
  SwrContext* c = context_.get();
  const int room = swr_get_out_samples(c, samples) + 16;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(room));
  std::uint8_t* to = out.data() + at;
  const int n = swr_convert(c, &to, room, in == nullptr ? nullptr : &in, samples);
  if (n < 0) {
    out.resize(at);
    error_ = "libswresample failed to compensate the clocks' drift: " + av_text(n);
    return false;
  }
  out.resize(at + static_cast<std::size_t>(n));
  added_ += n - samples;
  return true;
}

}  // namespace lanav::odo
