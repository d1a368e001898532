// The video programs' long options (see long_options.h).
#include "long_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// An exact match takes the next word whatever it is, even one that starts with "--"; only a
// missing word is refused.
const char* long_value(int argc, char** argv, int* i, std::string_view name, bool* missing) {
  const std::string_view word = argv[*i];
  if (word == name) {
    if (*i + 1 >= argc) {
      std::printf("Option %.*s needs an argument\n", static_cast<int>(name.size()), name.data());
      *missing = true;
      return nullptr;
    }
    // The pre-increment leaves *i on the value, so the caller's loop goes on after it.
    return argv[++*i];
  }
  // The '=' test keeps "--names" from matching "--name"; "--name=" gives an empty value.
  if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=')
    return argv[*i] + name.size() + 1;
  return nullptr;
}

std::optional<int> number_in(const char* option, const char* text, int lo, int hi) {
  char* end = nullptr;
  // Cleared so that ERANGE can only come from this strtol.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // An empty text would parse as 0; "12x" leaves end on 'x'; the range is checked on the long
  // before narrowing, so "70000" with hi 65534 is refused.
  if (*text == '\0' || *end != '\0' || errno == ERANGE || v < lo || v > hi) {
    std::printf("Option %s takes a number from %d to %d, not \"%s\"\n", option, lo, hi, text);
    return std::nullopt;
  }
  return static_cast<int>(v);
}

std::optional<int> rtp_port(const char* option, const char* text) {
  const std::optional<int> n = number_in(option, text, 2, 65534);
  if (n && *n % 2 != 0) {
    std::printf("Option %s takes an even number (RTCP uses the next one), not %d\n", option, *n);
    return std::nullopt;
  }
  return n;
}
