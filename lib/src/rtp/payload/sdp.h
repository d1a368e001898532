// Session descriptions: the one a sender writes for its stream (`--sdp
// FILE`), read by standard players, and the few facts a receiver takes from
// another program's description.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "encoding.h"

namespace lanav::rtp::payload {

class Packetizer;

struct SdpOptions {
  std::string address = "127.0.0.1";  // where the packets go: unicast or multicast
  int port = 5004;
  int ttl = 1;                // multicast only: the hops a packet may take
  bool nack = true;           // say that the receiver may ask for lost packets (RTP/AVPF, rtcp-fb)
  int rtx_payload_type = -1;  // the retransmission stream's type, -1: none
  int rtx_time_ms = 200;      // how long a packet can be sent again
  std::string session_name = "lanav";
};

// The description of `packetizer`'s stream as libavformat writes it, with
// the feedback and retransmission lines added. Nothing, with `why`, when
// libavformat cannot write it.
std::optional<std::string> write_sdp(Packetizer& packetizer, const SdpOptions& options,
                                     std::string* why);

// One stream of a description, as a receiver needs it.
struct SdpStream {
  Media media = Media::video;
  Encoding encoding = Encoding::h263;
  std::string encoding_name;  // as the rtpmap says it
  int payload_type = 0;
  int clock_rate = 0;
  int channels = 1;
  int port = 0;
  std::string address;  // from the media's or the session's c= line; may be empty
  bool multicast = false;
  int ttl = 0;
  std::string fmtp;           // the format's parameters, as written
  bool avpf = false;          // the RTP/AVPF profile
  bool nack = false;          // a=rtcp-fb ... nack
  bool pli = false;           // a=rtcp-fb ... nack pli
  int rtx_payload_type = -1;  // the retransmission stream for this one, -1: none
  int rtx_time_ms = 0;
};

// Descriptions larger than this are refused unread.
inline constexpr std::size_t kMaxSdpSize = 65536;

// The first stream of `media` in `text` that lanav can receive, or nothing
// with `why` saying what was found and what lanav receives instead.
std::optional<SdpStream> parse_sdp(std::string_view text, Media media, std::string* why);

}  // namespace lanav::rtp::payload
