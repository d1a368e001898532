#include "sdp.h"

#include <array>
#include <charconv>
#include <vector>

#include "packetizer.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace lanav::rtp::payload {
namespace {

constexpr std::size_t kSdpBuffer = 4096;

// Returns the nullopt typed for write_sdp; the other callers use it only to set `why` and then
// return their own nullopt.
std::optional<std::string> fail(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return std::nullopt;
}

bool multicast_address(std::string_view a) {
  if (a.find(':') != std::string_view::npos)
    return a.size() >= 2 && (a[0] == 'f' || a[0] == 'F') && (a[1] == 'f' || a[1] == 'F');
  int first = 0;
  std::from_chars(a.data(), a.data() + a.size(), first);
  return first >= 224 && first <= 239;
}

// Words separated by spaces or tabs.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t start = s.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(s.find_first_of(" \t", start), s.size());
    out.push_back(s.substr(start, end - start));
    at = end;
  }
  return out;
}

// The whole text must be a decimal number within low..high. Trailing text, a leading '+', or a
// value outside the range or beyond int gives nothing.
std::optional<int> number(std::string_view s, int low, int high) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v < low || v > high) return std::nullopt;
  return v;
}

// "PT rest" of an a= line with a payload type first.
std::optional<std::pair<int, std::string_view>> typed(std::string_view value) {
  const std::size_t space = value.find_first_of(" \t");
  const auto pt = number(value.substr(0, space), 0, 127);
  if (!pt) return std::nullopt;
  const std::string_view rest =
      space == std::string_view::npos ? std::string_view{} : value.substr(space + 1);
  return std::pair{*pt, rest.substr(std::min(rest.find_first_not_of(" \t"), rest.size()))};
}

// The value of `key` in a parameter list "a=1;b=2", or nothing.
std::optional<std::string_view> parameter(std::string_view list, std::string_view key) {
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(';'), list.size());
    std::string_view item = list.substr(0, end);
    item.remove_prefix(std::min(item.find_first_not_of(' '), item.size()));
    if (item.size() > key.size() && item.substr(0, key.size()) == key && item[key.size()] == '=') {
      return item.substr(key.size() + 1);
    }
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return std::nullopt;
}

struct Connection {
  std::string address;
  int ttl = 0;
};

// "IN IP4 239.1.2.3/16" (TTL after the slash for IPv4 multicast).
std::optional<Connection> connection(std::string_view value) {
  const auto w = words(value);
  if (w.size() != 3 || w[0] != "IN" || (w[1] != "IP4" && w[1] != "IP6")) return std::nullopt;
  Connection c;
  const std::string_view address = w[2];
  const std::size_t slash = address.find('/');
  c.address = std::string(address.substr(0, slash));
  if (slash != std::string_view::npos && w[1] == "IP4") {
    const std::string_view rest = address.substr(slash + 1);
    c.ttl = number(rest.substr(0, rest.find('/')), 0, 255).value_or(0);
  }
  return c;
}

// One m= section: its header and attribute lines.
struct Section {
  std::string_view media;
  int port = 0;
  std::string_view proto;
  std::vector<int> formats;
  std::optional<Connection> connection;
  std::vector<std::string_view> attributes;  // after "a="
};

std::string receivable() {
  return "lanav receives H263-1998, H263-2000, JPEG (26) and MPV (32) video, L16 and opus audio";
}

