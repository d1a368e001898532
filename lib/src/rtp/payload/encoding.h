// The RTP payload formats that lanav sends and receives, and what a session
// description says of each.
//
//   h263   H.263 and H.263+ in the 1998 payload format (either syntax: one
//          decoder reads both), named H263-2000 as libavformat names it,
//          dynamic payload type, 90 kHz.
//   jpeg   baseline JPEG, 4:2:0 or 4:2:2, payload type 26, 90 kHz.
//   mpeg1  MPEG-1 video, payload type 32, 90 kHz.
//   l16    16-bit big-endian PCM, dynamic payload type, clock = sample rate.
//   opus   Opus, dynamic payload type, 48 kHz clock whatever the coded rate.
//
// H.261 and RAW pictures have no format here: the RTP muxer cuts an H.261
// group of blocks larger than a packet where a standard receiver cannot
// rejoin it, and has no packetizer for uncompressed video.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codec.h"

namespace lanav::rtp::payload {

enum class Encoding { h263, jpeg, mpeg1, l16, opus };

enum class Media { video, audio };

Media media_of(Encoding e);
// The name in an rtpmap line ("H263-2000", "JPEG", "MPV", "L16", "opus").
const char* encoding_name(Encoding e);
// The static payload type (26, 32), or nothing for a dynamic one.
std::optional<int> static_payload_type(Encoding e);
// The RTP clock: 90000 for video, 48000 for Opus, `sample_rate` for L16.
int clock_rate(Encoding e, int sample_rate);

// The format that carries a session's video codec, or nothing with `why`
// naming the codecs that go over RTP.
std::optional<Encoding> video_encoding(codec_t codec, std::string* why);

// The format that an rtpmap's encoding name means (case-insensitive; also
// "H263-1998"), or nothing.
std::optional<Encoding> encoding_from_name(std::string_view name);

}  // namespace lanav::rtp::payload
