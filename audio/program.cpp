/*
 * Reads the options that the sender and the receiver share, derives from the buffer length the
 * live mode's device queue and the margin and bound of queued sound, and turns SIGINT and SIGTERM
 * into a flag. catch_stop_signals() must run before the blocking loop so that a signal sets the
 * flag instead of ending the process; the loop then polls stop_requested().
 */
#include "program.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace lanav::odo {
namespace {

// A volatile sig_atomic_t is the kind of object a signal handler may set and the main flow may
// read.
volatile sig_atomic_t stopping = 0;

void on_stop(int) {
  stopping = 1;
}

// Lateness beyond the devices' own that the margin allows for. Five-second
// buffers can afford more of it than the live mode.
constexpr int kJitterMs = 100;
constexpr int kLiveJitterMs = 30;

// Fragments are powers of two from 32 to 4096 bytes; 0x7fff is also the clamp that odo_initialize
// applies to the fragment count.
constexpr int kLongestFragment = 4096;
constexpr int kShortestFragment = 32;
constexpr int kMaxFragments = 0x7fff;

}  // namespace

bool parse_options(int argc, char** argv, const char* program, bool takes_to, Options* out) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    // Returns 1 with `value` set for either "--name VALUE" or "--name=VALUE", -1 when "--name" is
    // the last word, and 0 for any other word; "--namex" matches nothing because the '=' is
    // required.
    auto value_of = [&](std::string_view name, const char** value) {
      if (word == name) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "%s: %s wants a value\n", program, argv[i]);
          return -1;
        }
        *value = argv[++i];
        return 1;
      }
      if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=') {
        *value = argv[i] + name.size() + 1;
        return 1;
      }
      return 0;
    };
    const char* value = nullptr;
    int found = value_of("--buffer", &value);
    if (found < 0) return false;
    if (found > 0) {
      const std::string_view text = value;
      int ms = 0;
      // The whole word must be a number within 20 to 5000, so "20ms" or "10" is refused.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
      if (ec != std::errc{} || end != text.data() + text.size() || ms < kMinBufferMs ||
          ms > kDefaultBufferMs) {
        std::fprintf(stderr, "%s: --buffer wants milliseconds from %d to %d, not '%s'\n", program,
                     kMinBufferMs, kDefaultBufferMs, value);
        return false;
      }
      out->buffer_ms = ms;
      continue;
    }
    if (word == "-v") {
      out->verbose = true;
      continue;
    }
    // Reads `value` as the last value_of left it, so it is only called right after a positive
    // match.
    auto number = [&](const char* name, int low, int high, int* to) {
      const std::string_view text = value;
      int n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc{} || end != text.data() + text.size() || n < low || n > high) {
        std::fprintf(stderr, "%s: %s wants a number from %d to %d, not '%s'\n", program, name, low,
                     high, value);
        return false;
      }
      *to = n;
      return true;
    };
    if ((found = value_of("--port", &value)) != 0) {
      if (found < 0 || !number("--port", 1, 65534, &out->port)) return false;
      continue;
    }
    if ((found = value_of("--sdp", &value)) != 0) {
      if (found < 0) return false;
      out->sdp = value;
      continue;
    }
    // The receiver takes only --group beyond this point; every other word, --rtp, --ttl and --to
    // included, is skipped.
    if (!takes_to) {
      if ((found = value_of("--group", &value)) != 0) {
        if (found < 0) return false;
        out->group = value;
      }
      continue;
    }
    if (word == "--rtp" || word.starts_with("--rtp=")) {
      // A bare --rtp means l16; substr(6) skips "--rtp=".
      const std::string_view coding = word == "--rtp" ? "l16" : word.substr(6);
      if (coding == "l16") {
        out->rtp = RtpCoding::l16;
      } else if (coding == "opus") {
        out->rtp = RtpCoding::opus;
      } else {
        std::fprintf(stderr, "%s: --rtp takes l16 or opus, not '%.*s'\n", program,
                     static_cast<int>(coding.size()), coding.data());
        return false;
      }
      continue;
    }
    if ((found = value_of("--ttl", &value)) != 0) {
      if (found < 0 || !number("--ttl", 1, 255, &out->ttl)) return false;
      continue;
    }
    found = value_of("--to", &value);
    if (found < 0) return false;
    if (found > 0) out->to = value;
  }
  return true;
}

OdoQueue live_queue(const Options& options) {
  const int bytes = options.buffer_bytes();
  int fragment = kShortestFragment;
  while (fragment * 2 <= std::min(bytes / 4, kLongestFragment)) fragment *= 2;
  const int room = std::max(kOdoRate, 2 * bytes);
  return OdoQueue{fragment, std::min((room + fragment - 1) / fragment, kMaxFragments)};
}

Queueing queueing_for(const Options& options, int fragment) {
  const int jitter = options.live() ? kLiveJitterMs : kJitterMs;
  // For a live 20 ms buffer with 64-byte fragments: margin = 128 + 30 * 16 = 608, and bound = 320
  // + 2 * max(608, 160) = 1536 bytes.
  const int margin = 2 * fragment + jitter * kBytesPerMs;
  const int message = options.buffer_bytes();
  return Queueing{margin, message + 2 * std::max(margin, message / 2)};
}

void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking call returns, and the loop sees the flag
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool stop_requested() {
  return stopping != 0;
}

}  // namespace lanav::odo