// The stream that a section's payload type `pt` describes, or why not.
std::optional<SdpStream> stream_of(const Section& s, int pt, Media want, std::string* why) {
  SdpStream out;
  out.media = want;
  out.payload_type = pt;
  out.port = s.port;
  out.avpf = s.proto == "RTP/AVPF";
  std::optional<std::string_view> rtpmap;
  for (std::string_view a : s.attributes) {
    const std::size_t colon = a.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = a.substr(0, colon);
    const auto value = typed(a.substr(colon + 1));
    if (!value || value->first != pt) continue;
    if (name == "rtpmap") rtpmap = value->second;
    if (name == "fmtp") out.fmtp = std::string(value->second);
    if (name == "rtcp-fb") {
      const auto w = words(value->second);
      // A bare "nack" sets nack; "nack" followed by any further word sets pli.
      if (!w.empty() && w[0] == "nack") (w.size() == 1 ? out.nack : out.pli) = true;
    }
  }
  if (rtpmap) {
    const std::string_view map = *rtpmap;
    const std::size_t slash = map.find('/');
    if (slash == std::string_view::npos) {
      fail(why, "payload type " + std::to_string(pt) + " has an rtpmap without a clock rate");
      return std::nullopt;
    }
    out.encoding_name = std::string(map.substr(0, slash));
    const std::string_view rest = map.substr(slash + 1);
    const std::size_t second = rest.find('/');
    // The form is name/rate, with an optional /channels that defaults to 1: "opus/48000/2" gives
    // rate 48000 and 2 channels, "L16/44100" gives 1 channel.
    const auto rate = number(rest.substr(0, second), 1, 1000000);
    const auto channels = second == std::string_view::npos
                              ? std::optional<int>(1)
                              : number(rest.substr(second + 1), 1, 255);
    if (!rate || !channels) {
      fail(why, "payload type " + std::to_string(pt) + " has an unreadable rtpmap");
      return std::nullopt;
    }
    out.clock_rate = *rate;
    out.channels = *channels;
  } else if (pt == 26 || pt == 32) {
    out.encoding_name = pt == 26 ? "JPEG" : "MPV";
    out.clock_rate = 90000;
  } else if (pt == 10 || pt == 11) {
    out.encoding_name = "L16";
    out.clock_rate = 44100;
    out.channels = pt == 10 ? 2 : 1;
  } else {
    fail(why, "payload type " + std::to_string(pt) + " has no rtpmap; " + receivable());
    return std::nullopt;
  }
  const auto encoding = encoding_from_name(out.encoding_name);
  // When a type mapped to rtx is refused here, its message contains " is rtx/…", which parse_sdp
  // looks for.
  const std::string named = out.encoding_name + "/" + std::to_string(out.clock_rate);
  if (!encoding || media_of(*encoding) != want) {
    fail(why, "payload type " + std::to_string(pt) + " is " + named + "; " + receivable());
    return std::nullopt;
  }
  out.encoding = *encoding;
  // L16 allows any rate up to 192000 with at most 8 channels, Opus only 48000 with at most 2
  // channels, and video only 90000.
  const bool rate_ok = *encoding == Encoding::l16    ? out.clock_rate <= 192000 && out.channels <= 8
                       : *encoding == Encoding::opus ? out.clock_rate == 48000 && out.channels <= 2
                                                     : out.clock_rate == 90000;
  if (!rate_ok) {
    fail(why, named + "/" + std::to_string(out.channels) +
                  " is not a clock rate or channel count that the format allows");
    return std::nullopt;
  }
  if (*encoding == Encoding::mpeg1 && pt != 32) {
    // Standard receivers take MPEG-1 on its static type only; so do we.
    fail(why, "MPV on payload type " + std::to_string(pt) + " (it travels on 32)");
    return std::nullopt;
  }
  // The retransmission stream whose apt names this one.
  for (std::string_view a : s.attributes) {
    // Only lines written exactly "fmtp:" are read here.
    if (a.substr(0, 5) != "fmtp:") continue;
    const auto value = typed(a.substr(5));
    if (!value) continue;
    const auto apt = parameter(value->second, "apt");
    if (!apt || number(*apt, 0, 127) != pt) continue;
    out.rtx_payload_type = value->first;
    if (const auto time = parameter(value->second, "rtx-time")) {
      out.rtx_time_ms = number(*time, 0, 600000).value_or(0);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> write_sdp(Packetizer& packetizer, const SdpOptions& options,
                                     std::string* why) {
  if (options.port < 1 || options.port > 65535) return fail(why, "a port is 1..65535");
  // These characters would break the URL built below, and brackets are added here for IPv6.
  if (options.address.empty() || options.address.find_first_of(" /?[]") != std::string::npos) {
    return fail(why, "no usable address \"" + options.address + "\"");
  }
  const bool v6 = options.address.find(':') != std::string::npos;
  const bool multicast = multicast_address(options.address);
  std::string url = "rtp://" + (v6 ? "[" + options.address + "]" : options.address) + ":" +
                    std::to_string(options.port);
  // The TTL goes into the URL only for multicast, held to 1..255: a ttl of 0 becomes 1.
  if (multicast) url += "?ttl=" + std::to_string(std::clamp(options.ttl, 1, 255));

  // av_sdp_create reads the destination from the context's url, so a temporary URL is put in its
  // place. The original pointer comes back whether creation succeeded or not. The title metadata
  // stays set afterwards.
  AVFormatContext* context = packetizer.av_context();
  char* const before = context->url;
  context->url = av_strdup(url.c_str());
  av_dict_set(&context->metadata, "title", options.session_name.c_str(), 0);
  std::array<char, kSdpBuffer> buffer{};
  const int rc = av_sdp_create(&context, 1, buffer.data(), static_cast<int>(buffer.size()));
  av_free(context->url);
  context->url = before;
  if (rc < 0) return fail(why, "libavformat could not write the session description");

  std::string sdp(buffer.data());
  const int pt = packetizer.payload_type();
  const int clock = clock_rate(packetizer.stream().encoding, packetizer.stream().sample_rate);
  // The muxer has one stream, so the first m= line is the only one.
  const std::size_t m = sdp.find("\nm=");
  if (m == std::string::npos) return fail(why, "libavformat wrote no media line");
  // Without a CRLF after it, m_end is npos and the length runs past the end, which substr and
  // replace cut back to the rest of the text.
  const std::size_t m_end = sdp.find("\r\n", m + 1);
  std::string media_line = sdp.substr(m + 1, m_end - m - 1);
  if (options.nack) {
    // The spaces on both sides make only the whole profile word match; 9 is the length of "
    // RTP/AVP ".
    if (const std::size_t at = media_line.find(" RTP/AVP "); at != std::string::npos) {
      media_line.replace(at, 9, " RTP/AVPF ");
    }
  }
  const bool rtx = options.rtx_payload_type >= 0;
  if (rtx) {
    // This check comes before sdp changes, so a refusal returns nothing half-edited.
    if (options.rtx_payload_type > 127 || options.rtx_payload_type == pt) {
      return fail(why, "the retransmission payload type must be another one of 0..127");
    }
    // The retransmission type joins the m= line's list of formats.
    media_line += " " + std::to_string(options.rtx_payload_type);
  }
  sdp.replace(m + 1, m_end - m - 1, media_line);
  // The appended lines need the text to end in CRLF first.
  if (sdp.size() < 2 || sdp.compare(sdp.size() - 2, 2, "\r\n") != 0) sdp += "\r\n";
  const std::string p = std::to_string(pt);
  // Both forms are written, which stream_of() reads back as nack and pli.
  if (options.nack) {
    sdp += "a=rtcp-fb:" + p + " nack\r\n";
    sdp += "a=rtcp-fb:" + p + " nack pli\r\n";
  }
  if (rtx) {
    const std::string r = std::to_string(options.rtx_payload_type);
    // The retransmission stream runs on the original stream's clock, for example rtx/90000 for
    // video.
    sdp += "a=rtpmap:" + r + " rtx/" + std::to_string(clock) + "\r\n";
    sdp +=
        "a=fmtp:" + r + " apt=" + p + ";rtx-time=" + std::to_string(options.rtx_time_ms) + "\r\n";
  }
  return sdp;
}

// Lines are split on LF with any trailing CR removed, and lines not of the form "x=" are skipped.
// An m= line with fewer than four words still opens a section, one with no media and port 0. That
// way its a= lines do not fall into the previous section, and the section itself is never chosen.
std::optional<SdpStream> parse_sdp(std::string_view text, Media media, std::string* why) {
  if (text.size() > kMaxSdpSize) {
    fail(why, "a session description larger than " + std::to_string(kMaxSdpSize) + " bytes");
    return std::nullopt;
  }
  std::optional<Connection> session_connection;
  std::vector<Section> sections;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    const std::string_view value = line.substr(2);
    switch (line[0]) {
      case 'm': {
        const auto w = words(value);
        Section s;
        if (w.size() >= 4) {
          s.media = w[0];
          // "5004/2" reads as 5004. An unreadable port gives 0, which the search below skips like
          // a stream that has been turned down.
          s.port = number(w[1].substr(0, w[1].find('/')), 0, 65535).value_or(0);
          s.proto = w[2];
          for (std::size_t i = 3; i < w.size(); ++i) {
            // Format words that are not numbers in 0..127 are dropped.
            if (const auto pt = number(w[i], 0, 127)) s.formats.push_back(*pt);
          }
        }
        sections.push_back(std::move(s));
        break;
      }
      case 'c':
        (sections.empty() ? session_connection : sections.back().connection) = connection(value);
        break;
      case 'a':
        // Session-level a= lines, before any m=, are not used.
        if (!sections.empty()) sections.back().attributes.push_back(value);
        break;
      default:
        break;
    }
  }
  const std::string_view wanted = media == Media::video ? "video" : "audio";
  // Each refusal met later replaces this message, so `why` reports the last problem found.
  std::string reason = "no " + std::string(wanted) + " stream in the session description";
  for (const Section& s : sections) {
    if (s.media != wanted || s.port == 0) continue;
    if (s.proto != "RTP/AVP" && s.proto != "RTP/AVPF") {
      reason = "a " + std::string(wanted) + " stream over " + std::string(s.proto) +
               "; lanav receives RTP/AVP and RTP/AVPF";
      continue;
    }
    for (const int pt : s.formats) {
      std::string why_not;
      auto stream = stream_of(s, pt, media, &why_not);
      if (!stream) {
        // A retransmission type is not a stream of its own.
        if (why_not.find(" is rtx/") == std::string::npos) reason = why_not;
        continue;
      }
      // The section's own c= line comes before the session's; with neither, the address stays
      // empty.
      const std::optional<Connection>& c = s.connection ? s.connection : session_connection;
      if (c) {
        stream->address = c->address;
        stream->ttl = c->ttl;
        stream->multicast = multicast_address(c->address);
      }
      return stream;
    }
  }
  fail(why, reason);
  return std::nullopt;
}

}  // namespace lanav::rtp::payload
