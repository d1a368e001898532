// The choice of format, size and interval for adapted capture (see adapt.h).
#include "adapt.h"
#include "xioctl.h"

#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace lanav::capture {
namespace {

// Both JPEG codes count alike, as the last choice of choose_format().
constexpr bool is_jpeg(Fourcc code) {
  return code == V4L2_PIX_FMT_MJPEG || code == V4L2_PIX_FMT_JPEG;
}

// Widened to 64 bits before multiplying, so two 32-bit sides cannot overflow; it is used only to
// compare sizes.
uint64_t area(Size s) {
  return uint64_t{s.width} * s.height;
}

// `v` within [min, max], on the grid of `step` from min, rounded up.
uint32_t fit(uint32_t v, uint32_t min, uint32_t max, uint32_t step) {
  // Anything at or below min gives min; e.g. v 650, min 160, max 1280, step 16 gives 160 + (490 +
  // 15) / 16 * 16 = 656.
  if (v <= min) return min;
  if (step > 1) v = min + (v - min + step - 1) / step * step;
  // Rounding up can pass max, so the result is capped there.
  return std::min(v, max);
}

double seconds(Fraction f) {
  // A zero denominator gives 0 seconds instead of a division by zero.
  return f.denominator == 0 ? 0 : static_cast<double>(f.numerator) / f.denominator;
}

}  // namespace

std::vector<FormatOffer> probe_formats(int fd) {
  std::vector<FormatOffer> out;
  v4l2_fmtdesc desc{};
  desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Each enumeration runs by index until the ioctl fails, which is how the driver ends its list;
  // any other failure ends it the same way.
  for (desc.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
    FormatOffer f;
    f.code = desc.pixelformat;
    f.compressed = desc.flags & V4L2_FMT_FLAG_COMPRESSED;
    v4l2_frmsizeenum fs{};
    fs.pixel_format = desc.pixelformat;
    for (fs.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) == 0; ++fs.index) {
      if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        f.sizes.push_back({fs.discrete.width, fs.discrete.height});
        continue;
      }
      const v4l2_frmsize_stepwise& s = fs.stepwise;
      const bool continuous = fs.type == V4L2_FRMSIZE_TYPE_CONTINUOUS;
      // A stepwise or continuous answer describes the whole range at index 0, so it is stored and
      // the loop stops; continuous ranges get step 1, so fit() puts them on no grid.
      f.span = Range<Size>{{s.min_width, s.min_height},
                           {s.max_width, s.max_height},
                           {continuous ? 1 : s.step_width, continuous ? 1 : s.step_height}};
      break;
    }
    out.push_back(std::move(f));
  }
  return out;
}

IntervalOffer probe_intervals(int fd, Fourcc code, Size size) {
  IntervalOffer out;
  v4l2_frmivalenum fi{};
  fi.pixel_format = code;
  fi.width = size.width;
  fi.height = size.height;
  for (fi.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &fi) == 0; ++fi.index) {
    if (fi.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      out.listed.push_back({fi.discrete.numerator, fi.discrete.denominator});
      continue;
    }
    const v4l2_frmival_stepwise& s = fi.stepwise;
    // As for sizes, a range ends the enumeration; its step is kept as the driver gives it.
    out.span = Range<Fraction>{{s.min.numerator, s.min.denominator},
                               {s.max.numerator, s.max.denominator},
                               {s.step.numerator, s.step.denominator}};
    break;
  }
  return out;
}

