/*
 * Maps each payload format to the facts a session description needs about it: its media kind,
 * rtpmap name, static payload type and RTP clock rate. It also maps the other way, from a
 * session's video codec or an rtpmap name back to a format. The functions are independent lookups
 * with no shared state.
 */
#include "encoding.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace lanav::rtp::payload {

Media media_of(Encoding e) {
  return e == Encoding::l16 || e == Encoding::opus ? Media::audio : Media::video;
}

const char* encoding_name(Encoding e) {
  switch (e) {
    case Encoding::h263:
      return "H263-2000";
    case Encoding::jpeg:
      return "JPEG";
    case Encoding::mpeg1:
      return "MPV";
    case Encoding::l16:
      return "L16";
    case Encoding::opus:
      return "opus";
  }
  // Reached only for a value outside the enum's five members, since every member returns above.
  return "?";
}

std::optional<int> static_payload_type(Encoding e) {
  if (e == Encoding::jpeg) return 26;
  if (e == Encoding::mpeg1) return 32;
  return std::nullopt;
}

int clock_rate(Encoding e, int sample_rate) {
  if (e == Encoding::l16) return sample_rate;
  if (e == Encoding::opus) return 48000;
  return 90000;
}

// H261 and RAW fall out of the switch to the message below; every other codec returns a format.
std::optional<Encoding> video_encoding(codec_t codec, std::string* why) {
  switch (codec) {
    case H263:
      return Encoding::h263;
    case JPEG:
      return Encoding::jpeg;
    case MPEG:
      return Encoding::mpeg1;
    case H261:
    case RAW:
      break;
  }
  // `why` may be null when the caller wants only the result.
  if (why != nullptr) {
    *why = std::string(codec == H261 ? "H261" : "RAW") +
           " cannot be sent over RTP; use H263, JPEG or MPEG";
  }
  return std::nullopt;
}

// Both H.263 names map to h263, while encoding_name gives back only "H263-2000".
std::optional<Encoding> encoding_from_name(std::string_view name) {
  constexpr std::array<std::pair<std::string_view, Encoding>, 6> kNames{{
      {"H263-1998", Encoding::h263},
      {"H263-2000", Encoding::h263},
      {"JPEG", Encoding::jpeg},
      {"MPV", Encoding::mpeg1},
      {"L16", Encoding::l16},
      {"OPUS", Encoding::opus},
  }};
  for (const auto& [known, e] : kNames) {
    // Only the input character is upper-cased, so the table must hold upper-case names. "opus"
    // from encoding_name matches "OPUS" here. ranges::equal also fails on a length mismatch, so a
    // prefix never matches.
    if (std::ranges::equal(name, known, [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) == b;
        })) {
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace lanav::rtp::payload
