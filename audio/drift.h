// Two sound clocks kept in step: the sender's device records at its own
// rate, this one plays at its own, and the two differ by tens to a few
// hundred parts per million. Left alone, the receiver's queue creeps until
// the bound drops sound or the device runs dry.
//
// DriftControl watches how deep the queue is while playing and works out how
// much the sound must be stretched or squeezed to keep it at the level it
// had when playing started: a slow control loop (proportional and integral)
// on the queue's depth, averaged over each second and smoothed over several,
// so that the jitter of arrivals moves nothing. Its integral is the measured
// drift. Within a dead band around the level it does nothing at all, so
// that where both ends share one clock the sound passes untouched.
//
// Compensator stretches the sound by what the control asks, through
// libswresample's compensation; while nothing is asked (and nothing ever
// was since the last flush) sound passes bit for bit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "libodo.h"

struct SwrContext;

namespace lanav::odo {

class DriftControl {
 public:
  using Clock = std::chrono::steady_clock;

  // Half the dead band around the level, in samples (3 ms).
  static constexpr double kBandSamples = 3.0 * kOdoRate / 1000;
  // The most drift taken for real, and the most compensation asked.
  static constexpr double kMaxDriftPpm = 1000;
  static constexpr double kMaxCompensationPpm = 2000;

  // One look at the queue while playing: `depth` samples lie ahead of what
  // is heard now. True when it closed a second of looks (a step of the
  // control).
  bool observe(Clock::time_point now, int depth);

  // Playing started afresh (after an underrun, or sound dropped at the
  // bound): the level is taken anew; the measured drift stays.
  void restart();

  // How much to stretch the sound now, in parts per million: positive plays
  // more samples than arrive (this device runs fast), negative fewer.
  double compensation_ppm() const { return compensation_; }
  // The drift measured so far: how much faster this device's clock runs
  // than the sender's, in parts per million.
  double drift_ppm() const { return drift_; }
  // Whether the level is known (and so the control at work).
  bool holding() const { return settled_ >= kSettleSteps; }
  // The queue's smoothed distance from its level, in samples.
  double error_samples() const { return error_; }
  // Steps taken since the level was last taken.
  std::uint64_t steps() const { return steps_; }

 private:
  static constexpr int kSkipSteps = 1;    // the first second after a start settles
  static constexpr int kSettleSteps = 3;  // seconds that set the level
  void step(double depth);

  Clock::time_point second_start_{};
  bool looking_ = false;
  std::vector<int> looks_;
  int skipped_ = 0;
  int settled_ = 0;
  double level_ = 0;
  double error_ = 0;
  double drift_ = 0;
  double compensation_ = 0;
  std::uint64_t steps_ = 0;
};

class Compensator {
 public:
  Compensator();
  ~Compensator();
  Compensator(const Compensator&) = delete;
  Compensator& operator=(const Compensator&) = delete;

  // Appends `in`, stretched by `ppm` parts per million, to `out`. While `ppm`
  // is 0 the resampler is let go (what it held comes first) and sound passes
  // as it is. False, with error(), when libswresample fails; the sound then
  // passes as it is.
  bool run(std::span<const uchar> in, double ppm, std::vector<uchar>& out);
  // Appends what the resampler still holds and lets it go.
  void flush(std::vector<uchar>& out);
  bool active() const { return context_ != nullptr; }
  // Samples added so far (negative: taken away).
  std::int64_t added() const { return added_; }
  const std::string& error() const { return error_; }

 private:
  bool convert(const uchar* in, int samples, std::vector<uchar>& out);

  struct SwrFree {
    void operator()(SwrContext* c) const;
  };
  std::unique_ptr<SwrContext, SwrFree> context_;
  double owed_ = 0;       // samples still to add (negative: to take away)
  int stretch_left_ = 0;  // output samples until the present stretch is done
  std::int64_t added_ = 0;
  std::string error_;
};

}  // namespace lanav::odo