std::optional<FormatOffer> choose_format(const std::vector<FormatOffer>& offers, Fourcc display,
                                         Fourcc wanted,
                                         const std::function<bool(Fourcc)>& readable) {
  auto first = [&](auto&& pick) -> std::optional<FormatOffer> {
    const auto it = std::find_if(offers.begin(), offers.end(), pick);
    if (it == offers.end()) return std::nullopt;
    return *it;
  };
  // A named format is the only candidate: when it is absent or unreadable the result is empty,
  // with no fallback.
  if (wanted != 0)
    return first([&](const FormatOffer& f) { return f.code == wanted && readable(f.code); });
  // "XR24" is the memory layout of "BGR4" under another name.
  const bool bgr32 = display == V4L2_PIX_FMT_BGR32;
  // The display's own layout is taken without asking readable(), since it needs no conversion;
  // each search takes the first match in the driver's order.
  if (auto same = first([&](const FormatOffer& f) {
        return f.code == display || (bgr32 && f.code == V4L2_PIX_FMT_XBGR32);
      }))
    return same;
  if (auto raw = first([&](const FormatOffer& f) { return !f.compressed && readable(f.code); }))
    return raw;
  return first([&](const FormatOffer& f) { return is_jpeg(f.code) && readable(f.code); });
}

// With discrete sizes, asked 800x600 among 640x480, 1280x720 and 1920x1080 gives 1280x720, the
// smallest area covering both sides; asked 2000x1200 gives 1920x1080, the largest.
Size choose_size(const FormatOffer& format, Size asked) {
  if (!format.sizes.empty()) {
    const auto& sizes = format.sizes;
    if (std::find(sizes.begin(), sizes.end(), asked) != sizes.end()) return asked;
    std::optional<Size> above;
    for (const Size& s : sizes)
      if (s.width >= asked.width && s.height >= asked.height && (!above || area(s) < area(*above)))
        above = s;
    if (above) return *above;
    return *std::max_element(sizes.begin(), sizes.end(),
                             [](Size a, Size b) { return area(a) < area(b); });
  }
  if (format.span) {
    const Range<Size>& r = *format.span;
    // Width and height are fitted to the range independently of each other.
    return {fit(asked.width, r.min.width, r.max.width, r.step.width),
            fit(asked.height, r.min.height, r.max.height, r.step.height)};
  }
  // When the driver gives neither list nor range, the asked size is returned unchanged.
  return asked;
}

// A size counts when either side exceeds largest; duplicates across formats are dropped, and equal
// areas are ordered by width.
std::vector<Size> sizes_above(const std::vector<FormatOffer>& offers, Size largest) {
  std::vector<Size> above;
  for (const FormatOffer& f : offers)
    for (const Size& s : f.sizes)
      if ((s.width > largest.width || s.height > largest.height) &&
          std::find(above.begin(), above.end(), s) == above.end())
        above.push_back(s);
  std::sort(above.begin(), above.end(), [](Size a, Size b) {
    return area(a) != area(b) ? area(a) < area(b) : a.width < b.width;
  });
  return above;
}

Fraction choose_interval(const IntervalOffer& offer, Fraction asked) {
  const double want = seconds(asked);
  if (!offer.listed.empty()) {
    std::optional<Fraction> best;
    // Frame rates compared, so that 1/15 and 1/5 are equally near 1/10.
    auto distance = [&](Fraction f) { return std::fabs(1 / seconds(f) - 1 / want); };
    for (const Fraction& f : offer.listed) {
      // Zero intervals are skipped, as 1 / seconds(f) would divide by zero.
      if (f.numerator == 0 || f.denominator == 0) continue;
      // Asked 1/10 is 10 frames a second: 1/15 and 1/5 are both 5 away, and the tie goes to 1/15,
      // the shorter interval.
      if (!best || distance(f) < distance(*best) ||
          (distance(f) == distance(*best) && seconds(f) < seconds(*best)))
        best = f;
    }
    if (best) return *best;
  }
  if (offer.span) {
    // A range only clamps: an asked interval inside it is returned as is, not put on the step
    // grid.
    if (want < seconds(offer.span->min)) return offer.span->min;
    if (want > seconds(offer.span->max)) return offer.span->max;
  }
  return asked;
}

// The driver may adjust the interval; what it settled on is not read back here.
int set_interval(int fd, Fraction interval) {
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parm.parm.capture.timeperframe = {interval.numerator, interval.denominator};
  return xioctl(fd, VIDIOC_S_PARM, &parm);
}

}  // namespace lanav::capture
