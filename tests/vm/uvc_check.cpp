// Checks a capture from the test VM's UVC camera: the frames one after the
// other as the capture tool wrote them (YUYV: fixed size; MJPEG: one JPEG
// image after the other).
//
//   uvc-check yuyv|mjpeg WIDTH HEIGHT FILE
//
// Prints "frames N first C last D gaps G bad B": N frames whose counters run
// from C to D, G places where a counter does not follow the one before, B
// frames that are wrong (YUYV: not byte for byte the camera's picture for
// its counter; MJPEG: not decodable at this size, counter unreadable or bars
// in the wrong colours), with the first problems on stderr. Exit status 0
// when there are frames and neither gaps nor bad ones, else 1 (2: usage or an
// unreadable file).
#include <turbojpeg.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uvc_pattern.h"

namespace {

using Bytes = std::span<const std::uint8_t>;

// Colour tolerance for decoded JPEG: the bars are flat, so the codec moves
// their centres by a few steps at most.
constexpr int kJpegTolerance = 16;

// Length of the JPEG image at the start of data (SOI up to and including
// EOI), or 0 when there is none.
std::size_t jpeg_length(Bytes data) {
  if (data.size() < 4 || data[0] != 0xff || data[1] != 0xd8) return 0;
  std::size_t i = 2;
  // Marker segments up to the start of scan.
  while (i + 4 <= data.size()) {
    if (data[i] != 0xff) return 0;
    std::uint8_t marker = data[i + 1];
    std::size_t length = static_cast<std::size_t>(data[i + 2] << 8 | data[i + 3]);
    i += 2 + length;
    if (marker == 0xda) break;
  }
  // Entropy-coded data: 0xff is followed by a stuffed 0 or a restart marker
  // there; anything else is the next marker, which must be EOI.
  for (; i + 1 < data.size(); ++i) {
    if (data[i] != 0xff) continue;
    std::uint8_t next = data[i + 1];
    if (next == 0x00 || (next >= 0xd0 && next <= 0xd7)) {
      ++i;
      continue;
    }
    return next == 0xd9 ? i + 2 : 0;
  }
  return 0;
}

class Checker {
 public:
  Checker(int w, int h) : w_(w), h_(h) {}

  void frame(std::optional<std::uint16_t> counter, const std::string& problem) {
    if (!problem.empty()) {
      ++bad_;
      if (bad_ <= 3) std::fprintf(stderr, "frame %zu: %s\n", frames_, problem.c_str());
    }
    if (counter) {
      if (last_ && *counter != static_cast<std::uint16_t>(*last_ + 1)) {
        ++gaps_;
        if (gaps_ <= 3) {
          std::fprintf(stderr, "frame %zu: counter %u follows %u\n", frames_,
                       static_cast<unsigned>(*counter), static_cast<unsigned>(*last_));
        }
      }
      if (!first_) first_ = counter;
      last_ = counter;
    }
    ++frames_;
  }

  void yuyv(Bytes f) {
    auto luma = [&](int x, int y) { return f[static_cast<std::size_t>(y * w_ + x) * 2]; };
    std::optional<std::uint16_t> counter = uvc_pattern::read_counter(w_, h_, luma);
    std::string problem;
    if (!counter) {
      problem = "no counter in the picture";
    } else {
      expected_.resize(f.size());
      uvc_pattern::fill_yuyv(expected_, w_, h_, *counter);
      for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != expected_[i]) {
          problem = "byte " + std::to_string(i) + " is " + std::to_string(f[i]) + ", expected " +
                    std::to_string(expected_[i]);
          break;
        }
      }
    }
    frame(counter, problem);
  }

  void mjpeg(Bytes jpeg) {
    if (!decoder_) decoder_ = tjInitDecompress();
    int w = 0, h = 0, subsampling = 0, colourspace = 0;
    std::string problem;
    std::optional<std::uint16_t> counter;
    if (tjDecompressHeader3(decoder_, jpeg.data(), jpeg.size(), &w, &h, &subsampling,
                            &colourspace) != 0) {
      problem = std::string("not a JPEG image: ") + tjGetErrorStr2(decoder_);
    } else if (w != w_ || h != h_) {
      problem = "a " + std::to_string(w) + "x" + std::to_string(h) + " image";
    } else {
      rgb_.resize(static_cast<std::size_t>(w) * h * 3);
      if (tjDecompress2(decoder_, jpeg.data(), jpeg.size(), rgb_.data(), w, 0, h, TJPF_RGB, 0) !=
          0) {
        problem = std::string("undecodable: ") + tjGetErrorStr2(decoder_);
      } else {
        auto rgb = [&](int x, int y) {
          const std::uint8_t* p = &rgb_[static_cast<std::size_t>(y * w + x) * 3];
          return uvc_pattern::Rgb{p[0], p[1], p[2]};
        };
        counter = uvc_pattern::read_counter(
            w, h, [&](int x, int y) { return uvc_pattern::luma(rgb(x, y)); });
        problem = counter ? uvc_pattern::bars_mismatch(w, h, rgb, kJpegTolerance)
                          : "no counter in the picture";
      }
    }
    frame(counter, problem);
  }

  int report() const {
    std::printf("frames %zu first %d last %d gaps %zu bad %zu\n", frames_,
                first_ ? static_cast<int>(*first_) : -1, last_ ? static_cast<int>(*last_) : -1,
                gaps_, bad_);
    return frames_ > 0 && gaps_ == 0 && bad_ == 0 ? 0 : 1;
  }

  ~Checker() {
    if (decoder_) tjDestroy(decoder_);
  }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

 private:
  int w_, h_;
  std::size_t frames_ = 0, gaps_ = 0, bad_ = 0;
  std::optional<std::uint16_t> first_, last_;
  std::vector<std::uint8_t> expected_, rgb_;
  tjhandle decoder_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[1], "yuyv") != 0 && std::strcmp(argv[1], "mjpeg") != 0)) {
    std::fprintf(stderr, "usage: uvc-check yuyv|mjpeg WIDTH HEIGHT FILE\n");
    return 2;
  }
  const bool yuyv = std::strcmp(argv[1], "yuyv") == 0;
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  if (w <= 0 || h <= 0 || w > 8192 || h > 8192 || (yuyv && w % 2 != 0)) {
    std::fprintf(stderr, "uvc-check: bad size %sx%s\n", argv[2], argv[3]);
    return 2;
  }
  std::ifstream in(argv[4], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "uvc-check: cannot read %s: %s\n", argv[4], std::strerror(errno));
    return 2;
  }
  const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  Bytes rest(data);
  Checker checker(w, h);
  if (yuyv) {
    const std::size_t size = static_cast<std::size_t>(w) * h * 2;
    for (; rest.size() >= size; rest = rest.subspan(size)) checker.yuyv(rest.first(size));
    if (!rest.empty()) std::fprintf(stderr, "%zu bytes after the last whole frame\n", rest.size());
  } else {
    while (std::size_t n = jpeg_length(rest)) {
      checker.mjpeg(rest.first(n));
      rest = rest.subspan(n);
    }
    if (!rest.empty()) std::fprintf(stderr, "%zu bytes that are no JPEG image\n", rest.size());
  }
  int status = checker.report();
  return rest.empty() ? status : 1;
}
