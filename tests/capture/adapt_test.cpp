// The --adapt choice of format, size and interval, from lists like those a
// driver gives.
#include <gtest/gtest.h>

#include "adapt.h"
#include "capdrv.h"

namespace {

using namespace lanav::capture;
using capdrv::fourcc;

const Fourcc kYUYV = fourcc('Y', 'U', 'Y', 'V');
const Fourcc kMJPG = fourcc('M', 'J', 'P', 'G');
const Fourcc kH264 = fourcc('H', '2', '6', '4');
const Fourcc kNV12 = fourcc('N', 'V', '1', '2');
const Fourcc kRGBP = capdrv::kPixRGB565;
const Fourcc kBGR4 = capdrv::kPixBGR32;
const Fourcc kXR24 = capdrv::kPixXR24;

FormatOffer offer(Fourcc code, bool compressed = false) {
  return {code, compressed, {}, std::nullopt};
}

TEST(AdaptChoice, FormatsByPolicy) {
  // The converter of this table reads everything but H264 and NV12.
  const auto readable = [](Fourcc c) { return c != kH264 && c != kNV12; };
  struct Case {
    const char* name;
    std::vector<FormatOffer> offers;
    Fourcc display, wanted;
    std::optional<Fourcc> chosen;
  };
  const Case cases[] = {
      {"display layout first", {offer(kMJPG, true), offer(kYUYV), offer(kRGBP)}, kRGBP, 0, kRGBP},
      {"XR24 is BGR4", {offer(kYUYV), offer(kXR24)}, kBGR4, 0, kXR24},
      {"then uncompressed", {offer(kMJPG, true), offer(kNV12), offer(kYUYV)}, kRGBP, 0, kYUYV},
      {"then MJPEG", {offer(kH264, true), offer(kMJPG, true), offer(kNV12)}, kRGBP, 0, kMJPG},
      {"nothing readable", {offer(kH264, true), offer(kNV12)}, kRGBP, 0, std::nullopt},
      {"the user's format", {offer(kRGBP), offer(kYUYV), offer(kMJPG, true)}, kRGBP, kMJPG, kMJPG},
      {"the user's format missing", {offer(kRGBP), offer(kYUYV)}, kRGBP, kMJPG, std::nullopt},
      {"the user's format unreadable", {offer(kH264, true)}, kRGBP, kH264, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = choose_format(c.offers, c.display, c.wanted, readable);
    ASSERT_EQ(got.has_value(), c.chosen.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->code, *c.chosen) << c.name;
    }
  }
}

TEST(AdaptChoice, SizesNearestAboveElseLargest) {
  FormatOffer listed = offer(kYUYV);
  listed.sizes = {{640, 480}, {176, 144}, {352, 288}, {1280, 720}};
  FormatOffer ranged = offer(kYUYV);
  ranged.span = Range<Size>{{48, 32}, {1920, 1080}, {16, 8}};
  struct Case {
    const FormatOffer* format;
    Size asked, chosen;
  };
  const Case cases[] = {
      {&listed, {176, 144}, {176, 144}},      // offered
      {&listed, {320, 240}, {352, 288}},      // nearest above
      {&listed, {160, 120}, {176, 144}},      // nearest above, below the smallest
      {&listed, {768, 576}, {1280, 720}},     // wider and taller
      {&listed, {1024, 768}, {1280, 720}},    // taller than 720: none above, the largest
      {&listed, {2000, 100}, {1280, 720}},    // none above: the largest
      {&ranged, {176, 144}, {176, 144}},      // on the grid
      {&ranged, {170, 141}, {176, 144}},      // up to the grid
      {&ranged, {20, 20}, {48, 32}},          // up to the least
      {&ranged, {4000, 3000}, {1920, 1080}},  // down to the most
  };
  for (const Case& c : cases) {
    const Size got = choose_size(*c.format, c.asked);
    EXPECT_EQ(got, c.chosen) << c.asked.width << "x" << c.asked.height << " gave " << got.width
                             << "x" << got.height;
  }
  EXPECT_EQ(choose_size(offer(kYUYV), {200, 100}), (Size{200, 100})) << "the driver does not say";
}

TEST(AdaptChoice, SizesAboveTheFixedOnes) {
  FormatOffer yuyv = offer(kYUYV);
  yuyv.sizes = {{640, 480}, {1920, 1080}, {1280, 720}, {1024, 768}};
  FormatOffer mjpg = offer(kMJPG, true);
  mjpg.sizes = {{1280, 720}, {800, 1200}, {1280, 1024}};
  FormatOffer ranged = offer(kNV12);
  ranged.span = Range<Size>{{48, 32}, {4096, 2160}, {16, 8}};
  // Wider or taller counts, each size once across formats, smallest first;
  // 1024x768 itself and ranges give no entry.
  EXPECT_EQ(sizes_above({yuyv, mjpg, ranged}, {1024, 768}),
            (std::vector<Size>{{1280, 720}, {800, 1200}, {1280, 1024}, {1920, 1080}}));
  EXPECT_TRUE(sizes_above({ranged, offer(kYUYV)}, {1024, 768}).empty());
}

TEST(AdaptChoice, IntervalsNearestToTenFramesASecond) {
  const Fraction tenth{1, 10};
  struct Case {
    IntervalOffer offer;
    Fraction chosen;
  };
  const Case cases[] = {
      {{{{1, 30}, {1, 15}, {1, 10}}, std::nullopt}, {1, 10}},
      {{{{1, 30}, {1, 25}}, std::nullopt}, {1, 25}},
      {{{{1, 30}, {1, 15}, {1, 5}}, std::nullopt}, {1, 15}},  // 15 and 5 equally near: faster
      {{{{333333, 10000000}, {1000000, 10000000}}, std::nullopt}, {1000000, 10000000}},
      {{{{0, 1}, {1, 2}}, std::nullopt}, {1, 2}},  // a zero interval is no choice
      {{{}, Range<Fraction>{{1, 60}, {1, 5}, {1, 60}}}, {1, 10}},
      {{{}, Range<Fraction>{{1, 30}, {1, 20}, {1, 1}}}, {1, 20}},
      {{{}, std::nullopt}, {1, 10}},
  };
  for (const Case& c : cases) {
    const Fraction got = choose_interval(c.offer, tenth);
    EXPECT_EQ(got, c.chosen) << got.numerator << "/" << got.denominator;
  }
}

}  // namespace
