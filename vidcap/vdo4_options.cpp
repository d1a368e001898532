// capsend's command line (see vdo4_options.h).
#include "vdo4_options.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "codec_names.h"
#include "long_options.h"
#include "packetizer.h"

namespace {

enum class Opt { codec, device, input, output, r, s, verbose, depth };

struct OptionDef {
  const char* name;
  Opt which;
  bool takes_argument;
};

// The order in which every word is compared. An option that takes an
// argument moves on to it, and the options after it in this table are then
// compared with that argument ("-D -v" names the device "-v" and sets verbose).
constexpr std::array kOptions{
    OptionDef{"-C", Opt::codec, true},    OptionDef{"-D", Opt::device, true},
    OptionDef{"-i", Opt::input, true},    OptionDef{"-o", Opt::output, true},
    OptionDef{"-r", Opt::r, false},       OptionDef{"-s", Opt::s, false},
    OptionDef{"-v", Opt::verbose, false}, OptionDef{"-x", Opt::depth, true},
};

// The wire options; false when a value is refused (said).
bool read_wire(int argc, char** argv, int* i, WireOptions* wire) {
  bool missing = false;
  if (const char* v = long_value(argc, argv, i, "--wire", &missing)) {
    if (std::strcmp(v, "rtp") == 0) {
      wire->rtp = true;
    } else if (std::strcmp(v, "datagram") == 0) {
      wire->rtp = false;
    } else {
      std::printf("Option --wire takes rtp or datagram, not \"%s\"\n", v);
      return false;
    }
  } else if (const char* v = long_value(argc, argv, i, "--port", &missing)) {
    const auto n = rtp_port("--port", v);
    if (!n) return false;
    wire->port = *n;
  } else if (const char* v = long_value(argc, argv, i, "--ttl", &missing)) {
    const auto n = number_in("--ttl", v, 1, 255);
    if (!n) return false;
    wire->ttl = *n;
  } else if (const char* v = long_value(argc, argv, i, "--mtu", &missing)) {
    const auto n = number_in("--mtu", v, static_cast<int>(lanav::rtp::payload::kMinMtu) + 2, 1472);
    if (!n) return false;
    wire->mtu = static_cast<std::size_t>(*n);
  } else if (const char* v = long_value(argc, argv, i, "--sdp", &missing)) {
    wire->sdp = v;
  }
  return !missing;
}

struct DepthFormat {
  int depth;
  uint32_t pixelfmt;
};
constexpr std::array kDepths{
    DepthFormat{15, capdrv::kPixRGB555},
    DepthFormat{16, capdrv::kPixRGB565},
    DepthFormat{24, capdrv::kPixBGR24},
    DepthFormat{32, capdrv::kPixBGR32},
};

// A decimal number at the start of `word`, 0 when there is none; values
// beyond int are clamped (and so unrecognised as depths).
int leading_decimal(const char* word) {
  const long v = std::strtol(word, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool open_image_file(SendOptions* opts, const char* name, const char* mode) {
  if (std::strlen(name) >= sizeof opts->fname) {
    std::printf("Image file name too long (at most %d characters): \"%s\"\n", kFileNameSize - 1,
                name);
    return false;
  }
  std::strcpy(opts->fname, name);
  // An earlier stream stays open, unused, until the process ends.
  opts->fp = std::fopen(opts->fname, mode);
  if (opts->fp)
    std::printf("Image file name is %s\n", opts->fname);
  else
    std::printf("Can't open image file: %s\n", opts->fname);
  return true;
}

void set_depth(XWA* xwa, const char* word) {
  xwa->xdepth = leading_decimal(word);
  for (const DepthFormat& d : kDepths) {
    if (d.depth == xwa->xdepth) {
      xwa->pixelfmt = d.pixelfmt;
      return;
    }
  }
  std::printf("Unrecognized display depth. Type correct depth\n");
  xwa->pixelfmt = 0;  // the display's depth and format, once it is open
}

}  // namespace

OptionsOutcome read_options(int argc, char** argv, Parameters* param, XWA* xwa, SendOptions* opts) {
  for (int i = 1; i < argc; ++i) {
    for (const OptionDef& o : kOptions) {
      if (std::strcmp(argv[i], o.name) != 0) continue;
      if (o.takes_argument) {
        if (i + 1 >= argc) {
          std::printf("Option %s needs an argument\n", o.name);
          return OptionsOutcome::refused;
        }
        ++i;
      }
      const char* arg = argv[i];
      switch (o.which) {
        case Opt::codec:
          if (!set_codec(param, arg)) {
            std::printf("Specifiy your codec mode\n");
            return OptionsOutcome::unknown_codec;
          }
          break;
        case Opt::device:
          if (!set_device_path(opts->devname, arg)) return OptionsOutcome::refused;
          break;
        case Opt::input:
          opts->readable = 1;
          if (!open_image_file(opts, arg, "r")) return OptionsOutcome::refused;
          break;
        case Opt::output:
          opts->writable = 1;
          if (!open_image_file(opts, arg, "w")) return OptionsOutcome::refused;
          break;
        case Opt::r:
        case Opt::s:
          break;
        case Opt::verbose:
          verbose = 1;
          break;
        case Opt::depth:
          set_depth(xwa, arg);
          break;
      }
    }
    // The long options come last in the order, so an option's argument is
    // compared with them too, like with the others.
    bool refused = false;
    if (parse_adapt(argv[i], &opts->adapt, &refused) && refused) return OptionsOutcome::refused;
    if (std::strcmp(argv[i], "--send") == 0) opts->send = true;
    bool missing = false;
    // A bad list is refused with its reason (on standard error).
    if (const char* to = long_value(argc, argv, &i, "--to", &missing)) {
      if (set_destinations(param, to) != 0) return OptionsOutcome::refused;
      opts->to = to;
    } else if (missing || !read_wire(argc, argv, &i, &opts->wire)) {
      return OptionsOutcome::refused;
    }
  }
  return OptionsOutcome::run;
}
