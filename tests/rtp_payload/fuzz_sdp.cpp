// libFuzzer target: the session description parser on arbitrary text, for
// video and for audio. What it accepts must be a stream it can receive.
#include <cstdlib>
#include <string_view>

#include "sdp.h"

using namespace lanav::rtp::payload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const Media media : {Media::video, Media::audio}) {
    std::string why;
    const auto stream = parse_sdp(text, media, &why);
    if (!stream && why.empty()) std::abort();
    if (stream && (media_of(stream->encoding) != media || stream->port < 1 ||
                   stream->payload_type > 127 || stream->clock_rate < 1)) {
      std::abort();
    }
  }
  return 0;
}
