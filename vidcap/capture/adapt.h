// How to capture from a device that the plain read() path cannot show: which
// of its formats, at which of its sizes, at which of its frame intervals.
//
// The policy, as a user would expect it:
// - format: the display's own layout where the device offers it (nothing to
//   convert), else the first uncompressed format that the converter reads,
//   else MJPEG (or JPEG); a format the user names comes before all of these;
// - size: the asked size where offered, else the offered size nearest above
//   it, else the largest; the frame is then scaled into the image;
// - interval: the listed interval nearest to the asked one (one tenth of a
//   second), the shorter of two equally near.
// The choice is made from plain lists (what probe_formats() and
// probe_intervals() read from the driver), so it can be tested without one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace lanav::capture {

using Fourcc = std::uint32_t;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// A range of sizes or intervals: min, max and step of each value.
template <typename T>
struct Range {
  T min{}, max{}, step{};
};

struct FormatOffer {
  Fourcc code = 0;
  bool compressed = false;
  std::vector<Size> sizes;          // discrete sizes, or
  std::optional<Range<Size>> span;  // a range (neither: the driver does not say)
};

struct Fraction {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 1;
  bool operator==(const Fraction&) const = default;
};

struct IntervalOffer {
  std::vector<Fraction> listed;         // discrete intervals, or
  std::optional<Range<Fraction>> span;  // a range (neither: the driver does not say)
};

// The formats of the device with their frame sizes.
std::vector<FormatOffer> probe_formats(int fd);
// The frame intervals of one format at one size.
IntervalOffer probe_intervals(int fd, Fourcc code, Size size);

// The format to capture in; empty when none can be shown. `readable` tells
// which formats the converter reads; `wanted`, when not 0, is a format the
// user asked for (taken if offered and readable, else nothing).
std::optional<FormatOffer> choose_format(const std::vector<FormatOffer>& offers, Fourcc display,
                                         Fourcc wanted,
                                         const std::function<bool(Fourcc)>& readable);

// The size to capture at for an asked size.
Size choose_size(const FormatOffer& format, Size asked);

// The device's own listed sizes (of any format) that are wider or taller
// than `largest`, smallest first, each once: what a Zoom menu offers beyond
// its fixed sizes.
std::vector<Size> sizes_above(const std::vector<FormatOffer>& offers, Size largest);

// The interval to ask for; `asked` when the driver lists none.
Fraction choose_interval(const IntervalOffer& offer, Fraction asked);

// Asks the driver for a frame interval (seconds as a fraction); 0 or -1 with
// errno, as an ioctl.
int set_interval(int fd, Fraction interval);

}  // namespace lanav::capture
