// Two sound clocks kept in step: the sender's device records at its own
// rate, this one plays at its own, and the two differ by tens to a few
// hundred parts per million. Left alone, the receiver's queue creeps until
// the bound drops sound or the device runs dry.
//
// DriftControl watches how deep the queue is while playing, averaged over
// each second (the middle half of the looks, so that the jitter of arrivals
// and a stall move little). The drift is the slope of the queue's depth,
// less what the compensation itself added, over the seconds seen (a line
// fitted to each stretch of playing between two restarts, the older
// stretches counting less and less). The compensation is that drift, plus
// a slow pull back towards the queue's level where it strays beyond a dead
// band. A drift within a few parts per million of none, with the queue
// within the band, asks for nothing at all, so that where both ends share one
// clock the sound passes untouched.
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
  // A drift measured smaller than this is taken for none.
  static constexpr double kLeastDriftPpm = 15;
  // The most drift taken for real, and the most compensation asked.
  static constexpr double kMaxDriftPpm = 1000;
  static constexpr double kMaxCompensationPpm = 1500;

  // One look at the queue while playing: `depth` samples lie ahead of what
  // is heard now, of which the compensation added `added` so far (negative:
  // took away). True when it closed a second of looks (a step of the
  // control).
  bool observe(Clock::time_point now, int depth, std::int64_t added);

  // Playing started afresh (after an underrun, or sound dropped at the
  // bound): the queue's level is taken anew; the measured drift stays and is
  // compensated meanwhile.
  void restart();

  // How much to stretch the sound now, in parts per million: positive plays
  // more samples than arrive (this device runs fast), negative fewer.
  double compensation_ppm() const { return compensation_; }
  // The drift measured so far: how much faster this device's clock runs
  // than the sender's, in parts per million; 0 until enough was seen.
  double drift_ppm() const { return drift_; }
  // Whether the level is known: a few seconds after playing (re)started.
  bool holding() const { return settled_ >= kSettleSteps; }
  // The queue's smoothed distance from its level, in samples.
  double error_samples() const { return error_; }
  // Steps taken (seconds of playing looked at).
  std::uint64_t steps() const { return steps_; }

 private:
  static constexpr int kSkipSteps = 1;    // the first second after a start settles
  static constexpr int kSettleSteps = 3;  // seconds that set the level
  // One stretch of playing: sums for a line through (second, depth less
  // what the compensation added).
  struct Line {
    double n = 0, t = 0, u = 0, tt = 0, tu = 0;
    double spread() const { return n > 1 ? tt - t * t / n : 0; }  // of the seconds
    double covary() const { return n > 1 ? tu - t * u / n : 0; }  // seconds with depth
  };
  void step(double t, double depth, double added);
  void close_line();
  // The drift that is compensated: none within kLeastDriftPpm.
  double taken_drift() const;

  Clock::time_point origin_{};
  Clock::time_point second_start_{};
  bool started_ = false;
  bool looking_ = false;
  std::vector<int> looks_;
  int skipped_ = 0;
  int settled_ = 0;
  double level_ = 0;
  double error_ = 0;
  Line line_;
  double older_spread_ = 0, older_covary_ = 0;  // of the stretches before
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
