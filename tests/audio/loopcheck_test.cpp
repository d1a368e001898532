// The search for the signal in a recording that does not carry it bit for
// bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "loopcheck.h"

namespace {

TEST(FindLags, FollowsTheSignalThroughNoiseAndALatencyStepAndSkipsSilence) {
  std::mt19937 rng(7);
  std::string feed(64000, '\0');
  for (auto& c : feed) c = static_cast<char>(rng());
  // The recording: 1600 bytes of silence, the first half of the signal, 240
  // bytes of silence (the latency grows by 15 ms), the rest but its last
  // 8000 bytes; loud noise over all of it.
  const std::string silence(16000, '\x80');
  std::string out = silence.substr(0, 1600) + feed.substr(0, 32000) + silence.substr(0, 240) +
                    feed.substr(32000, 24000) + silence.substr(0, 8000);
  std::uniform_int_distribution<int> noise(-40, 40);
  for (auto& c : out)
    c = static_cast<char>(std::clamp(static_cast<unsigned char>(c) + noise(rng), 0, 255));

  const auto lags = find_lags(feed, out, 4000, 16000);
  ASSERT_EQ(lags.size(), 14u);  // windows 0-13; 14 and 15 never came out
  for (const LoopLag& l : lags) {
    EXPECT_EQ(l.lag, l.feed < 32000 ? 1600u : 1840u) << "window at " << l.feed;
    EXPECT_GT(l.correlation, 0.5);
  }
}

}  // namespace
