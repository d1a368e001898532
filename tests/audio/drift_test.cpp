// The drift's control loop against a simulated queue (two clocks, arrivals
// with jitter, a device pointer that moves in ticks), and the compensator on
// the real libswresample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "drift.h"

namespace {

using lanav::odo::Compensator;
using lanav::odo::DriftControl;

constexpr double kRate = kOdoRate;

struct Clocks {
  double drift_ppm;          // the receiving device's clock against the sender's
  double jitter_ms;          // arrivals late by up to this much
  double stall_every_s = 0;  // now and then an arrival 150 ms late: a stalled machine
  // Now and then playing starts afresh (an underrun, a drop at the bound),
  // the queue 10 ms off where it was, either way in turn.
  double restart_every_s = 0;
};

struct Outcome {
  double measured_ppm;
  double worst_ms;  // farthest the queue went from its level once it was known
  double last_ms;   // where it ended
  bool ever_compensated;
};

// Messages of 20 ms recorded on the sender's clock arrive with jitter and are
// queued as the control stretches them; the device plays at its own rate,
// its position seen in 4 ms ticks. The queue's depth is looked at after each
// arrival, as the player does.
Outcome simulate(const Clocks& run, double seconds) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> late(0, run.jitter_ms / 1000);
  DriftControl control;
  const auto start = DriftControl::Clock::time_point{} + std::chrono::hours(1);
  double queued = 0;  // samples handed to the player so far (stretched)
  const double margin = 600;
  const double device_rate = kRate * (1 + run.drift_ppm * 1e-6);
  Outcome o{0, 0, 0, false};
  double level = -1;
  double next_stall = run.stall_every_s;
  double next_restart = run.restart_every_s;
  double added = 0;  // by the compensation
  int restarts = 0;
  for (int k = 0; k * 0.02 < seconds; ++k) {
    const double sent = k * 0.02;
    double at = sent + late(rng);
    const bool stalled = run.stall_every_s > 0 && sent >= next_stall;
    if (stalled) {
      at += 0.15;
      next_stall += run.stall_every_s;
    }
    const double c = control.compensation_ppm();
    if (c != 0) o.ever_compensated = true;
    queued += 320 * (1 + c * 1e-6);
    added += 320 * c * 1e-6;
    if (run.restart_every_s > 0 && sent >= next_restart) {
      control.restart();
      queued += (restarts++ % 2 == 0 ? 160 : -160);
      level = -1;
      next_restart += run.restart_every_s;
    }
    // Playing starts a margin after the first message.
    const double played = std::max(0.0, (at - margin / kRate) * device_rate);
    const double seen = std::floor(played / 64) * 64;  // the pointer moves by ticks
    const double depth = queued + margin - seen;
    control.observe(start + std::chrono::microseconds(static_cast<std::int64_t>(at * 1e6)),
                    static_cast<int>(depth), std::llround(added));
    // The queue as the sender's timeline sees it, without the arrivals'
    // jitter: what latency the listener hears.
    const double exact = queued + margin - std::max(0.0, (sent - margin / kRate) * device_rate);
    if (control.holding()) {
      if (level < 0) level = exact;
      o.worst_ms = std::max(o.worst_ms, std::abs(exact - level) * 1000 / kRate);
      o.last_ms = (exact - level) * 1000 / kRate;
    }
  }
  o.measured_ppm = control.drift_ppm();
  return o;
}

// Drift either way, with and without the scheduling of a busy machine: the
// drift is measured and the queue stays within a few milliseconds of its
// level, at its level in the end.
TEST(DriftControl, KeepsTheQueueAtItsLevelAgainstDrift) {
  struct Case {
    Clocks clocks;
    double worst_ms;
  };
  const Case cases[] = {{{200, 5}, 7},         {{-200, 5}, 7},        {{200, 15, 7}, 7},
                        {{-200, 15, 7}, 7},    {{600, 5}, 11},        {{-40, 5}, 5},
                        {{200, 15, 7, 25}, 7}, {{-200, 15, 7, 25}, 7}};
  for (const auto& [r, worst_ms] : cases) {
    SCOPED_TRACE(testing::Message()
                 << r.drift_ppm << " ppm, jitter " << r.jitter_ms << " ms, stalls every "
                 << r.stall_every_s << " s, restarts every " << r.restart_every_s << " s");
    const Outcome o = simulate(r, 300);
    EXPECT_NEAR(o.measured_ppm, r.drift_ppm, 15);
    EXPECT_LT(o.worst_ms, worst_ms);
    EXPECT_LT(std::abs(o.last_ms), 3.5);
  }
}

// Where both ends share one clock, jitter alone never makes the control
// stretch anything: the sound passes as it came.
TEST(DriftControl, WithoutDriftNothingIsStretched) {
  for (const Clocks& r : {Clocks{0, 5}, Clocks{0, 15, 7}, Clocks{0, 15, 7, 25}}) {
    const Outcome o = simulate(r, 600);
    EXPECT_FALSE(o.ever_compensated) << "jitter " << r.jitter_ms << " ms";
    EXPECT_LT(std::abs(o.measured_ppm), DriftControl::kLeastDriftPpm);
  }
}

std::vector<uchar> sine(std::size_t samples, double hz) {
  std::vector<uchar> s(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    s[i] = static_cast<uchar>(std::lround(
        128 + 90 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate)));
  }
  return s;
}

int largest_step(const std::vector<uchar>& s) {
  int most = 0;
  for (std::size_t i = 1; i < s.size(); ++i) most = std::max(most, std::abs(s[i] - s[i - 1]));
  return most;
}

// Sound through the compensator in the player's pieces, asked `ppm` for the
// first `stretched` pieces and nothing after.
std::vector<uchar> through(Compensator& c, const std::vector<uchar>& in, double ppm,
                           std::size_t stretched) {
  std::vector<uchar> out;
  for (std::size_t at = 0, piece = 0; at < in.size(); at += 320, ++piece) {
    const std::size_t n = std::min<std::size_t>(320, in.size() - at);
    EXPECT_TRUE(c.run({in.data() + at, n}, piece < stretched ? ppm : 0, out)) << c.error();
  }
  c.flush(out);
  return out;
}

// Nothing asked: bit for bit, with no resampler involved.
TEST(Compensator, PassesSoundAsItIsWhileNothingIsAsked) {
  Compensator c;
  const auto in = sine(16000, 440);
  EXPECT_EQ(through(c, in, 0, 0), in);
  EXPECT_FALSE(c.active());
}

// Stretched or squeezed by the asked rate, without a click where it starts,
// between stretches or where it stops; after that the sound is as it came.
TEST(Compensator, StretchesByTheAskedRateWithoutAClick) {
  const auto in = sine(10 * 16000, 440);
  const int smooth = largest_step(in);
  for (const double ppm : {200.0, -200.0, 1500.0, -1500.0}) {
    SCOPED_TRACE(ppm);
    Compensator c;
    // Stretched for the first 8 seconds (400 pieces), then let go.
    const auto out = through(c, in, ppm, 400);
    const double want = ppm * 1e-6 * 8 * 16000;
    EXPECT_NEAR(static_cast<double>(out.size()) - static_cast<double>(in.size()), want, 2.5);
    EXPECT_EQ(c.added(),
              static_cast<std::int64_t>(out.size()) - static_cast<std::int64_t>(in.size()));
    EXPECT_LE(largest_step(out), smooth + 3);
    // The last second passed as it came.
    ASSERT_GE(out.size(), 16000u);
    EXPECT_TRUE(std::equal(out.end() - 16000, out.end(), in.end() - 16000));
  }
}

}  // namespace
